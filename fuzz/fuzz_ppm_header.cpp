// The page image header reader on arbitrary input, header after header as the job driver reads
// them when every page is empty.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "checkedio.h"
#include "fuzz_support.h"
#include "pbmproc.h"

namespace {

using File = vlio::File;

bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "P6", width, height and maximum, each ended by one whitespace character.
constexpr long kShortestHeader = 9;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        File empty(std::fopen("/dev/null", "r"));
        VL_FUZZ_CHECK(empty != nullptr);
        VL_FUZZ_CHECK(ReadPpmFileHeader(empty.get()) == 1);
        return 0;
    }
    File fp(fmemopen(const_cast<uint8_t*>(data), size, "r"));
    VL_FUZZ_CHECK(fp != nullptr);
    for (;;) {
        const long before = std::ftell(fp.get());
        const int result = ReadPpmFileHeader(fp.get());
        const long after = std::ftell(fp.get());
        VL_FUZZ_CHECK(result == 0 || result == 1 || result == -1);
        if (result == 1) {
            VL_FUZZ_CHECK(before == static_cast<long>(size));
            return 0;
        }
        if (result == -1) {
            return 0;
        }
        // The stream stands right after the whitespace that ends the maximum value.
        VL_FUZZ_CHECK(after - before >= kShortestHeader);
        VL_FUZZ_CHECK(IsSpace(data[after - 1]));
    }
}
