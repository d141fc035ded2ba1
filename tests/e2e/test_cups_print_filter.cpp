// The CUPS filter run the way cupsd runs it (argument form, PPD and raster input), on small
// pages in a sandbox: copies, gray pages, hostile job values, failures users can act on.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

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

struct RasterPage {
    uint8_t value;  // every sample of the page
    bool gray = false;
};

// A CUPS raster file as the spooler hands it on: A4 pages of the sandbox's canvas size.
void WriteRaster(const std::string& path, const std::vector<RasterPage>& pages,
                 unsigned copies = 1) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    for (const RasterPage& p : pages) {
        cups_page_header2_t h{};
        h.PageSize[0] = 595;
        h.PageSize[1] = 842;
        h.HWResolution[0] = h.HWResolution[1] = 600;
        h.NumCopies = copies;
        h.cupsWidth = kWidth;
        h.cupsHeight = kHeight;
        h.cupsBitsPerColor = 8;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsColorSpace = p.gray ? CUPS_CSPACE_W : CUPS_CSPACE_RGB;
        h.cupsBitsPerPixel = p.gray ? 8 : 24;
        h.cupsBytesPerLine = kWidth * (p.gray ? 1 : 3);
        cupsRasterWriteHeader2(r, &h);
        std::vector<uint8_t> line(h.cupsBytesPerLine, p.value);
        for (int y = 0; y < kHeight; ++y) {
            cupsRasterWritePixels(r, line.data(), h.cupsBytesPerLine);
        }
    }
    cupsRasterClose(r);
    close(fd);
}

class CupsFilterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The CUPS filter reads the paper info next to the other model files.
        WriteFile(sandbox_.modelDir() + "/paperinfo", ReadFile(sandbox_.paperInfoPath()));
        MakeDirs(sandbox_.tmpDir());
    }

    RunResult RunFilter(const std::string& user, const std::string& title,
                        const std::string& copies, const std::string& options,
                        const std::vector<RasterPage>& pages,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        unsigned headerCopies = 1) {
        const std::string raster = sandbox_.dir() + "/job.ras";
        WriteRaster(raster, pages, headerCopies);
        RunOptions opt;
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

    FilterSandbox sandbox_{kWidth, kHeight};
};

TEST_F(CupsFilterTest, HostileJobValuesStayInsideTheirPjlStrings) {
    const RunResult r = RunFilter("eve\"\n@PJL SET HOLD=OFF", "x\"\r\n@PJL ENTER LANGUAGE=PCL", "1",
                                  "job-password='12\n@PJL SET DUPLEX=ON' "
                                  "MediaType='Thick\n@PJL SET PAPER=LEGAL' Brightness=5x",
                                  {{0x40}});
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
    for (const char* injected : {"@PJL ENTER LANGUAGE=PCL", "@PJL SET HOLD=OFF",
                                 "@PJL SET DUPLEX=ON", "@PJL SET PAPER=LEGAL"}) {
        EXPECT_EQ(std::string(split.header).find(std::string("\n") + injected), std::string::npos)
            << injected;
    }
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

// CUPS cancels a job with SIGTERM: the job ends with its trailer and nothing is left behind.
TEST_F(CupsFilterTest, CancelEndsTheJobCleanly) {
    const std::string raster = sandbox_.dir() + "/job.ras";
    WriteRaster(raster, {{10}, {20}});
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
    {"RasterJobCollatedDuplexPadded",
     "collate Duplex=DuplexTumble",
     "2",
     1,
     "application/vnd.cups-raster",
     {10, 20, 30, 255, 10, 20, 30}},
};

INSTANTIATE_TEST_SUITE_P(Copies, CupsFilterCopiesTest, ::testing::ValuesIn(kCopiesCases),
                         CopiesName);

TEST_F(CupsFilterTest, GrayRasterPrintsMonoPages) {
    const RunResult r = RunFilter("alice", "doc", "1", "", {{0x33, true}});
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
    const RunResult r = RunFilter("alice", "doc", "1", "", {{10}}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(sandbox_.tmpDir()).empty()) << "the job's rc file was left behind";
}

const FailureCase kFailureCases[] = {
    {"NoPpd", {{"PPD", std::nullopt}}, "lpadmin"},
    {"NoModelFiles", {{"VELLMAR_ROOT", "/nonexistent"}}, "VELLMAR_ROOT"},
    {"NoPrintFilter", {{"VELLMAR_FILTER", "/nonexistent/rastertovellmar"}}, "VELLMAR_FILTER"},
};

INSTANTIATE_TEST_SUITE_P(Failures, CupsFilterFailureTest, ::testing::ValuesIn(kFailureCases),
                         FailureName);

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
