// The job decoder of vljobinfo on arbitrary bytes: as a whole job, and as a bare raster stream.
// A damaged job must end in a JobError; anything else that escapes is a fault.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "jobdecode.h"

namespace {

void CheckPages(const std::vector<vljob::DecodedPage>& pages) {
    for (const vljob::DecodedPage& page : pages) {
        VL_FUZZ_CHECK(vljob::CheckPageHeader(page.header).empty());
        VL_FUZZ_CHECK(page.pixels.size() ==
                      uint64_t{page.header.bytesPerLine} * page.header.height);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const vljob::DecodedJob job = vljob::DecodeJob(bytes);
        CheckPages(job.pages);
        uint64_t shares = 0;
        for (const vljob::DecodedPage& page : job.pages) {
            shares += page.compressedBytes;
        }
        VL_FUZZ_CHECK(job.pages.empty() || shares <= job.memberBytes);
    } catch (const vljob::JobError&) {
    }
    try {
        CheckPages(vljob::DecodePwgStream(bytes));
    } catch (const vljob::JobError&) {
    }
    return 0;
}
