/*
 * Tests the blank-page check at three levels: IsWhiteImage over raw bytes, CheckBlankPage deciding
 * from a setting string and keeping the blank flag in a SendContext, and skipBlankPagePrint
 * working on the global band buffer. Two tests write values into the shared g_rcInfo through
 * SetSelectionParam and then read them back, through GetOption or through skipBlankPagePrint.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blankpage.h"
#include "rastertovellmar.h"
#include "send.h"
#include "vlfiletool.h"

namespace {

TEST(WhiteImage, EveryByteMustBeWhite) {
    // Sizes around the block and word steps; each position gets its turn at being the mark.
    for (size_t size : {1u, 3u, 7u, 8u, 9u, 63u, 64u, 65u, 131u, 1000u}) {
        std::vector<uint8_t> image(size, 0xFF);
        EXPECT_TRUE(IsWhiteImage(image.data(), size)) << size;
        for (size_t at = 0; at < size; ++at) {
            image[at] = 0xFE;
            EXPECT_FALSE(IsWhiteImage(image.data(), size)) << size << " at " << at;
            image[at] = 0xFF;
        }
    }
}

TEST(WhiteImage, EmptyAndLightGrayAreNotWhite) {
    const std::vector<uint8_t> light(3 * 100, 254);
    EXPECT_FALSE(IsWhiteImage(light.data(), light.size()));
    // A length of zero counts as not white, even over white bytes.
    EXPECT_FALSE(IsWhiteImage(light.data(), 0));
}

TEST(BlankCheck, SettingDecidesAndFlagTracksThePage) {
    const std::vector<uint8_t> white(30, 0xFF);
    std::vector<uint8_t> marked = white;
    marked.back() = 0;
    // kOther is set before the call and must come out unchanged; only kBlankPageFlag may change.
    constexpr uint16_t kOther = 0x0100;  // bits the check must leave alone
    const struct {
        const char* setting;
        const std::vector<uint8_t>* image;
        int64_t size;
        uint16_t flagsBefore;
        int result;
        uint16_t flagsAfter;
    } cases[] = {
        {"ON", &white, 30, kOther, 1, kOther | kBlankPageFlag},
        {"ON", &marked, 30, kOther | kBlankPageFlag, 0, kOther},
        {"ON", &white, 0, kBlankPageFlag, 0, 0},
        {"OFF", &white, 30, kOther | kBlankPageFlag, 0, kOther},
        {"on", &white, 30, kBlankPageFlag, 0, 0},
        {"ON ", &white, 30, 0, 0, 0},
        {nullptr, &white, 30, kOther | kBlankPageFlag, 0, kOther | kBlankPageFlag},
    };
    // Only an exact "ON" with a non-empty white image returns 1 and sets the flag. "OFF", a marked
    // image, size 0, lowercase "on" and a trailing space all clear it. A null setting leaves the
    // flags as they were.
    for (const auto& c : cases) {
        SendContext ctx{};
        ctx.nBlankFlags = c.flagsBefore;
        EXPECT_EQ(CheckBlankPage(c.setting, c.image->data(), c.size, &ctx), c.result)
            << (c.setting ? c.setting : "null") << " size " << c.size;
        EXPECT_EQ(ctx.nBlankFlags, c.flagsAfter) << (c.setting ? c.setting : "null");
    }
}

TEST(BlankCheck, GetOptionAnswersSelectionKeysOnly) {
    ASSERT_EQ(SetSelectionParam(kRowPageSize, "A4", &g_rcInfo, 0), 0);
    EXPECT_STREQ(GetOption("PageSize"), "A4");
    // Keys are matched exactly: a key that differs only in case, or one that is not a selection
    // key, gives nullptr.
    EXPECT_STREQ(GetOption("VLSkipBlank"), "OFF");
    EXPECT_EQ(GetOption("pagesize"), nullptr);
    EXPECT_EQ(GetOption("collate"), nullptr);
}

// The check on the band buffer with the VLSkipBlank setting of the settings record.
TEST(BlankCheck, BandBufferWithTheJobSetting) {
    PjpInfo job{};
    job.nPixelWidth = 4;
    job.nPixelHeight = 3;
    job.nBytesPerLine = 12;
    ASSERT_EQ(CreateBandBuf(job.nBytesPerLine, job.nPixelHeight), 0);
    // 36 bytes is 12 bytes per line times 3 lines, the whole band, so byte 35 is its last byte.
    std::memset(Planes[0], 0xFF, 36);
    SendContext ctx{};

    ASSERT_EQ(SetSelectionParam(kRowSkipBlank, "ON", &g_rcInfo, 0), 0);
    EXPECT_EQ(skipBlankPagePrint(&job, &ctx), 1);
    EXPECT_EQ(ctx.nBlankFlags, kBlankPageFlag);
    Planes[0][35] = 0xFE;
    EXPECT_EQ(skipBlankPagePrint(&job, &ctx), 0);
    EXPECT_EQ(ctx.nBlankFlags, 0);

    Planes[0][35] = 0xFF;
    ASSERT_EQ(SetSelectionParam(kRowSkipBlank, "OFF", &g_rcInfo, 0), 0);
    // With the setting OFF the band is never reported as blank, even when it is all white.
    EXPECT_EQ(skipBlankPagePrint(&job, &ctx), 0);
    DestroyBandBuf();
}

}  // namespace
