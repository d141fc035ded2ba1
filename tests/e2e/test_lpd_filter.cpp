// The LPD input filter's contract, run as a spooler runs it (the document as a file on standard
// input, a process group of its own): every kind of document, the options of both spoolers'
// command lines, refused values, documents it cannot print, and the exit status each case gets;
// then cancels and a closed printer connection in the middle of a job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "checkedio.h"
#include "jobdecode.h"
#include "lpdsandbox.h"
#include "process.h"

namespace vltest {
namespace {

// Every PJL variable the print filter writes; anything else in a header was injected.
const std::set<std::string> kKnownPjl = {
    "HOLD",          "HOLDTYPE",       "HOLDKEY",       "USERNAME",     "JOBNAME",
    "LOGINUSER",     "SPECIALRED",     "STRINGCODESET", "PAPER",        "RENDERMODE",
    "COLORADAPT",    "ECONOMODE",      "ECONOPRINT",    "APTMODE",      "DUPLEX",
    "MEDIATYPE",     "MANUALFEED",     "SOURCETRAY",    "OUTBIN",       "FINISH",
    "LESSPAPERCURL", "FIXINTENSITYUP", "COLORMODE",     "IMPROVEGRAY",  "UCRGCRFORIMAGE",
    "BRIGHTNESS",    "CONTRAST",       "DENSITYRED",    "DENSITYGREEN", "DENSITYBLUE",
    "FIDELITY"};

constexpr const char* kNoGs =
    "/usr/bin/gs is not installed (scripts/install-deps installs it); the filter renders with it";
constexpr uint32_t kSmallMark = 70;  // inside the documents' square on the small papers

enum class Doc { kPdf, kPs, kPng, kJpeg, kPpm, kShortPpm, kText, kDamagedPdf, kEmpty };

// The argument list LPRng's default filter_options gives an if= filter.
const std::vector<std::string> kLprngArgs = {"-Aalice@host+12",
                                             "-CA",
                                             "-D2026-12-14-08:30:40.001",
                                             "-Ff",
                                             "-Hhost",
                                             "-JQuarterly report",
                                             "-Lalice",
                                             "-N/home/alice/report.pdf",
                                             "-Pvlc",
                                             "-Qvlc",
                                             "-aacct",
                                             "-b1234",
                                             "-d/var/spool/lpd/vlc",
                                             "-edfA012host",
                                             "-f/home/alice/report.pdf",
                                             "-hhost",
                                             "-j12",
                                             "-l66",
                                             "-nalice",
                                             "-sstatus",
                                             "-t2026-12-14-08:30:40.000",
                                             "-w80",
                                             "-x0",
                                             "-y0",
                                             "acct"};

struct FilterCase {
    const char* name;
    Doc doc;
    std::vector<std::string> args;
    int status;
    // Per printed page: A / B the first / second page upright (or the gray image), a / b turned
    // half round, C the colour image.
    std::string pages;
    bool gray;
    std::vector<std::pair<std::string, std::string>> pjl;
    std::vector<std::string> said;  // lines (or parts) standard error must hold
    std::map<std::string, std::optional<std::string>> env = {};
    std::string argv0 = {};
    uint32_t width = kSmallA4Width;
    uint32_t height = kSmallA4Height;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class LpdFilterTest : public ::testing::TestWithParam<FilterCase> {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir();
        WriteSmallModel(files_->path() + "/root");
        docs_ = MakeDocuments(files_->path(), 36, 48);
        if (docs_.pdf.empty()) {
            return;
        }
        const std::string pdf = ReadFile(docs_.pdf);
        WriteFile(*files_ / "doc.ppm", PnmPage(kSmallA4Width, kSmallA4Height, 128) +
                                           PnmPage(kSmallA4Width, kSmallA4Height, 64, true));
        const std::string page = PnmPage(kSmallA4Width, kSmallA4Height, 128);
        WriteFile(*files_ / "short.ppm", page.substr(0, page.size() * 3 / 4));
        WriteFile(*files_ / "doc.txt", "Dear all,\nthe meeting moves to Friday.\n");
        WriteFile(*files_ / "damaged.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R\n" +
                                               pdf.substr(pdf.size() / 2, 200) + "\n%%EOF\n");
        WriteFile(*files_ / "empty", "");
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override {
        if (docs_.pdf.empty()) {
            GTEST_SKIP() << kNoGs;
        }
    }

    static std::string Path(Doc doc) {
        switch (doc) {
            case Doc::kPdf:
                return docs_.pdf;
            case Doc::kPs:
                return docs_.ps;
            case Doc::kPng:
                return docs_.png;
            case Doc::kJpeg:
                return docs_.jpeg;
            case Doc::kPpm:
                return *files_ / "doc.ppm";
            case Doc::kShortPpm:
                return *files_ / "short.ppm";
            case Doc::kText:
                return *files_ / "doc.txt";
            case Doc::kDamagedPdf:
                return *files_ / "damaged.pdf";
            case Doc::kEmpty:
                return *files_ / "empty";
        }
        return {};
    }

    static TempDir* files_;
    static LpdDocuments docs_;
};

TempDir* LpdFilterTest::files_ = nullptr;
LpdDocuments LpdFilterTest::docs_;

// What a page shows, as a letter of FilterCase::pages.
char Classify(const LpdPage& p) {
    if (std::abs(p.center - kImageRed) <= 8 && p.color) {
        return 'C';
    }
    char c = std::abs(p.center - kPage1Level) <= 6   ? 'A'
             : std::abs(p.center - kPage2Level) <= 6 ? 'B'
                                                     : '?';
    if (c == '?' || p.markTopLeft == p.markBottomRight) {
        return '?';
    }
    return p.markTopLeft ? c : static_cast<char>(c - 'A' + 'a');
}

TEST_P(LpdFilterTest, PrintsAsTheJobAsks) {
    const FilterCase& c = GetParam();
    TempDir run;
    MakeDirs(run / "tmp");
    const std::string marker = "VL_LPD_TEST_RUN=" + run.path();
    LpdRun lpd{c.argv0,
               c.args,
               Path(c.doc),
               {{"VELLMAR_ROOT", files_->path() + "/root"},
                {"TMPDIR", run / "tmp"},
                {"VL_LPD_TEST_RUN", run.path()}}};
    for (const auto& [name, value] : c.env) {
        lpd.env[name] = value;
    }
    const RunResult r = RunLpdFilter(lpd, run / "job.prn");
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& line : c.said) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    // Nothing left behind, however the job ended.
    EXPECT_EQ(ListDir(run / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(ProcessesWithEnv(marker), std::vector<pid_t>{});
    if (c.pages.empty()) {
        EXPECT_EQ(r.out, "") << "a refused job sends the printer nothing";
        return;
    }
    const LpdPrinted job = ReadLpdJob(r.out, kSmallMark);
    std::string pages;
    for (const LpdPage& p : job.pages) {
        pages += Classify(p);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.color, !c.gray);
    }
    EXPECT_EQ(pages, c.pages);
    std::set<std::string> seen;
    for (const auto& [key, value] : job.pjl) {
        EXPECT_TRUE(kKnownPjl.count(key)) << "unexpected PJL variable " << key;
        EXPECT_TRUE(seen.insert(key).second) << key << " set twice";
    }
    for (const auto& [key, value] : c.pjl) {
        EXPECT_EQ(job.Pjl(key), value) << key;
    }
}

const FilterCase kCases[] = {
    {"PdfWithLprngArguments",
     Doc::kPdf,
     kLprngArgs,
     0,
     "AB",
     false,
     {{"DUPLEX", "OFF"},
      {"PAPER", "A4"},
      {"RENDERMODE", "COLOR"},
      {"HOLD", "OFF"},
      {"JOBNAME", "Quarterly report"},
      {"USERNAME", "alice"}},
     {}},
    {"PostScriptWithBsdArguments",
     Doc::kPs,
     {"-w132", "-l66", "-i0", "-n", "bob", "-j", "weekly", "-h", "vm", "/var/log/lpd-acct"},
     0,
     "AB",
     false,
     {{"JOBNAME", "weekly"}, {"USERNAME", "bob"}},
     {}},
    {"DuplexMonoFlags",
     Doc::kPdf,
     {"-nalice", "-Zduplex,mono"},
     0,
     "Ab",
     true,
     {{"DUPLEX", "ON"}, {"RENDERMODE", "GRAYSCALE"}},
     {}},
    {"ShortEdgeByItsIppName",
     Doc::kPs,
     {"-Zsides=two-sided-short-edge"},
     0,
     "AB",
     false,
     {{"DUPLEX", "ON"}},
     {}},
    {"PpdKeywords",
     Doc::kPdf,
     {"-ZDuplex=DuplexNoTumble,ColorModel=Gray,MediaType=Thick,InputSlot=Tray2,OutputBin=Upper"},
     0,
     "Ab",
     true,
     {{"DUPLEX", "ON"},
      {"MEDIATYPE", "THICK"},
      {"SOURCETRAY", "TRAY2"},
      {"OUTBIN", "UPPER"},
      {"FINISH", "NONE"}},
     {}},
    // Separate -Z arguments add up; booleans as bare names, numbers in range.
    {"ModelSettings",
     Doc::kPdf,
     {"-Z", "toner-save,resolution-mode=normal", "-Zcolor-matching=Vivid,brightness=5",
      "-Zred-adjustment=-3,special-red=100,compression-streams=single"},
     0,
     "AB",
     false,
     {{"ECONOMODE", "ON"},
      {"APTMODE", "OFF"},
      {"COLORMODE", "VIVID"},
      {"BRIGHTNESS", "5"},
      {"DENSITYRED", "-3"},
      {"SPECIALRED", "0x00B7C7"}},
     {}},
    {"LetterPaper",
     Doc::kPdf,
     {"-Zpaper=letter"},
     0,
     "AB",
     false,
     {{"PAPER", "LETTER"}},
     {},
     {},
     {},
     kSmallLetterWidth,
     kSmallLetterHeight},
    {"CollatedCopies", Doc::kPdf, {"-Zcopies=2"}, 0, "ABAB", false, {}, {}},
    {"UncollatedCopies", Doc::kPdf, {"-Zcopies=2,collate=false"}, 0, "AABB", false, {}, {}},
    {"CopiesFromTheSpooler", Doc::kPs, {"-K2"}, 0, "ABAB", false, {}, {}},
    {"HeldWithAPin",
     Doc::kPdf,
     {"-Zpin=4711"},
     0,
     "AB",
     false,
     {{"HOLD", "STORE"}, {"HOLDTYPE", "PRIVATE"}, {"HOLDKEY", "4711"}},
     {}},
    // Values the model does not offer, and words that are no option, print with its settings.
    {"RefusedValuesPrintWithTheDefaults",
     Doc::kPdf,
     {"-Zsides=bogus,paper=A3,brightness=99,media-source=tray-5,frobnicate,copies=many"},
     0,
     "AB",
     false,
     {{"DUPLEX", "OFF"}, {"PAPER", "A4"}, {"SOURCETRAY", "AUTO"}},
     {"WARNING: sides=bogus is not a choice of VLC3500; printing with Duplex=None instead.",
      "WARNING: paper=A3 is not a choice of VLC3500; printing with PageSize=A4 instead.",
      "WARNING: brightness=99 is not a choice of VLC3500; printing with Brightness=0 instead.",
      "WARNING: media-source=tray-5 is not a choice of VLC3500; printing with "
      "InputSlot=AutoSelect instead.",
      "WARNING: frobnicate is not an option of VLC3500; ignored.",
      "WARNING: copies=many is not a number of copies; printing 1."}},
    // A title, user and option that try to end a PJL line and start their own.
    {"HostileValues",
     Doc::kPdf,
     {"-Jx\"\r\n@PJL SET DUPLEX=ON\n@PJL ENTER LANGUAGE=POSTSCRIPT", "-neve\"\n@PJL SET HOLD=OFF",
      "-Zmedia-type=Thick\n@PJL SET PAPER=LEGAL,pin=4711"},
     0,
     "AB",
     false,
     {{"DUPLEX", "OFF"}, {"PAPER", "A4"}, {"MEDIATYPE", "REGULAR"}, {"HOLD", "STORE"}},
     {"is not a choice of VLC3500"}},
    {"PngImage", Doc::kPng, {}, 0, "C", false, {{"RENDERMODE", "COLOR"}}, {}},
    {"JpegImageInGray", Doc::kJpeg, {"-Zmono"}, 0, "A", true, {{"RENDERMODE", "GRAYSCALE"}}, {}},
    // A PPM page as large as the paper's canvas fills it; a PGM page prints as well.
    {"PpmPages", Doc::kPpm, {}, 0, "AB", false, {}, {}},
    {"PpmCutShort",
     Doc::kShortPpm,
     {},
     2,
     "A",
     false,
     {},
     {"ERROR: The page data of the job ended early"}},
    {"PinOfThreeDigits",
     Doc::kPdf,
     {"-Zpin=123"},
     2,
     "",
     false,
     {},
     {"ERROR: The job's PIN (pin) must be exactly 4 digits"}},
    {"UnknownDocument",
     Doc::kText,
     {},
     2,
     "",
     false,
     {},
     {"ERROR: The job's document is of a kind this printer does not print"}},
    {"DamagedPdf", Doc::kDamagedPdf, {}, 2, "", false, {}, {"Check that the file is complete"}},
    {"EmptyDocument", Doc::kEmpty, {}, 2, "", false, {}, {"ERROR: The job's document is empty"}},
    // Failures outside the document: the spooler keeps the job for another try.
    {"NameWithoutModel",
     Doc::kPdf,
     {},
     1,
     "",
     false,
     {},
     {"ERROR: vellmar-lpdfilter runs as vellmar-lpdfilter_MODEL"},
     {},
     "/usr/libexec/vellmar/vellmar-lpdfilter"},
    {"ModelNotInstalled",
     Doc::kPdf,
     {},
     1,
     "",
     false,
     {},
     {"ERROR: Cannot read the VLC3500 model files"},
     {{"VELLMAR_ROOT", "/nonexistent"}}},
    {"RendererMissing",
     Doc::kPdf,
     {},
     1,
     "",
     false,
     {},
     {"ERROR: The renderer /nonexistent/gs cannot be run"},
     {{"VELLMAR_GS", "/nonexistent/gs"}}},
    {"PrintFilterMissing",
     Doc::kPdf,
     {},
     1,
     "",
     false,
     {},
     {"ERROR: "},
     {{"VELLMAR_FILTER", "/nonexistent/rastertovellmar"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LpdFilterTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// BSD lpd's `lpr -p` and a filter run by hand read from a pipe: the document is kept in TMPDIR
// while it prints, and gone afterwards.
TEST_F(LpdFilterTest, ReadsADocumentFromAPipe) {
    TempDir run;
    RunOptions opt;
    opt.argv0 = "vellmar-lpdfilter_VLC3500";
    opt.stdinData = ReadFile(docs_.pdf);
    opt.env = {{"VELLMAR_ROOT", files_->path() + "/root"}, {"TMPDIR", run.path()}};
    const RunResult r = vltest::Run(LpdFilterBin(), {"-Zduplex"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    const LpdPrinted job = ReadLpdJob(r.out, kSmallMark);
    std::string pages;
    for (const LpdPage& p : job.pages) {
        pages += Classify(p);
    }
    EXPECT_EQ(pages, "Ab");
    EXPECT_EQ(ListDir(run.path()), std::vector<std::string>{});
}

TEST(LpdFilterHelp, HelpAndVersionNeedNoModel) {
    const RunResult help = vltest::Run(LpdFilterBin(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vellmar-lpdfilter_MODEL", 0), 0u) << help.out;
    const RunResult version = vltest::Run(LpdFilterBin(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vellmar-lpdfilter ") + VL_VERSION + "\n");
}

// ---- a job in the middle: cancels and a printer that goes away ----

// A 24-page A4 PDF on the bundled model: long enough that a cancel finds it printing.
class LpdMidJobTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir();
        WriteBundledModel(files_->path() + "/root");
        docs_ = MakeDocuments(files_->path(), 595, 842, 24);
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override {
        if (docs_.pdf.empty()) {
            GTEST_SKIP() << kNoGs;
        }
        MakeDirs(run_ / "tmp");
        marker_ = "VL_LPD_TEST_RUN=" + run_.path();
    }

    // Starts the filter on the PDF with its output on a socket, as LPRng connects it to a
    // network printer; printer_ is the printer's end.
    pid_t Start(const std::vector<std::string>& args) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        printer_.Reset(pair[0]);
        LpdRun lpd{{},
                   args,
                   docs_.pdf,
                   {{"VELLMAR_ROOT", files_->path() + "/root"},
                    {"TMPDIR", run_ / "tmp"},
                    {"VL_LPD_TEST_RUN", run_.path()}}};
        const pid_t pid = StartLpdFilter(lpd, pair[1], run_ / "err");
        close(pair[1]);
        return pid;
    }

    // Reads what the printer gets until it has at least n bytes (or the connection ends).
    void ReadUntil(size_t n) {
        char buf[65536];
        while (received_.size() < n) {
            const ssize_t got = read(printer_.get(), buf, sizeof buf);
            if (got <= 0) {
                return;
            }
            received_.append(buf, static_cast<size_t>(got));
        }
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(ListDir(run_ / "tmp"), std::vector<std::string>{});
        EXPECT_EQ(ProcessesWithEnv(marker_), std::vector<pid_t>{});
    }

    static TempDir* files_;
    static LpdDocuments docs_;
    TempDir run_;
    std::string marker_;
    vlio::Fd printer_;
    std::string received_;
};

TempDir* LpdMidJobTest::files_ = nullptr;
LpdDocuments LpdMidJobTest::docs_;

struct CancelCase {
    const char* name;
    std::vector<int> signals;  // sent in this order
    bool toGroup;              // to the filter's process group, as LPRng's lprm does
};

class LpdCancelTest : public LpdMidJobTest, public ::testing::WithParamInterface<CancelCase> {};

// The cancel ends the printer job with its trailer, stops the renderer and the print filter,
// leaves no file and tells the spooler not to try again; the PIN never shows in the process
// list.
TEST_P(LpdCancelTest, EndsThePrinterJobCleanly) {
    const CancelCase& c = GetParam();
    const pid_t pid = Start({"-nalice", "-JLong report", "-Zduplex,pin=4711"});
    ReadUntil(1);  // the print filter has the first page: the job is under way
    ASSERT_FALSE(received_.empty()) << ReadFile(run_ / "err");
    for (const pid_t p : ProcessesWithEnv(marker_)) {
        EXPECT_EQ(ReadFile("/proc/" + std::to_string(p) + "/cmdline").find("4711"),
                  std::string::npos);
    }
    for (const int sig : c.signals) {
        c.toGroup ? killpg(pid, sig) : kill(pid, sig);
    }
    ReadUntil(SIZE_MAX);
    const RunResult r = WaitLpdFilter(pid);
    const std::string err = ReadFile(run_ / "err");
    EXPECT_EQ(r.status, 2) << err;
    EXPECT_NE(err.find("INFO: The job was cancelled."), std::string::npos) << err;
    const vljob::PjlSplit split = vljob::SplitPjl(received_);  // throws without either end
    EXPECT_EQ(vljob::ParsePjlHeader(split.header).jobName, "Long report");
    EXPECT_TRUE(received_.ends_with("\x1b%-12345X\n"));
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LpdCancelTest,
    ::testing::Values(
        // LPRng's lprm: a burst to the whole group the filter was started in.
        CancelCase{"LprngBurstToTheGroup",
                   {SIGHUP, SIGINT, SIGQUIT, SIGCONT, SIGHUP, SIGINT, SIGQUIT, SIGCONT},
                   true},
        CancelCase{"BsdInterrupt", {SIGINT}, false}, CancelCase{"Terminate", {SIGTERM}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The printer closes the connection: the job ends at once, the renderer and the print filter
// with it, and the spooler is told to try again later.
TEST_F(LpdMidJobTest, ClosedPrinterConnectionAsksForAnotherTry) {
    const pid_t pid = Start({"-nalice"});
    ReadUntil(1);
    printer_.Reset();
    const RunResult r = WaitLpdFilter(pid);
    const std::string err = ReadFile(run_ / "err");
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_NE(err.find("The printer stopped taking data"), std::string::npos) << err;
    ExpectNothingLeft();
}

}  // namespace
}  // namespace vltest
