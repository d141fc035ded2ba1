// Damaged input, hostile files and failing outputs: the filter never crashes, says what went
// wrong, and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Every run ends in one of two ways: a complete job with the information line, or no job at all.
void ExpectOrderlyEnd(const FilterSandbox& box, const RunResult& r) {
    EXPECT_EQ(r.termSignal, 0);
    if (r.status == 0) {
        EXPECT_TRUE(EndsWith(r.err, kReady)) << r.err;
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
};

class FilterHostileInput : public ::testing::TestWithParam<HostileInput> {};

TEST_P(FilterHostileInput, Handled) {
    FilterSandbox box(2, 2);
    RunResult r = box.Run(GetParam().input);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err, GetParam().err);
    ExpectOrderlyEnd(box, r);
}

const std::string kPixels(12, '\x40');
const std::string kCode10 = "Error: error occurred at print phase !!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterHostileInput,
    ::testing::Values(
        // The header's numbers are not used: the paper info gives the raster size.
        HostileInput{"HugeHeaderNumbers",
                     "P6\n99999999999999999999999 -99999999999999999\n4294967296\n" + kPixels, 0,
                     kReady},
        HostileInput{"LongHeaderWord", "P6\n" + std::string(10000, '7') + " 2\n255\n" + kPixels, 1,
                     kCode10 + "ERROR: No pages found!\n"},
        HostileInput{"LongComment", "P6\n#" + std::string(100000, 'c') + "\n2 2\n255\n" + kPixels,
                     0, kReady},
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

// A link planted at the name of the next spool file must not be followed: the victim stays
// as it was, and the job ends with what it had.
TEST(FilterFaults, PlantedSpoolFileIsNotFollowed) {
    FilterSandbox box(2, 2);
    const std::string victim = box.dir() + "/victim";
    WriteFile(victim, "precious");
    Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
    ASSERT_TRUE(WaitForSyscall(child.pid(), SYS_read));
    const std::string planted = "/tmp/ec_tmppage_" + std::to_string(child.pid()) + "_2";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    Page a = RandomPage(2, 2, 1);
    child.Write(Ppm(a) + Ppm(RandomPage(2, 2, 2)));
    RunResult r = child.Wait();
    struct stat st;
    bool stillALink = lstat(planted.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    unlink(planted.c_str());

    EXPECT_TRUE(stillALink);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ERROR: Cannot create page spool file " + planted), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: Initializing the printer for new page failed.\n"),
              std::string::npos);
    EXPECT_TRUE(EndsWith(r.err, kReady));
    vljob::DecodedJob job = vljob::DecodeJob(r.out);
    ASSERT_EQ(job.pages.size(), 1u) << "the first page still printed";
    EXPECT_EQ(job.pages[0].pixels, a.rgb);
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
}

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
