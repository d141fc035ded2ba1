// vljobinfo: shows what a printer job holds, checks it, and can extract its pages as PNG files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkedio.h"
#include "jobdecode.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitUsage = 2;
// Pixel bytes one run may produce, over all pages: a few bytes of gzip can describe
// gigabytes of identical lines, and the work must stay in proportion to a real job.
constexpr uint64_t kMaxRunPixelBytes = vljob::kMaxJobImageBytes;

using File = vlio::File;

constexpr const char kUsage[] =
    "usage: vljobinfo JOB\n"
    "       vljobinfo --extract DIR JOB\n"
    "       vljobinfo --help | --version\n"
    "Lists the PJL settings and pages of the printer job JOB and checks it: exit status 0\n"
    "when it is well-formed, 1 when it is damaged. With --extract, each page is also\n"
    "written to DIR/page-NNN.png.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return kExitDamaged;
}

// The whole job file; a job is read as it lies on disk, its size bounds all later work.
bool ReadJobFile(const std::string& path, std::string& out, std::string& error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    char buf[64 * 1024];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out.append(buf, n);
        if (n < sizeof buf)
            break;
    }
    if (std::ferror(f.get())) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool MakeDir(const std::string& dir, std::string& error) {
    if (mkdir(dir.c_str(), 0777) == 0)
        return true;
    struct stat st {};
    if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    error = "cannot create the directory " + dir + ": " +
            (errno == EEXIST ? std::string("a file of that name exists") : std::strerror(errno));
    return false;
}

std::string Quoted(const std::optional<std::string>& value) {
    if (!value)
        return "(none)";
    std::string out(1, '"');
    out += vljob::Printable(*value);
    out += '"';
    return out;
}

std::string Describe(int number, const vljob::PageHeader& h) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "  page %d: %" PRIu32 " x %" PRIu32 " pixels, %s, %" PRIu32 " x %" PRIu32
                  " dpi, paper %" PRIu32 " x %" PRIu32 " pt",
                  number, h.width, h.height,
                  h.IsColor() ? "colour (sRGB, 24 bits)" : "gray (sGray, 8 bits)",
                  h.hwResolution[0], h.hwResolution[1], h.pageSize[0], h.pageSize[1]);
    return buf;
}

std::string Share(const vljob::PageExtent& e, uint64_t memberBytes) {
    const double percent = memberBytes > 0 ? 100.0 * static_cast<double>(e.compressedBytes) /
                                                 static_cast<double>(memberBytes)
                                           : 0.0;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "; %" PRIu64 " raster bytes, about %" PRIu64 " compressed bytes (%.1f%%)",
                  e.streamBytes, e.compressedBytes, percent);
    return buf;
}

void PrintHeader(const std::string& path, size_t size, const vljob::Envelope& env) {
    std::printf("Job file: %s (%zu bytes)\n", vljob::Printable(path).c_str(), size);
    std::printf("Job name: %s\n", Quoted(env.header.jobName).c_str());
    std::printf("User: %s\n", Quoted(env.header.userName).c_str());
    std::printf("PJL settings:\n");
    size_t width = 0;
    for (const auto& [key, value] : env.header.settings)
        width = std::max(width, key.size());
    for (const auto& [key, value] : env.header.settings) {
        std::printf("  %-*s = %s\n", static_cast<int>(width), key.c_str(),
                    vljob::Printable(value).c_str());
    }
}

struct Listing {
    std::vector<std::string> pages;  // one line per finished page
    std::string current;             // the page being decoded
};

enum class Outcome { kComplete, kDamaged, kWriteFailed, kStopped };

// The job is not damaged, but decoding it would take more than a run is allowed.
class TooMuchWork : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

