// Damaged input, hostile files and failing outputs: the filter never crashes, says what went
// wrong, and leaves nothing behind.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "filterjob.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

constexpr const char* kReady = "INFO: The printer is ready to print.\n";

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every run ends in one of three ways: a complete job with the information line, a complete
// job whose last page ended early (said so, status 1), or no job at all.
void ExpectOrderlyEnd(const FilterSandbox& box, const RunResult& r) {
    EXPECT_EQ(r.termSignal, 0);
    if (r.status == 0) {
        EXPECT_TRUE(EndsWith(r.err, kReady)) << r.err;
        EXPECT_NO_THROW(vljob::DecodeJob(r.out));
    } else if (!r.out.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(
            r.err,
            std::regex("ERROR: Page [12] ends early: the missing lines are printed white\n")))
            << r.err;
        EXPECT_NO_THROW(vljob::DecodeJob(r.out));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(EndsWith(r.err, "ERROR: No pages found!\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
}

TEST(FilterFaults, InputCutAtEveryOffset) {
    FilterSandbox box(3, 2);
    box.SetSettings("Collate=OFF\nCopies=2\n");  // the temporary raster file is in play too
    const std::string job = Ppm(RandomPage(3, 2, 5)) + Ppm(RandomPage(3, 2, 6));
    for (size_t cut = 0; cut <= job.size(); ++cut) {
        SCOPED_TRACE("input cut after " + std::to_string(cut) + " bytes");
        ExpectOrderlyEnd(box, box.Run(job.substr(0, cut)));
    }
}

struct HostileInput {
    const char* name;
    std::string input;
    int status;
    std::string err;
    size_t pages = 0;  // printed when the status is 0
};

class FilterHostileInput : public ::testing::TestWithParam<HostileInput> {};

TEST_P(FilterHostileInput, Handled) {
    FilterSandbox box(2, 2);
    RunResult r = box.Run(GetParam().input);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, GetParam().err);
    ExpectOrderlyEnd(box, r);
    if (r.status == 0) {
        EXPECT_EQ(vljob::DecodeJob(r.out).pages.size(), GetParam().pages);
    }
}

const std::string kPixels(12, '\x40');
const std::string kCode10 = "Error: error occurred at print phase !!\n";
const std::string kNoPages = "ERROR: No pages found!\n";

std::string Mismatch(int page, const std::string& size, const std::string& max) {
    return "ERROR: Page " + std::to_string(page) + " is " + size + " pixels (maximum " + max +
           "); the paper needs 2x2 pixels (maximum 255)\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterHostileInput,
    ::testing::Values(
        // A page that is not the paper's raster would be read across page boundaries.
        HostileInput{
            "HugeHeaderNumbers",
            "P6\n99999999999999999999999 -99999999999999999\n4294967296\n" + kPixels, 1,
            Mismatch(1, "99999999999999999999999x-99999999999999999", "4294967296") + kNoPages},
        HostileInput{"SmallerPage", "P6\n1 1\n255\n" + kPixels, 1,
                     Mismatch(1, "1x1", "255") + kNoPages},
        HostileInput{"SixteenBitMaximum", "P6\n2 2\n65535\n" + kPixels, 1,
                     Mismatch(1, "2x2", "65535") + kNoPages},
        HostileInput{"SecondPageDiffers", "P6\n2 2\n255\n" + kPixels + "P6\n3 2\n255\n" + kPixels,
                     0, Mismatch(2, "3x2", "255") + kReady, 1},
        HostileInput{"SignedMatchingNumbers", "P6\n+2 002\n+255\n" + kPixels, 0, kReady, 1},
        // Words that are not numbers say nothing about the size: the paper's raster is read.
        HostileInput{"WordsNotNumbers", "P6\nwide 2x\nmax\n" + kPixels, 0, kReady, 1},
        HostileInput{"LongHeaderWord", "P6\n" + std::string(10000, '7') + " 2\n255\n" + kPixels, 1,
                     kCode10 + "ERROR: No pages found!\n"},
        HostileInput{"LongComment", "P6\n#" + std::string(100000, 'c') + "\n2 2\n255\n" + kPixels,
                     0, kReady, 1},
        HostileInput{"BinaryGarbage", std::string("\0\xff\x01P6\n", 7) + kPixels, 1,
                     kCode10 + "ERROR: No pages found!\n"},
        HostileInput{"NulInMagic", std::string("P\0006\n2 2\n255\n", 11) + kPixels, 1,
                     kCode10 + "ERROR: No pages found!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadSettings {
    const char* name;
    std::string rc;
};

class FilterBadSettings : public ::testing::TestWithParam<BadSettings> {};

// Whatever the rc file holds, the filter either refuses it with code 5 or prints with what it
// could read; it never crashes.
TEST_P(FilterBadSettings, NoCrash) {
    FilterSandbox box(2, 2);
    WriteFile(box.rcPath(), GetParam().rc);
    RunResult r = box.Run(Ppm(SolidPage(2, 2, 1, 2, 3)));
    EXPECT_EQ(r.termSignal, 0);
    if (r.status == 5) {
        EXPECT_EQ(r.err, "Error: invalid printer name at rc-file !!\n");
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NO_THROW(vljob::DecodeJob(r.out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterBadSettings,
    ::testing::Values(
        BadSettings{"NulBytes", std::string("[VLC3500]\nCopies=\0002\nPage\0Size=A4\n", 32)},
        BadSettings{"BinaryGarbage", "[VLC3500]\n" + std::string("\x01\xff\xfe=\x80\x7f\n", 7)},
        BadSettings{"LongLines", "[VLC3500]\nCopies=" + std::string(100000, '9') + "\n" +
                                     std::string(100000, '=') + "\n"},
        BadSettings{"LongSectionLine", "[" + std::string(100000, 'M') + "]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A job that cannot be written must not be reported as sent.
TEST(FilterFaults, StdoutOnAFullDevice) {
    FilterSandbox box(64, 64);
    RunOptions opt;
    opt.stdoutFile = "/dev/full";
    std::string pages;
    for (uint32_t seed = 1; seed <= 3; ++seed)
        pages += Ppm(RandomPage(64, 64, seed));
    RunResult r = box.Run(pages, opt);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Writing the printer job to standard output failed\n");
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vltest
