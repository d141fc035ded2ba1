// Printing through a real LPD spooler: Debian's LPRng, private to the test, runs the LPD input
// filter from a printcap entry for PDF, PostScript and PNG jobs sent with lpr and -Z options;
// the test plays the network printer and decodes every job it receives page by page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobdecode.h"
#include "lpdsandbox.h"
#include "lpdspooler.h"
#include "process.h"

namespace vltest {
namespace {

constexpr int kJobTimeoutMs = 300000;  // sanitizer builds render A4 pages slowly
constexpr uint32_t kA4Mark = 893;      // inside the documents' square on A4 at 600 dpi
constexpr std::string_view kJobStart = "\x1b%-12345X@PJL \n";

// The filter's command in the printcap: lpd gives filters an environment of its own, so the
// variables the test needs go through env. Sanitizer options pass on too (':' separates
// printcap fields; the sanitizers take ',' as well).
std::string FilterCommand(const std::string& dir, const std::string& filter) {
    std::string command = "/usr/bin/env VELLMAR_ROOT=" + dir + "/root TMPDIR=" + dir +
                          "/filtertmp VL_LPD_TEST_RUN=" + dir;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            std::string v = value;
            std::replace(v.begin(), v.end(), ':', ',');
            command += std::string(" ") + name + "=" + v;
        }
    }
    return command + " " + filter;
}

// The printer jobs a connection holds: LPRng runs the filter once per copy, all on one
// connection.
std::vector<std::string> JobsOf(const std::string& data) {
    std::vector<std::string> jobs;
    size_t start = data.find(kJobStart);
    while (start != std::string::npos) {
        const size_t next = data.find(kJobStart, start + kJobStart.size());
        jobs.push_back(data.substr(start, next == std::string::npos ? next : next - start));
        start = next;
    }
    return jobs;
}

class LpdSpoolerTest : public ::testing::Test {
  protected:
    // A spooler and a printer for each suite (ctest runs each test in a process of its own).
    static void SetUpTestSuite() {
        setupError_.clear();
        docs_ = {};
        skip_ = PrivateLpdUnavailable();
        if (skip_.empty() && access("/usr/bin/gs", X_OK) != 0) {
            skip_ = "/usr/bin/gs is not installed (scripts/install-deps installs it)";
        }
        if (!skip_.empty()) {
            return;
        }
        printer_ = new LoopbackPrinter();
        lpd_ = new PrivateLpd();
        const std::string dir = lpd_->dir();
        const std::string filter = FilterCommand(dir, InstallLpdFilter(dir + "/bin"));
        WriteBundledModel(dir + "/root");
        MakeDirs(dir + "/filtertmp");
        chmod((dir + "/filtertmp").c_str(), 01777);
        docs_ = MakeDocuments(dir, 595, 842);
        long_ = MakeDocuments(dir + "/long", 595, 842, 24).pdf;
        WriteFile(dir + "/letter.txt", "Dear all,\nthe meeting moves to Friday.\n");
        const std::string fields = "  :lp=127.0.0.1%" + std::to_string(printer_->port()) +
                                   "\n  :if=" + filter + "\n  :filter=" + filter +
                                   "\n  :sh:mx#0:mc#0:send_try#1"
                                   "\n  :ff_separator@:fo@:fq@:ld=:tr="
                                   "\n  :lf=log:af=acct:ps=status:create_files";
        if (!lpd_->Start(fields, setupError_)) {
            return;
        }
    }
    static void TearDownTestSuite() {
        delete lpd_;
        delete printer_;
        lpd_ = nullptr;
        printer_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) {
            GTEST_SKIP() << skip_;
        }
        ASSERT_TRUE(setupError_.empty()) << setupError_;
        ASSERT_FALSE(docs_.pdf.empty()) << "Ghostscript could not make the documents";
    }
    void TearDown() override {
        if (lpd_ != nullptr && skip_.empty()) {
            // Every job leaves nothing behind: no file of the filter, no process of it.
            EXPECT_EQ(ListDir(lpd_->dir() + "/filtertmp"), std::vector<std::string>{});
            EXPECT_EQ(ProcessesWithEnv("VL_LPD_TEST_RUN=" + lpd_->dir()), std::vector<pid_t>{});
        }
    }

    // Sends the file with lpr and waits until the printer has the job's connection and the
    // queue is idle again; the connection's bytes.
    std::string Print(const std::vector<std::string>& lprArgs, const std::string& file) {
        const size_t before = printer_->connections().size();
        std::vector<std::string> args = lprArgs;
        args.push_back(file);
        const RunResult lpr = lpd_->Client("lpr", args);
        EXPECT_EQ(lpr.status, 0) << lpr.out << lpr.err;
        EXPECT_TRUE(printer_->WaitForEnded(before + 1, kJobTimeoutMs)) << lpd_->Status();
        std::string lpq;
        EXPECT_TRUE(lpd_->WaitIdle(kJobTimeoutMs, &lpq)) << lpq;
        const std::vector<std::string> got = printer_->connections();
        EXPECT_EQ(got.size(), before + 1) << "one connection per job";
        return got.size() > before ? got[before] : std::string();
    }

    static std::string skip_;
    static std::string setupError_;
    static LoopbackPrinter* printer_;
    static PrivateLpd* lpd_;
    static LpdDocuments docs_;
    static std::string long_;
};

std::string LpdSpoolerTest::skip_;
std::string LpdSpoolerTest::setupError_;
LoopbackPrinter* LpdSpoolerTest::printer_ = nullptr;
PrivateLpd* LpdSpoolerTest::lpd_ = nullptr;
LpdDocuments LpdSpoolerTest::docs_;
std::string LpdSpoolerTest::long_;

