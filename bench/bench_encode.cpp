// Page encoding side by side with libcups's PWG raster writer, on one A4 page of each kind.
// Every variant encodes into a sink that only counts bytes, so no I/O is measured. The summary
// at the end gives input throughput and our speed as a ratio to libcups's (median CPU times).
#include <benchmark/benchmark.h>
#include <cups/raster.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blankpage.h"
#include "checkedio.h"
#include "pagegen.h"
#include "pwgraster.h"

namespace {

using vlbench::PageKind;

constexpr int kWidth = vlbench::kA4Width;
constexpr int kHeight = vlbench::kA4Height;
constexpr double kMB = 1e6;

struct Page {
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> gray;  // for libcups, which does not convert
};

// Each kind's page is generated on first request and kept for all later benchmarks and
// repetitions, so generating it is never part of a measured loop. References stay valid because
// std::map does not move its elements when others are inserted.
const Page& GetPage(PageKind kind) {
    static std::map<PageKind, Page> pages;
    auto it = pages.find(kind);
    if (it == pages.end()) {
        Page p;
        p.rgb = vlbench::MakePage(kind, 0, kWidth, kHeight);
        // The gray plane holds one byte per pixel and is filled line by line from the RGB lines,
        // three bytes per pixel, with makegray.
        p.gray.resize(static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            makegray(p.gray.data() + static_cast<size_t>(y) * kWidth,
                     p.rgb.data() + static_cast<size_t>(y) * 3 * kWidth, kWidth);
        }
        it = pages.emplace(kind, std::move(p)).first;
    }
    return it->second;
}

// ---- a stdio stream that discards what it is given ----

ssize_t CountWrite(void* cookie, const char* /*data*/, size_t size) {
    *static_cast<uint64_t*>(cookie) += size;
    // Reporting the full size as written means the stream never sees a short write, and so never
    // reports an error.
    return static_cast<ssize_t>(size);
}

using FilePtr = vlio::File;

// Only a write function is given, so the stream cannot be read. The result is empty when
// fopencookie fails, which BM_Encode checks before it measures anything.
FilePtr OpenDiscardingFile(uint64_t* count) {
    cookie_io_functions_t io{};
    io.write = CountWrite;
    return FilePtr(fopencookie(count, "w", io));
}

// ---- our encoder ----

void BM_Encode(benchmark::State& state, PageKind kind, bool color, bool backSide) {
    const Page& page = GetPage(kind);
    uint64_t out = 0;
    FilePtr sink = OpenDiscardingFile(&out);
    if (!sink) {
        state.SkipWithError("fopencookie failed");
        return;
    }
    for (auto _ : state) {
        // out is reset on each pass, so after the loop it holds the size of a single encoded page.
        out = 0;
        const int rv =
            EncodePwgPage(sink.get(), page.rgb.data(), kWidth, kHeight, color, backSide, nullptr);
        // The flush pushes stdio's buffered bytes through CountWrite inside the pass, so out
        // counts the whole page before it is read.
        std::fflush(sink.get());
        if (rv != kPageEncoded) {
            state.SkipWithError("EncodePwgPage failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    // Throughput is measured on the RGB input, whatever the variant writes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.rgb.size()));
    // out_MB is the output size of the last pass, in millions of bytes.
    state.counters["out_MB"] = static_cast<double>(out) / kMB;
}

// ---- libcups's writer ----

ssize_t CupsDiscard(void* ctx, unsigned char* /*buffer*/, size_t length) {
    *static_cast<uint64_t*>(ctx) += length;
    return static_cast<ssize_t>(length);
}

// The header describes the same page as ours: 600 dpi, A4 in points, 8 bits per colour, chunked
// pixels, with sRGB for colour or a single gray channel.
cups_page_header2_t CupsHeader(bool color) {
    cups_page_header2_t h{};
    std::strcpy(h.MediaClass, "PwgRaster");
    std::strcpy(h.MediaType, "auto");
    h.HWResolution[0] = 600;
    h.HWResolution[1] = 600;
    h.PageSize[0] = 595;
    h.PageSize[1] = 842;
    h.cupsWidth = kWidth;
    h.cupsHeight = kHeight;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = color ? 24 : 8;
    h.cupsBytesPerLine = color ? 3 * kWidth : kWidth;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = color ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
    h.cupsNumColors = color ? 3 : 1;
    return h;
}

void BM_Cups(benchmark::State& state, PageKind kind, bool color) {
    const Page& page = GetPage(kind);
    // libcups takes non-const pixels; give it its own copy.
    std::vector<uint8_t> pixels = color ? page.rgb : page.gray;
    uint64_t out = 0;
    for (auto _ : state) {
        out = 0;
        // The raster stream is opened and closed on every pass, so each pass writes a whole
        // stream, just as each encode pass writes a whole page.
        cups_raster_t* r = cupsRasterOpenIO(CupsDiscard, &out, CUPS_RASTER_WRITE_PWG);
        cups_page_header2_t h = CupsHeader(color);
        const bool ok =
            r != nullptr && cupsRasterWriteHeader2(r, &h) != 0 &&
            cupsRasterWritePixels(r, pixels.data(), static_cast<unsigned>(pixels.size())) ==
                pixels.size();
        if (r != nullptr) {
            cupsRasterClose(r);
        }
        if (!ok) {
            state.SkipWithError("libcups writer failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    // Same input measure as ours: the RGB page, which our gray variant converts itself.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.rgb.size()));
    // The stream's first 4 bytes and its page header are subtracted, so that out_MB counts only
    // the page data.
    state.counters["out_MB"] = static_cast<double>(out - 4 - kPwgHeaderSize) / kMB;
}

// ---- blank-page check ----

void BM_BlankCheck(benchmark::State& state, PageKind kind) {
    const Page& page = GetPage(kind);
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsWhiteImage(page.rgb.data(), page.rgb.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.rgb.size()));
}

// ---- memory floor: every byte of the page read once ----

void BM_MemoryFloor(benchmark::State& state, PageKind kind) {
    const Page& page = GetPage(kind);
    // The C library's fastest scan; on a white page a zero byte is never found, so every
    // byte is read.
    for (auto _ : state) {
        // Passing the result to DoNotOptimize keeps the compiler from dropping the scan.
        benchmark::DoNotOptimize(std::memchr(page.rgb.data(), 0, page.rgb.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.rgb.size()));
}

// ---- registration and summary ----

struct Variant {
    const char* name;
    bool color;
    bool backSide;
};
// Each variant is one encode benchmark per page kind: colour or gray, and front or back side.
constexpr Variant kVariants[] = {
    {"color_front", true, false},
    {"color_back", true, true},
    {"gray_front", false, false},
    {"gray_back", false, true},
};

// Builds names such as "encode/<kind>/color_front", or "blank_check/<kind>" when the variant is
// empty. The summary looks up results under these same names.
std::string Name(std::string_view what, PageKind kind, std::string_view variant) {
    std::string n(what);
    n += '/';
    n += vlbench::PageKindName(kind);
    if (!variant.empty()) {
        n += '/';
        n += variant;
    }
    return n;
}

void RegisterAll() {
    for (PageKind kind : vlbench::kAllKinds) {
        for (const Variant& v : kVariants) {
            benchmark::RegisterBenchmark(Name("encode", kind, v.name).c_str(), BM_Encode, kind,
                                         v.color, v.backSide)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(Name("cups", kind, "color").c_str(), BM_Cups, kind, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("cups", kind, "gray").c_str(), BM_Cups, kind, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("blank_check", kind, "").c_str(), BM_BlankCheck, kind)
            ->Unit(benchmark::kMicrosecond);
        // The memory floor is registered just once, on the blank page, where memchr has to read
        // every byte.
        if (kind == PageKind::kBlank) {
            benchmark::RegisterBenchmark("memory_floor", BM_MemoryFloor, kind)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Console output as usual, plus the CPU time per page of every benchmark (the median when
// repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Keeps a run that was not repeated, or the median of repeated runs. Means, standard
            // deviations and failed runs are skipped.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((single || median) && !run.error_occurred) {
                // The adjusted CPU time is expressed in the run's time unit, and dividing by that
                // unit's multiplier gives seconds: 12 ms becomes 0.012.
                seconds_[run.run_name.function_name] =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // Three bytes per pixel times width times height, in millions of bytes.
        const double pageMB = 3.0 * kWidth * kHeight / kMB;
        std::printf(
            "\nSummary: median CPU time per A4 page (%.1f MB of RGB input), as input MB/s; ratio = "
            "libcups time / our time.\nlibcups has no back sides (compared with its front side) "
            "and no gray conversion (it gets the page\nalready in gray, 35 MB, while ours "
            "converts the RGB page itself).\n\n",
            pageMB);
        std::printf("%-6s %-12s %10s %12s %8s  %s\n", "kind", "variant", "ours MB/s",
                    "libcups MB/s", "ratio", "target");
        for (PageKind kind : vlbench::kAllKinds) {
            const std::string kindName(vlbench::PageKindName(kind));
            for (const Variant& v : kVariants) {
                const double ours = Get(Name("encode", kind, v.name));
                const double cups = Get(Name("cups", kind, v.color ? "color" : "gray"));
                // A variant with no recorded result, for example one filtered out or one that
                // failed, is left out of the table.
                if (ours <= 0) {
                    continue;
                }
                std::printf("%-6s %-12s %10.0f", kindName.c_str(), v.name, pageMB / ours);
                if (cups > 0) {
                    // A ratio is libcups's time divided by ours. If libcups takes 0.040 s and we
                    // take 0.010 s, the ratio is 4.00x.
                    std::printf(" %12.0f %7.2fx", pageMB / cups, cups / ours);
                } else {
                    std::printf(" %12s %8s", "-", "-");
                }
                std::printf("  %s\n", Target(kind, v, cups > 0 ? cups / ours : 0).c_str());
            }
        }
        std::printf("\nblank-page check, time per page:");
        for (PageKind kind : vlbench::kAllKinds) {
            const double t = Get(Name("blank_check", kind, ""));
            if (t > 0) {
                std::printf(" %s %.3f ms", std::string(vlbench::PageKindName(kind)).c_str(),
                            t * 1e3);
            }
        }
        std::printf("\n");
        const double floor = Get("memory_floor");
        if (floor > 0) {
            // Nothing that must look at every byte of the page beats one read pass over it.
            std::printf(
                "memory floor (one read pass over the page): %.0f MB/s, %.2f ms per page; libcups "
                "blank colour page at %.0f%% of it, ours at %.0f%%\n",
                pageMB / floor, floor * 1e3,
                100 * floor / std::max(Get(Name("cups", PageKind::kBlank, "color")), 1e-12),
                100 * floor /
                    std::max(Get(Name("encode", PageKind::kBlank, "color_front")), 1e-12));
        }
        std::fflush(stdout);
    }

  private:
    // Returns 0 when a name has no result, and every caller treats 0 as "no result".
    double Get(const std::string& name) const {
        const auto it = seconds_.find(name);
        return it == seconds_.end() ? 0 : it->second;
    }

    // The targets are set for the colour front side: at least 4x on text and blank pages,
    // 2x on photo pages.
    static std::string Target(PageKind kind, const Variant& v, double ratio) {
        // Only colour front sides are judged. Mixed pages get no target, photo pages need 2x and
        // every other kind needs 4x.
        if (!v.color || v.backSide || kind == PageKind::kMixed || ratio <= 0) {
            return "";
        }
        // For example, a photo page with a ratio of 2.5 prints ">= 2x met", while a text page at
        // 3.2 prints ">= 4x MISSED".
        const double want = kind == PageKind::kPhoto ? 2.0 : 4.0;
        char text[48];
        std::snprintf(text, sizeof text, ">= %.0fx %s", want, ratio >= want ? "met" : "MISSED");
        return text;
    }

    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults for a shared, noisy machine: repeat, interleave, judge by the median. Flags
    // given on the command line come later and win.
    std::vector<std::string> defaults = {"--benchmark_repetitions=5",
                                         "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_report_aggregates_only=true"};
    // args holds pointers into the defaults strings, so those strings must live until Initialize
    // has parsed them. data() gives the non-const char* that argv needs.
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (auto& d : defaults) {
        args.push_back(d.data());
    }
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    // An unknown flag ends the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
        return 1;
    }
    RegisterAll();
    SummaryReporter reporter;
    // The reporter prints each run as usual and collects its time. Its Finalize prints the summary
    // once every benchmark has run.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