void PrintPages(const Listing& listing, Outcome outcome) {
    switch (outcome) {
        case Outcome::kComplete:
            std::printf("Pages: %zu\n", listing.pages.size());
            break;
        case Outcome::kDamaged:
            std::printf("Pages read before the damage: %zu\n", listing.pages.size());
            break;
        case Outcome::kWriteFailed:
            std::printf("Pages written before the failure: %zu\n", listing.pages.size());
            break;
        case Outcome::kStopped:
            std::printf("Pages read before stopping: %zu\n", listing.pages.size());
            break;
    }
    for (const auto& line : listing.pages)
        std::printf("%s\n", line.c_str());
    if (outcome == Outcome::kDamaged && !listing.current.empty()) {
        std::printf("%s: damaged\n", listing.current.c_str());
    }
}

// Reads every page (writing it as PNG when dir is set) and lists what it found.
int Inspect(const std::string& path, const std::string& job, const std::string* dir) {
    try {
        PrintHeader(path, job.size(), vljob::ReadEnvelope(job));
    } catch (const vljob::JobError& e) {
        return Fail(e.what());
    }
    std::optional<vljob::JobReader> reader;

    Listing listing;
    uint64_t produced = 0;
    const auto closePage = [&] {
        if (listing.current.empty())
            return;
        const auto& extents = reader->extents();
        listing.pages.push_back(listing.current +
                                Share(extents[listing.pages.size()], reader->memberBytes()));
        listing.current.clear();
    };
    try {
        reader.emplace(job);
        while (reader->NextPage()) {
            closePage();
            const vljob::PageHeader& h = reader->header();
            listing.current = Describe(reader->pageNumber(), h);
            std::unique_ptr<vljob::PngPageWriter> png;
            if (dir != nullptr) {
                char name[32];
                std::snprintf(name, sizeof name, "/page-%03d.png", reader->pageNumber());
                png = std::make_unique<vljob::PngPageWriter>(*dir + name, h);
            }
            vljob::LineRun run;
            while (reader->NextLines(run)) {
                // Listing decodes one line per record; extracting also writes its repeats.
                produced += png ? uint64_t{run.count} * run.pixels.size() : run.pixels.size();
                if (produced > kMaxRunPixelBytes) {
                    throw TooMuchWork("the job decodes to more than " +
                                      std::to_string(kMaxRunPixelBytes >> 20) +
                                      " MiB of pixels (reached in page " +
                                      std::to_string(reader->pageNumber()) + "); stopped");
                }
                if (png)
                    png->WriteRows(run.pixels, run.count);
            }
            if (png)
                png->Finish();
        }
        closePage();
    } catch (const vljob::JobError& e) {
        PrintPages(listing, Outcome::kDamaged);
        return Fail(e.what());
    } catch (const TooMuchWork& e) {
        PrintPages(listing, Outcome::kStopped);
        return Fail(e.what());
    } catch (const std::runtime_error& e) {
        PrintPages(listing, Outcome::kWriteFailed);
        return Fail(e.what());
    }
    PrintPages(listing, Outcome::kComplete);
    std::printf("Compressed data: one gzip member of %" PRIu64 " bytes, CRC-32 0x%08" PRIX32
                ", %" PRIu64 " bytes of PWG raster\n",
                reader->memberBytes(), reader->crc(), reader->streamBytes());
    if (dir != nullptr) {
        std::printf("Page images written to %s\n", vljob::Printable(*dir).c_str());
    }
    std::printf("The job is well-formed.\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("vljobinfo %s\n", VL_VERSION);
        return kExitOk;
    }
    std::string dir;
    std::string path;
    if (args.size() == 1 && args[0] != "--extract" && !args[0].starts_with("-")) {
        path = args[0];
    } else if (args.size() == 3 && args[0] == "--extract") {
        dir = args[1];
        path = args[2];
    } else {
        return Usage();
    }
    if (path.empty() || (args.size() == 3 && dir.empty()))
        return Usage();

    try {
        std::string job;
        std::string error;
        if (!ReadJobFile(path, job, error))
            return Fail(error);
        if (!dir.empty() && !MakeDir(dir, error))
            return Fail(error);
        return Inspect(path, job, dir.empty() ? nullptr : &dir);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
}
