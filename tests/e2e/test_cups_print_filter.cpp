// The CUPS filter run the way cupsd runs it (argument form, PPD and raster input), on small
// pages in a sandbox: copies, gray pages, hostile job values, failures users can act on.
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr int kWidth = 8;  // the sandbox's canvas for every paper
constexpr int kHeight = 6;

std::string CupsFilterBin() {
    return BinDir() + "/rastertovellmar-cups";
}
std::string PpdPath() {
    return BinDir() + "/../ppd/VLC3500.ppd";
}

class CupsFilterTest : public ::testing::Test {
  protected:
    explicit CupsFilterTest(int width = kWidth, int height = kHeight)
        : width_(width), height_(height), sandbox_{width, height} {}

    void SetUp() override {
        // The CUPS filter reads the paper info next to the other model files.
        WriteFile(sandbox_.modelDir() + "/paperinfo", ReadFile(sandbox_.paperInfoPath()));
        MakeDirs(sandbox_.tmpDir());
    }

    RunResult RunFilter(const std::string& user, const std::string& title,
                        const std::string& copies, const std::string& options,
                        const std::vector<RasterPage>& pages,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        unsigned headerCopies = 1, const std::string& stdoutFile = "") {
        const std::string raster = sandbox_.dir() + "/job.ras";
        std::vector<RasterPage> sized = pages;
        for (RasterPage& p : sized) {
            p.width = static_cast<unsigned>(width_);
            p.height = static_cast<unsigned>(height_);
        }
        WriteFile(raster, CupsRaster(sized, headerCopies));
        RunOptions opt;
        opt.stdoutFile = stdoutFile;
        opt.env = {{"PPD", PpdPath()},
                   {"VELLMAR_ROOT", sandbox_.root()},
                   {"VELLMAR_FILTER", FilterBin()},
                   {"TMPDIR", sandbox_.tmpDir()},
                   {"CONTENT_TYPE", "application/pdf"}};
        for (const auto& [k, v] : env) {
            opt.env[k] = v;
        }
        return vltest::Run(CupsFilterBin(), {"42", user, title, copies, options, raster}, opt);
    }

    // The first sample of every printed page.
    static std::vector<int> PageValues(const vljob::DecodedJob& job) {
        std::vector<int> values;
        for (const vljob::DecodedPage& p : job.pages) {
            values.push_back(p.pixels.empty() ? -1 : p.pixels[0]);
        }
        return values;
    }

    int width_;
    int height_;
    FilterSandbox sandbox_;
};

