// Faults of the CUPS filter, run the way cupsd runs it (argument form, PPD, raster on stdin or
// as a file): pages it cannot print, pages cut short, copies, resolutions, PIN and text
// values, and what is left behind or visible while it runs.
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "cupsraster.h"
#include "filterjob.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

constexpr int kWidth = 8;  // the sandbox's canvas for every paper, and RasterPage's size
constexpr int kHeight = 6;

std::string CupsFilterBin() {
    return BinDir() + "/rastertovellmar-cups";
}

class CupsFaultTest : public ::testing::Test {
  protected:
    explicit CupsFaultTest(int width = kWidth, int height = kHeight) : sandbox_{width, height} {}
    void SetUp() override {
        WriteFile(sandbox_.modelDir() + "/paperinfo", ReadFile(sandbox_.paperInfoPath()));
        MakeDirs(sandbox_.tmpDir());
    }
    RunOptions Options(const std::string& input, const char* contentType) {
        RunOptions opt;
        opt.stdinData = input;
        opt.env = {{"PPD", BinDir() + "/../ppd/VLC3500.ppd"},
                   {"VELLMAR_ROOT", sandbox_.root()},
                   {"VELLMAR_FILTER", FilterBin()},
                   {"TMPDIR", sandbox_.tmpDir()},
                   {"CONTENT_TYPE", contentType}};
        return opt;
    }
    FilterSandbox sandbox_;
};

struct FaultCase {
    const char* name;
    std::vector<RasterPage> pages;
    const char* options = "";
    const char* copies = "1";
    size_t cut = 0;  // bytes taken off the end of the raster
    int status = 0;
    std::vector<int> values = {};            // first sample of each printed page
    std::vector<const char*> messages = {};  // parts of standard error
    int lastSample = -1;                     // the last sample of the last page, when >= 0
    const char* contentType = "application/pdf";
    int copiesEach = 1;  // each value repeats this many times in the printed job
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CupsFaultTableTest : public CupsFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CupsFaultTableTest, PrintsWhatItCanAndSaysWhatWasLost) {
    const FaultCase& c = GetParam();
    std::string input = CupsRaster(c.pages, static_cast<unsigned>(std::atoi(c.copies)));
    input.resize(input.size() - c.cut);
    const RunResult r = vltest::Run(CupsFilterBin(), {"42", "alice", "doc", c.copies, c.options},
                                    Options(input, c.contentType));
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const char* message : c.messages) {
        EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
    }
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "a temporary file was left behind";
    if (c.values.empty()) {
        EXPECT_TRUE(r.out.empty()) << "a refused job printed";
        return;
    }
    const vljob::DecodedJob job = vljob::DecodeJob(r.out);
    std::vector<int> values;
    for (const vljob::DecodedPage& p : job.pages) {
        const size_t channels = p.header.colorSpace == vljob::kColorSpaceGray ? 1 : 3;
        ASSERT_EQ(p.pixels.size(), size_t{kWidth} * kHeight * channels) << "a page of another size";
        values.push_back(p.pixels[0]);
    }
    std::vector<int> expected;
    for (const int v : c.values) {
        expected.insert(expected.end(), static_cast<size_t>(c.copiesEach), v);
    }
    EXPECT_EQ(values, expected);
    if (c.lastSample >= 0) {
        EXPECT_EQ(job.pages.back().pixels.back(), c.lastSample);
    }
}