struct SpoolerCase {
    const char* name;
    std::string LpdDocuments::*doc;
    std::vector<std::string> lprArgs;
    // Per page: A / B the document's first / second page upright, b the second turned half
    // round (a long-edge back side), C the colour image.
    std::string pages;
    bool gray;
    uint32_t width;
    uint32_t height;
    std::vector<std::pair<std::string, std::string>> pjl;
};

void PrintTo(const SpoolerCase& c, std::ostream* os) {
    *os << c.name;
}

class LpdSpoolerJobTest : public LpdSpoolerTest,
                          public ::testing::WithParamInterface<SpoolerCase> {};

char Letter(const LpdPage& p) {
    if (p.color && std::abs(p.center - kImageRed) <= 8) {
        return 'C';
    }
    const char c = std::abs(p.center - kPage1Level) <= 6   ? 'A'
                   : std::abs(p.center - kPage2Level) <= 6 ? 'B'
                                                           : '?';
    if (c == '?' || p.markTopLeft == p.markBottomRight) {
        return '?';
    }
    return p.markTopLeft ? c : static_cast<char>(c - 'A' + 'a');
}

TEST_P(LpdSpoolerJobTest, PrintsWithTheOptionsAskedFor) {
    const SpoolerCase& c = GetParam();
    const std::string data = Print(c.lprArgs, docs_.*c.doc);
    const LpdPrinted job = ReadLpdJob(data, kA4Mark);
    std::string pages;
    for (const LpdPage& p : job.pages) {
        pages += Letter(p);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.color, !c.gray);
    }
    EXPECT_EQ(pages, c.pages);
    for (const auto& [key, value] : c.pjl) {
        EXPECT_EQ(job.Pjl(key), value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LpdSpoolerJobTest,
    ::testing::Values(
        SpoolerCase{"PdfDuplexMono",
                    &LpdDocuments::pdf,
                    {"-J", "Quarterly report", "-Z", "duplex,mono"},
                    "Ab",
                    true,
                    4960,
                    7016,
                    {{"DUPLEX", "ON"},
                     {"RENDERMODE", "GRAYSCALE"},
                     {"PAPER", "A4"},
                     {"JOBNAME", "Quarterly report"}}},
        SpoolerCase{"PostScriptOnLetterWithTonerSaveAndCopies",
                    &LpdDocuments::ps,
                    {"-Z", "paper=Letter,toner-save", "-Z", "copies=2"},
                    "ABAB",
                    false,
                    5100,
                    6600,
                    {{"PAPER", "LETTER"}, {"ECONOMODE", "ON"}, {"DUPLEX", "OFF"}}},
        SpoolerCase{"PngWithPpdKeywordsAndAPin",
                    &LpdDocuments::png,
                    {"-Z",
                     "ColorModel=FullColor,VLColorMatching=Normal,Brightness=5,MediaType=Thick,"
                     "pin=4711"},
                    "C",
                    false,
                    4960,
                    7016,
                    {{"COLORMODE", "NORMAL"},
                     {"BRIGHTNESS", "5"},
                     {"MEDIATYPE", "THICK"},
                     {"HOLD", "STORE"},
                     {"HOLDKEY", "4711"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// lpr -K: LPRng runs the filter once per copy, each a whole printer job on the same connection.
TEST_F(LpdSpoolerTest, SpoolerCopiesAreWholeJobs) {
    const std::vector<std::string> jobs = JobsOf(Print({"-K", "2", "-Z", "duplex"}, docs_.pdf));
    ASSERT_EQ(jobs.size(), 2u);
    for (const std::string& data : jobs) {
        const LpdPrinted job = ReadLpdJob(data, kA4Mark);
        ASSERT_EQ(job.pages.size(), 2u);
        EXPECT_EQ(std::string() + Letter(job.pages[0]) + Letter(job.pages[1]), "Ab");
    }
}

// A document the filter cannot print is discarded, with its reason in the queue's status, and
// the queue goes on with the next job.
TEST_F(LpdSpoolerTest, UnknownDocumentIsDiscardedAndTheQueueGoesOn) {
    EXPECT_EQ(Print({}, lpd_->dir() + "/letter.txt"), "") << "the printer gets nothing of it";
    EXPECT_NE(lpd_->Status().find("of a kind this printer does not print"), std::string::npos)
        << lpd_->Status();
    EXPECT_EQ(ReadLpdJob(Print({"-Z", "mono"}, docs_.ps), kA4Mark).pages.size(), 2u);
}

// lprm of the job being printed: LPRng signals the filter's process group; the printer still
// gets a whole printer job (header, the pages sent, trailer), and the queue is free again.
TEST_F(LpdSpoolerTest, LprmEndsThePrinterJobCleanly) {
    const size_t index = printer_->connections().size();
    const RunResult lpr = lpd_->Client("lpr", {"-J", "Long report", long_});
    ASSERT_EQ(lpr.status, 0) << lpr.err;
    ASSERT_TRUE(printer_->WaitForBytes(index, 1, kJobTimeoutMs)) << lpd_->Status();
    const RunResult lprm = lpd_->Client("lprm", {});
    EXPECT_EQ(lprm.status, 0) << lprm.out << lprm.err;
    ASSERT_TRUE(printer_->WaitForEnded(index + 1, kJobTimeoutMs));
    std::string lpq;
    EXPECT_TRUE(lpd_->WaitIdle(kJobTimeoutMs, &lpq)) << lpq;
    const std::string data = printer_->connections()[index];
    const vljob::PjlSplit split = vljob::SplitPjl(data);  // throws without either end
    EXPECT_EQ(vljob::ParsePjlHeader(split.header).jobName, "Long report");
    EXPECT_TRUE(data.ends_with("\x1b%-12345X\n"));
}

}  // namespace
}  // namespace vltest