TEST_F(CupsFilterTest, HostileJobValuesStayInsideTheirPjlStrings) {
    const RunResult r = RunFilter(
        "eve\"\n@PJL SET HOLD=OFF", "x\"\r\n@PJL ENTER LANGUAGE=PCL", "1",
        "job-password=1234 MediaType='Thick\n@PJL SET PAPER=LEGAL' Brightness=5x", {{0x40}});
    ASSERT_EQ(r.status, 0) << r.err;
    const vljob::DecodedJob job = vljob::DecodeJob(r.out);
    ASSERT_EQ(job.pages.size(), 1u);
    for (const auto& [key, value] : job.header.settings) {
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << key;
        EXPECT_NE(key, "PAPER=LEGAL");
    }
    EXPECT_EQ(*job.header.Find("DUPLEX"), "OFF");
    EXPECT_EQ(*job.header.Find("PAPER"), "A4");
    EXPECT_EQ(*job.header.Find("MEDIATYPE"), "REGULAR");  // not a choice of the PPD
    ASSERT_TRUE(job.header.jobName.has_value());
    EXPECT_EQ(job.header.jobName->find('\n'), std::string::npos);
    // What the values tried to add stays text inside a quoted string.
    const vljob::PjlSplit split = vljob::SplitPjl(r.out);
    for (const char* injected :
         {"@PJL ENTER LANGUAGE=PCL", "@PJL SET HOLD=OFF", "@PJL SET PAPER=LEGAL"}) {
        EXPECT_EQ(std::string(split.header).find(std::string("\n") + injected), std::string::npos)
            << injected;
    }
    // The refused values are named in WARNING lines that cannot start lines of their own.
    EXPECT_NE(r.err.find("WARNING: MediaType=Thick?@PJL SET PAPER=LEGAL"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("\n@PJL"), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

// CUPS cancels a job with SIGTERM: the job ends with its trailer and nothing is left behind.
TEST_F(CupsFilterTest, CancelEndsTheJobCleanly) {
    const std::string raster = sandbox_.dir() + "/job.ras";
    WriteFile(raster, CupsRaster({{10}, {20}}));
    const std::string data = ReadFile(raster);
    RunOptions opt;
    opt.env = {{"PPD", PpdPath()},
               {"VELLMAR_ROOT", sandbox_.root()},
               {"VELLMAR_FILTER", FilterBin()},
               {"TMPDIR", sandbox_.tmpDir()}};
    Child child(CupsFilterBin(), {"42", "alice", "doc", "1", ""}, opt);
    // The first page and part of the second.
    ASSERT_TRUE(child.Write(data.substr(0, data.size() - kWidth * 3)));
    child.PumpUntilStdout(1, 20000);
    child.Signal(SIGTERM);
    child.CloseStdin();
    const RunResult r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO: Job cancelled"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("\x1b%-12345X\n"));
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

struct CopiesCase {
    const char* name;
    const char* options;
    const char* argvCopies;
    unsigned headerCopies;
    const char* contentType;
    std::vector<int> expected;  // page values in print order, 255 for a padding page
};

void PrintTo(const CopiesCase& c, std::ostream* os) {
    *os << c.name;
}

std::string CopiesName(const ::testing::TestParamInfo<CopiesCase>& info) {
    return info.param.name;
}

class CupsFilterCopiesTest : public CupsFilterTest,
                             public ::testing::WithParamInterface<CopiesCase> {};

TEST_P(CupsFilterCopiesTest, PrintsPagesInTheOrderTheCopiesNeed) {
    const CopiesCase& c = GetParam();
    const RunResult r = RunFilter("alice", "doc", c.argvCopies, c.options, {{10}, {20}, {30}},
                                  {{"CONTENT_TYPE", c.contentType}}, c.headerCopies);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PageValues(vljob::DecodeJob(r.out)), c.expected);
}

const CopiesCase kCopiesCases[] = {
    // The spooler made the copies and says so by a header count of 1.
    {"SpoolerMadeThem", "", "2", 1, "application/pdf", {10, 20, 30}},
    {"UncollatedByThePrintFilter",
     "nocollate",
     "2",
     2,
     "application/pdf",
     {10, 10, 20, 20, 30, 30}},
    {"UncollatedDuplexSheetBySheet",
     "nocollate Duplex=DuplexNoTumble",
     "2",
     2,
     "application/pdf",
     {10, 20, 10, 20, 30, 255, 30}},
    // Raster jobs skip the spooler's copies: the job's count applies.
    {"RasterJobCollated",
     "collate",
     "2",
     1,
     "application/vnd.cups-raster",
     {10, 20, 30, 10, 20, 30}},
    // Each collated copy is whole sheets, as the spooler pads a document it copies.
    {"RasterJobCollatedDuplexPadded",
     "collate Duplex=DuplexTumble",
     "2",
     1,
     "application/vnd.cups-raster",
     {10, 20, 30, 255, 10, 20, 30, 255}},
};

INSTANTIATE_TEST_SUITE_P(Copies, CupsFilterCopiesTest, ::testing::ValuesIn(kCopiesCases),
                         CopiesName);

TEST_F(CupsFilterTest, GrayRasterPrintsMonoPages) {
    const RunResult r = RunFilter("alice", "doc", "1", "", {{0x33, CUPS_CSPACE_W}});
    ASSERT_EQ(r.status, 0) << r.err;
    const vljob::DecodedJob job = vljob::DecodeJob(r.out);
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].header.colorSpace, vljob::kColorSpaceGray);
    EXPECT_EQ(job.pages[0].pixels[0], 0x33);
    EXPECT_EQ(*job.header.Find("RENDERMODE"), "GRAYSCALE");
    EXPECT_NE(r.err.find("PAGE: 1 1"), std::string::npos) << r.err;
}

struct FailureCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* advice;  // part of the ERROR line
    const char* stdoutFile = "";
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

std::string FailureName(const ::testing::TestParamInfo<FailureCase>& info) {
    return info.param.name;
}

class CupsFilterFailureTest : public CupsFilterTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CupsFilterFailureTest, SaysWhatWentWrongAndWhatToDo) {
    const FailureCase& c = GetParam();
    const RunResult r = RunFilter("alice", "doc", "1", "", {{10}}, c.env, 1, c.stdoutFile);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

const FailureCase kFailureCases[] = {
    {"NoPpd", {{"PPD", std::nullopt}}, "lpadmin"},
    // The print filter's own message is passed on, with advice that fits it.
    {"OutputClosed", {}, "standard output failed\". The connection to the printer", "/dev/full"},
    {"NoModelFiles", {{"VELLMAR_ROOT", "/nonexistent"}}, "VELLMAR_ROOT"},
    {"NoPrintFilter", {{"VELLMAR_FILTER", "/nonexistent/rastertovellmar"}}, "VELLMAR_FILTER"},
};

INSTANTIATE_TEST_SUITE_P(Failures, CupsFilterFailureTest, ::testing::ValuesIn(kFailureCases),
                         FailureName);

// The raster ends in the middle of a page: the job fails and says so.
TEST_F(CupsFilterTest, TruncatedRasterFailsTheJob) {
    const std::string raster = sandbox_.dir() + "/job.ras";
    WriteFile(raster, CupsRaster({{10}}));
    const std::string data = ReadFile(raster);
    WriteFile(raster, data.substr(0, data.size() - kWidth * 3));
    RunOptions opt;
    opt.env = {{"PPD", PpdPath()},
               {"VELLMAR_ROOT", sandbox_.root()},
               {"VELLMAR_FILTER", FilterBin()},
               {"TMPDIR", sandbox_.tmpDir()}};
    const RunResult r = vltest::Run(CupsFilterBin(), {"42", "alice", "doc", "1", "", raster}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: The page data of the job ended early"), std::string::npos)
        << r.err;
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

// A job option whose value the PPD does not offer is named in a WARNING line (the job's state
// shows it) with what the job uses instead; valid values, IPP or PPD, warn of nothing.
struct WarningCase {
    const char* name;
    const char* options;
    std::vector<std::string> warnings;  // every WARNING line, in order
};

void PrintTo(const WarningCase& c, std::ostream* os) {
    *os << c.name;
}

std::string WarningName(const ::testing::TestParamInfo<WarningCase>& info) {
    return info.param.name;
}

class CupsFilterWarningTest : public CupsFilterTest,
                              public ::testing::WithParamInterface<WarningCase> {};

TEST_P(CupsFilterWarningTest, NamesEachRefusedValueAndWhatIsUsed) {
    const WarningCase& c = GetParam();
    const RunResult r = RunFilter("alice", "doc", "1", c.options, {{10}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> warnings;
    for (size_t at = r.err.find("WARNING: "); at != std::string::npos;
         at = r.err.find("WARNING: ", at + 1)) {
        warnings.push_back(r.err.substr(at, r.err.find('\n', at) - at));
    }
    EXPECT_EQ(warnings, c.warnings) << r.err;
}

const WarningCase kWarningCases[] = {
    {"DuplexBogus",
     "Duplex=Bogus",
     {"WARNING: Duplex=Bogus is not a choice of this printer; printing with Duplex=None "
      "instead."}},
    {"MediaA3",
     "media=A3",
     {"WARNING: media=A3 is not a paper of VLC3500; printing on A4 instead."}},
    {"SidesAndRangeAndListedMedia",
     "sides=sideways Brightness=99 media=Plain,B0",
     // In the order of the option names, as cupsParseOptions sorts them.
     {"WARNING: Brightness=99 is not a choice of this printer; printing with Brightness=0 "
      "instead.",
      "WARNING: media=B0 is not a paper of VLC3500; printing on A4 instead.",
      "WARNING: sides=sideways is not a choice of this printer; printing with Duplex=None "
      "instead."}},
    {"ValidValues",
     "media=iso_a4_210x297mm sides=two-sided-long-edge ColorModel=Gray Brightness=-5 "
     "PageSize=A4 job-uuid=urn:uuid:1",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Options, CupsFilterWarningTest, ::testing::ValuesIn(kWarningCases),
                         WarningName);

// Every gray level of a gray page reaches the printer unchanged, from white-is-255 and from
// ink (white-is-0) rasters.
class CupsFilterGrayLevelsTest : public CupsFilterTest,
                                 public ::testing::WithParamInterface<cups_cspace_t> {
  protected:
    CupsFilterGrayLevelsTest() : CupsFilterTest(16, 16) {}
};

TEST_P(CupsFilterGrayLevelsTest, EveryLevelArrivesUnchanged) {
    const bool ink = GetParam() == CUPS_CSPACE_K;
    std::vector<uint8_t> samples(256);
    for (int i = 0; i < 256; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<uint8_t>(ink ? 255 - i : i);
    }
    RasterPage page{0, GetParam()};
    page.samples = samples;
    const RunResult r = RunFilter("alice", "doc", "1", "", {page});
    ASSERT_EQ(r.status, 0) << r.err;
    const vljob::DecodedJob job = vljob::DecodeJob(r.out);
    ASSERT_EQ(job.pages.size(), 1u);
    ASSERT_EQ(job.pages[0].header.colorSpace, vljob::kColorSpaceGray);
    ASSERT_EQ(job.pages[0].pixels.size(), 256u);
    for (int level = 0; level < 256; ++level) {
        EXPECT_EQ(job.pages[0].pixels[static_cast<size_t>(level)], level);
    }
}

INSTANTIATE_TEST_SUITE_P(Spaces, CupsFilterGrayLevelsTest,
                         ::testing::Values(CUPS_CSPACE_W, CUPS_CSPACE_K),
                         [](const ::testing::TestParamInfo<cups_cspace_t>& info) {
                             return std::string(info.param == CUPS_CSPACE_K ? "Ink" : "White");
                         });

TEST(CupsPpdTest, CupsTestPpdPassesTheGeneratedPpd) {
    if (!FileExists("/usr/bin/cupstestppd")) {
        GTEST_SKIP() << "cupstestppd is not installed (package cups-client)";
    }
    // A root directory where the filter the PPD names is installed.
    TempDir root;
    MakeDirs(root / "usr/lib/cups/filter");
    const std::string filter = root / (std::string("usr/lib/cups/filter/") + VL_CUPS_FILTER_NAME);
    WriteFile(filter, ReadFile(CupsFilterBin()));
    chmod(filter.c_str(), 0755);
    const RunResult r = vltest::Run("/usr/bin/cupstestppd", {"-R", root.path(), PpdPath()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace vltest