const FaultCase kFaultCases[] = {
    {"CmykPageIsSkipped",
     {{10}, {20, CUPS_CSPACE_CMYK}, {30}},
     "",
     "1",
     0,
     1,
     {10, 30},
     {"ERROR: Page 2: the page raster is not 8-bit gray or RGB", "PAGE: 1 1", "PAGE: 2 1"}},
    // The lines of the read that the end cut short are lost; the rest of the page is white.
    {"PageCutShortIsCompletedWhite",
     {{10}, {20}},
     "",
     "1",
     kWidth * 3,
     1,
     {10, 255},
     {"ERROR: The page data of the job ended early"},
     255},
    {"WrongBitsPerPixelHasItsOwnReason",
     {{10, CUPS_CSPACE_RGB, 600, kWidth, kHeight, {595, 842}, 0, 16}},
     "",
     "1",
     0,
     1,
     {},
     {"ERROR: Page 1: the page raster has 16 bits per pixel for 3 8-bit colours"}},
    {"BrokenHeaderAfterPagesSaysTheRestIsLost",
     {{10}, {20}, {30, CUPS_CSPACE_RGB, 600, kWidth, kHeight, {595, 842}, 1}, {40}},
     "",
     "1",
     0,
     1,
     {10, 20},
     {"ERROR: Page 3: the page header is not valid", "PAGE: 2 1"}},
    {"HalfResolutionIsDoubled",
     {{10, CUPS_CSPACE_RGB, 300, kWidth / 2, kHeight / 2}},
     "",
     "1",
     0,
     0,
     {10},
     {},
     10},
    {"ThirdResolutionIsTripled", {{10, CUPS_CSPACE_W, 200, 3, 2}}, "", "1", 0, 0, {10}, {}, 10},
    {"OddResolutionIsRefused",
     {{10, CUPS_CSPACE_RGB, 250}},
     "",
     "1",
     0,
     1,
     {},
     {"ERROR: Page 1: the page raster's resolution 250x250 dpi"}},
    {"OtherPaperSizeIsPlacedWithAWarning",
     {{10}, {20, CUPS_CSPACE_RGB, 600, kWidth, kHeight, {612, 792}}},
     "",
     "1",
     0,
     0,
     {10, 20},
     {"WARNING: Page 2 is 612x792 points; it is printed on the job's A4 paper"}},
    {"CopiesBeyondTheJobAreClamped",
     {{10}},
     "nocollate",
     "40000",
     0,
     0,
     {10},
     {"WARNING: 40000 copies are more than a job can carry; printing 32767 copies.",
      "PAGE: 1 32767"},
     -1,
     "application/pdf",
     32767},
    {"PinOfFiveDigitsIsRefused",
     {{10}},
     "job-password=12345",
     "1",
     0,
     1,
     {},
     {"ERROR: The job's PIN (job-password) must be exactly 4 digits"}},
    // A PIN that tries to add PJL lines is refused before anything is printed.
    {"PinWithPjlIsRefused",
     {{10}},
     "job-password='12\n@PJL SET DUPLEX=ON'",
     "1",
     0,
     1,
     {},
     {"ERROR: The job's PIN (job-password) must be exactly 4 digits"}},
    {"PinOfLettersIsRefused",
     {{10}},
     "job-password=abcd",
     "1",
     0,
     1,
     {},
     {"ERROR: The job's PIN (job-password) must be exactly 4 digits"}},
    {"CollatedCopiesFromTheSpool",
     {{10}, {20}},
     "collate",
     "2",
     0,
     0,
     {10, 20, 10, 20},
     {"PAGE: 4 1"},
     -1,
     "application/vnd.cups-raster"},
};

INSTANTIATE_TEST_SUITE_P(Faults, CupsFaultTableTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// Titles and user names reach the job as valid UTF-8 of at most 80 bytes, cut between
// characters, with control characters and invalid bytes replaced.
TEST_F(CupsFaultTest, TextValuesAreBoundedValidUtf8) {
    std::string title =
        "a\x80\xff"
        "b\x01";
    while (title.size() < 100000) {
        title += "\xc3\xa9";  // two-byte characters, so the bound falls inside one
    }
    const RunResult r = vltest::Run(CupsFilterBin(), {"42", "bob\xc3", title, "1", ""},
                                    Options(CupsRaster({{10}}, 1), "application/pdf"));
    ASSERT_EQ(r.status, 0) << r.err;
    const vljob::DecodedJob job = vljob::DecodeJob(r.out);
    ASSERT_TRUE(job.header.jobName.has_value());
    const std::string& name = *job.header.jobName;
    EXPECT_LE(name.size(), 80u);
    EXPECT_TRUE(name.starts_with("a??b?\xc3\xa9")) << name;
    EXPECT_EQ((name.size() - 5) % 2, 0u) << "cut inside a character";
    EXPECT_LT(r.out.size(), 4000u) << "the title grew the job";
}

// Waits until the process blocks reading its standard input (the raster).
bool WaitForStdinRead(pid_t pid) {
    const std::string want = std::to_string(SYS_read) + " 0x0 ";
    for (int i = 0; i < 2000; ++i) {
        if (ReadFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(want)) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The PIN is not in the CUPS filter's command line while it runs, and a valid one holds the job.
TEST_F(CupsFaultTest, PinIsHiddenFromTheCommandLineAndHoldsTheJob) {
    Child child(CupsFilterBin(), {"42", "alice", "doc", "1", "job-password=4711 collate"},
                Options("", "application/pdf"));
    ASSERT_TRUE(WaitForStdinRead(child.pid()));
    const std::string cmdline = ReadFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("4711"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("collate"), std::string::npos) << cmdline;
    ASSERT_TRUE(child.Write(CupsRaster({{10}}, 1)));
    child.CloseStdin();
    const RunResult r = child.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4711"), std::string::npos) << "the PIN did not reach the job";
}

// A print filter that fails (its output takes nothing) printed no page: none is counted.
TEST_F(CupsFaultTest, FailedJobCountsNoPages) {
    RunOptions opt = Options(CupsRaster({{10}, {20}, {30}, {40}}, 1), "application/pdf");
    opt.stdoutFile = "/dev/full";
    const RunResult r = vltest::Run(CupsFilterBin(), {"42", "alice", "doc", "1", ""}, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("PAGE:"), std::string::npos) << r.err;
}

// The size of the copy spool of a running CUPS filter, found among its descriptors; -1 when it
// has none.
long long SpoolSize(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : ListDir(fds)) {
        char target[PATH_MAX] = {};
        if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).find("vljobpages") != std::string::npos) {
            struct stat st {};
            return stat((fds + "/" + fd).c_str(), &st) == 0 ? st.st_size : -1;
        }
    }
    return -1;
}

