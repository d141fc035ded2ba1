#include "blankpage.h"

#include <cstring>
#include <string_view>

#include "jobrecord.h"
#include "send.h"
#include "vlfiletool.h"

namespace {

constexpr uint64_t kWhiteWord = ~uint64_t{0};
constexpr size_t kBlockWords = 8;

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

bool IsWhiteImage(const uint8_t* image, size_t size) {
    if (image == nullptr || size == 0) {
        return false;
    }
    size_t i = 0;
    // Blocks of eight words keep the loop cheap on white pages and still end within one
    // block of the first mark.
    constexpr size_t kBlock = kBlockWords * sizeof(uint64_t);
    for (; i + kBlock <= size; i += kBlock) {
        uint64_t all = kWhiteWord;
        for (size_t k = 0; k < kBlockWords; ++k) {
            all &= Load64(image + i + k * sizeof(uint64_t));
        }
        if (all != kWhiteWord) {
            return false;
        }
    }
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
        if (Load64(image + i) != kWhiteWord) {
            return false;
        }
    }
    for (; i < size; ++i) {
        if (image[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

const char* GetOption(const char* key) {
    return GetKeyValue(key, &g_rcInfo);
}

int CheckBlankPage(const char* skipBlank, const uint8_t* image, int64_t size, SendContext* ctx) {
    if (skipBlank == nullptr) {
        return 0;
    }
    ctx->nBlankFlags &= static_cast<uint16_t>(~kBlankPageFlag);
    if (std::string_view(skipBlank) != "ON" || size <= 0 ||
        !IsWhiteImage(image, static_cast<size_t>(size))) {
        return 0;
    }
    ctx->nBlankFlags |= kBlankPageFlag;
    return 1;
}

int skipBlankPagePrint(PjpInfo* job, SendContext* ctx) {
    const int64_t size = job->nBytesPerLine * job->nPixelHeight;
    // A page larger than the band cannot be judged from it; print it rather than read past.
    const uint8_t* image = size <= gOnePageByte ? Planes[0] : nullptr;
    return CheckBlankPage(GetOption("VLSkipBlank"), image, size, ctx);
}
