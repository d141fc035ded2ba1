// The job decoder of vljobinfo on arbitrary bytes: as a whole job in memory, as a job read
// front to back in small reads (as from a pipe), and as a bare raster stream.
// A damaged job must end in a JobError; anything else that escapes is a fault.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "jobdecode.h"

namespace {

// Enough for many small pages; the fuzzer looks for faults, not for memory to fill.
constexpr uint64_t kMaxPixels = uint64_t{8} << 20;

void CheckPages(const std::vector<vljob::DecodedPage>& pages) {
    for (const vljob::DecodedPage& page : pages) {
        VL_FUZZ_CHECK(vljob::CheckPageHeader(page.header).empty());
        VL_FUZZ_CHECK(page.pixels.size() ==
                      uint64_t{page.header.bytesPerLine} * page.header.height);
    }
}

// Hands out at most chunk bytes a read.
class TrickleSource : public vljob::ByteSource {
  public:
    TrickleSource(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
    size_t Read(uint8_t* dst, size_t n) override { return data_.Read(dst, std::min(n, chunk_)); }

  private:
    vljob::MemorySource data_;
    size_t chunk_;
};

struct Listed {
    bool ok = false;
    size_t pages = 0;
    uint32_t crc = 0;
    uint64_t memberBytes = 0;
};

// What vljobinfo does without --extract: every page header and every line record, one line
// held at a time.
Listed List(std::string_view bytes, size_t chunk) {
    Listed out;
    try {
        TrickleSource src(bytes, chunk);
        vljob::JobReader reader(src);
        uint64_t shares = 0;
        while (reader.NextPage()) {
            if (reader.pageNumber() > 1)
                shares += reader.lastExtent().compressedBytes;
            const vljob::PageHeader& h = reader.header();
            VL_FUZZ_CHECK(std::min(h.width, h.height) <= vljob::kMaxPageShortSide);
            VL_FUZZ_CHECK(std::max(h.width, h.height) <= vljob::kMaxPageLongSide);
            uint64_t lines = 0;
            vljob::LineRun run;
            while (reader.NextLines(run)) {
                VL_FUZZ_CHECK(run.firstLine == lines);
                VL_FUZZ_CHECK(run.pixels.size() == h.bytesPerLine);
                lines += run.count;
            }
            VL_FUZZ_CHECK(lines == h.height);
            ++out.pages;
        }
        if (out.pages > 0)
            shares += reader.lastExtent().compressedBytes;
        VL_FUZZ_CHECK(out.pages == 0 || shares == reader.memberBytes());
        out.ok = true;
        out.crc = reader.crc();
        out.memberBytes = reader.memberBytes();
    } catch (const vljob::JobError&) {
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Listed whole;
    bool overBudget = false;
    try {
        const vljob::DecodedJob job = vljob::DecodeJob(bytes, kMaxPixels);
        CheckPages(job.pages);
        uint64_t shares = 0;
        for (const vljob::DecodedPage& page : job.pages) {
            shares += page.compressedBytes;
        }
        VL_FUZZ_CHECK(job.pages.empty() || shares == job.memberBytes);
        whole = {true, job.pages.size(), job.crc, job.memberBytes};
    } catch (const vljob::JobError& e) {
        overBudget = std::string_view(e.what()).starts_with("the pages hold more than");
    }
    // However the reads fall, the job reads the same.
    if (!overBudget) {
        const Listed streamed = List(bytes, 1 + size % 7);
        VL_FUZZ_CHECK(streamed.ok == whole.ok);
        if (whole.ok) {
            VL_FUZZ_CHECK(streamed.pages == whole.pages);
            VL_FUZZ_CHECK(streamed.crc == whole.crc);
            VL_FUZZ_CHECK(streamed.memberBytes == whole.memberBytes);
        }
    }
    try {
        CheckPages(vljob::DecodePwgStream(bytes, kMaxPixels));
    } catch (const vljob::JobError&) {
    }
    return 0;
}