// Collated copies keep the pages in a spool whose size follows the job's content, not the
// paper's pixels: four mostly white pages of a 2000 x 2000 canvas (12 MB each as pixels).
class CupsFaultSpoolTest : public CupsFaultTest {
  protected:
    CupsFaultSpoolTest() : CupsFaultTest(2000, 2000) {}
};

TEST_F(CupsFaultSpoolTest, CopySpoolFollowsTheContent) {
    Child child(CupsFilterBin(), {"42", "alice", "doc", "2", "collate"},
                Options("", "application/vnd.cups-raster"));
    ASSERT_TRUE(child.Write(CupsRaster({{10}, {20}, {30}, {40}}, 1)));
    ASSERT_TRUE(WaitForStdinRead(child.pid()));
    const long long size = SpoolSize(child.pid());
    EXPECT_GT(size, 0) << "no copy spool";
    EXPECT_LT(size, 1 << 20) << "the spool holds the canvas uncompressed";
    child.Signal(SIGTERM);
    const RunResult r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "a temporary file was left behind";
}

// A temporary directory that fills up: the job fails with a message that says where to free
// space, and nothing is left there. The directory is a 16 KiB tmpfs in a private mount
// namespace; three random pages of collated copies fill it, whichever of the copy spool and
// the print filter's page files runs out first.
class CupsFaultFullSpoolTest : public CupsFaultTest {
  protected:
    CupsFaultFullSpoolTest() : CupsFaultTest(kSide, kSide) {}
    static constexpr int kSide = 100;
};

constexpr const char* kFullTmpScript = R"sh(
mount -t tmpfs -o size=16k vlfull "$TMPDIR" || exit 91
"$0" "$@"
status=$?
ls -A "$TMPDIR" > "$VLLEFT"
exit $status
)sh";

TEST_F(CupsFaultFullSpoolTest, FullTemporaryDirectoryFailsTheJobWithAdvice) {
    if (vltest::Run("/usr/bin/unshare", {"-m", "true"}).status != 0) {
        GTEST_SKIP() << "no private mount namespace (needs root and unshare -m)";
    }
    std::vector<RasterPage> pages;
    for (uint32_t seed : {1u, 2u, 3u}) {
        RasterPage page{0, CUPS_CSPACE_RGB, 600, kSide, kSide};
        page.samples = RandomPage(kSide, kSide, seed).rgb;
        pages.push_back(page);
    }
    RunOptions opt = Options(CupsRaster(pages), "application/vnd.cups-raster");
    const std::string left = sandbox_.dir() + "/left";
    opt.env["VLLEFT"] = left;
    const RunResult r = vltest::Run(
        "/usr/bin/unshare",
        {"-m", "sh", "-c", kFullTmpScript, CupsFilterBin(), "42", "alice", "doc", "2", "collate"},
        opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Free space"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(left), "") << "left in the full directory";
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty());
}

// A CUPS filter killed outright leaves no temporary file; the other stops cancel the job and
// the print filter ends it with its trailer.
class CupsFaultSignalTest : public CupsFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(CupsFaultSignalTest, StopLeavesNothingBehind) {
    const int sig = GetParam();
    const std::string input = CupsRaster({{10}, {20}}, 1);
    Child child(CupsFilterBin(), {"42", "alice", "doc", "1", ""}, Options("", "application/pdf"));
    // The first page and part of the second; the print filter has begun the job.
    ASSERT_TRUE(child.Write(input.substr(0, input.size() - kWidth * 3)));
    child.PumpUntilStdout(1, 20000);
    ASSERT_FALSE(child.out().empty()) << "the print filter did not begin the job";
    ASSERT_TRUE(WaitForStdinRead(child.pid()));
    child.Signal(sig);
    child.CloseStdin();
    const RunResult r = child.Wait();
    usleep(200000);  // the print filter, orphaned by SIGKILL, ends on its closed input
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "a temporary file was left behind";
    if (sig != SIGKILL) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("INFO: Job cancelled"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.ends_with("\x1b%-12345X\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, CupsFaultSignalTest,
                         ::testing::Values(SIGKILL, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace vltest
