// The printer application end to end: a job sent over IPP goes through the print filter to a
// socket the test listens on as the printer; the printer job is decoded page by page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "appharness.h"
#include "jobdecode.h"

namespace vltest {
namespace {

constexpr const char* kPrinter = "office";
constexpr int kJobTimeoutMs = 240000;  // sanitizer builds are slow

// One application and one listening printer for the whole suite: starting them is the slow
// part, and every job is told apart by its own connection.
class AppPrintTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        printer_ = new SocketPrinter();
        app_ = new PrinterApp();
        if (!app_->running()) {
            setupError_ = app_->startError();
            return;
        }
        std::string error;
        if (!app_->AddPrinter(kPrinter, printer_->uri(), error)) {
            setupError_ = "cannot add the printer: " + error;
        }
    }
    static void TearDownTestSuite() {
        delete app_;
        delete printer_;
        app_ = nullptr;
        printer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

    // Prints the document and returns what the printer received for it.
    PrintedJob PrintAndRead(const std::string& file, const std::string& format,
                            const std::function<void(ipp_t*)>& extra,
                            PrinterApp::JobStatus* status = nullptr) {
        const size_t before = printer_->jobs().size();
        std::string error;
        const int id = app_->PrintFile(kPrinter, file, format, extra, &error);
        EXPECT_GT(id, 0) << error;
        const PrinterApp::JobStatus s = app_->WaitForJobEnd(kPrinter, id, kJobTimeoutMs);
        EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message << " " << ReadFile(app_->logFile());
        if (status != nullptr) {
            *status = s;
        }
        EXPECT_TRUE(printer_->WaitForJobs(before + 1, kJobTimeoutMs));
        const std::vector<std::string> jobs = printer_->jobs();
        if (jobs.size() <= before) {
            return {};
        }
        return ReadPrintedJob(jobs[before]);
    }

    static SocketPrinter* printer_;
    static PrinterApp* app_;
    static std::string setupError_;
    TempDir tmp_;
};

SocketPrinter* AppPrintTest::printer_ = nullptr;
PrinterApp* AppPrintTest::app_ = nullptr;
std::string AppPrintTest::setupError_;

// A two-page A4 PDF made by Ghostscript: mid gray, then dark gray, each with a black square
// near the top-left corner. Empty when Ghostscript is missing.
// repeat: how many times the two pages appear.
std::string MakePdf(const TempDir& tmp, int repeat = 1) {
    if (access("/usr/bin/gs", X_OK) != 0) {
        return {};
    }
    const std::string ps = tmp / "doc.ps";
    const std::string pdf = tmp / "doc.pdf";
    std::string text = "%!PS\n<< /PageSize [595 842] >> setpagedevice\n";
    for (int i = 0; i < repeat; ++i) {
        text +=
            "0.5 setgray 0 0 595 842 rectfill 0 setgray 24 770 48 48 rectfill showpage\n"
            "0.25 setgray 0 0 595 842 rectfill 0 setgray 24 770 48 48 rectfill showpage\n";
    }
    WriteFile(ps, text);
    const RunResult gs = vltest::Run("/usr/bin/gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                                     "-sDEVICE=pdfwrite", "-o", pdf, ps});
    return gs.status == 0 ? pdf : std::string();
}

constexpr const char* kNoGs =
    "/usr/bin/gs is not installed (scripts/install-deps installs it); it makes the test's PDF";

struct Attr {
    std::string name;
    enum { kKeyword, kInteger, kBoolean, kText, kEnum } type;
    std::string value;
};

void AddAttrs(ipp_t* req, const std::vector<Attr>& attrs) {
    for (const Attr& a : attrs) {
        switch (a.type) {
            case Attr::kKeyword:
                ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, a.name.c_str(), nullptr,
                             a.value.c_str());
                break;
            case Attr::kInteger:
                ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, a.name.c_str(),
                              std::stoi(a.value));
                break;
            case Attr::kBoolean:
                ippAddBoolean(req, IPP_TAG_JOB, a.name.c_str(), a.value == "true");
                break;
            case Attr::kText:
                ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, a.name.c_str(), nullptr,
                             a.value.c_str());
                break;
            case Attr::kEnum:
                ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_ENUM, a.name.c_str(),
                              ippEnumValue(a.name.c_str(), a.value.c_str()));
                break;
        }
    }
}

struct OptionCase {
    const char* name;
    std::vector<TestPage> pages;
    std::string sides;
    std::vector<Attr> attrs;
    std::vector<std::pair<std::string, std::string>> pjl;  // expected settings
    std::string turnedPages;  // per printed page: 'U' upright, 'T' turned half round
    bool color;
    uint32_t width;
    uint32_t height;
};

std::string CaseName(const ::testing::TestParamInfo<OptionCase>& info) {
    return info.param.name;
}

class AppOptionTest : public AppPrintTest, public ::testing::WithParamInterface<OptionCase> {};

const TestPage kGrayA4{false, 128, "iso_a4_210x297mm"};
// 202 is one of the levels that a plain (v, v, v) canvas pixel would bring back one lower.
const TestPage kLightA4{false, 202, "iso_a4_210x297mm"};
const TestPage kColorA4{true, 64, "iso_a4_210x297mm"};
const TestPage kGrayLetter{false, 128, "na_letter_8.5x11in"};

const OptionCase kOptionCases[] = {
    {"PrinterDefaults",
     {kColorA4},
     "one-sided",
     {},
     {{"HOLD", "OFF"},
      {"PAPER", "A4"},
      {"RENDERMODE", "COLOR"},
      {"DUPLEX", "OFF"},
      {"JOBNAME", "apptest"},
      {"USERNAME", "tester"}},
     "U",
     true,
     4960,
     7016},
    {"GrayPagesPrintGray",
     {kGrayA4, kLightA4},
     "one-sided",
     {},
     {{"RENDERMODE", "GRAYSCALE"}},
     "UU",
     false,
     4960,
     7016},
    {"LongEdgeTurnsBackSides",
     {kGrayA4, kLightA4, kGrayA4},
     "two-sided-long-edge",
     {{"sides", Attr::kKeyword, "two-sided-long-edge"}},
     {{"DUPLEX", "ON"}},
     "UTU",
     false,
     4960,
     7016},
    {"ShortEdgeKeepsBackSides",
     {kGrayA4, kLightA4},
     "two-sided-short-edge",
     {{"sides", Attr::kKeyword, "two-sided-short-edge"}},
     {{"DUPLEX", "ON"}},
     "UU",
     false,
     4960,
     7016},
    {"MonochromeOfColourPages",
     {kColorA4},
     "one-sided",
     {{"print-color-mode", Attr::kKeyword, "monochrome"}},
     {{"RENDERMODE", "GRAYSCALE"}},
     "U",
     false,
     4960,
     7016},
    {"LetterPaper", {kGrayLetter}, "one-sided", {}, {{"PAPER", "LETTER"}}, "U", false, 5100, 6600},
    {"VendorOptions",
     {kColorA4},
     "one-sided",
     {{"toner-save", Attr::kBoolean, "true"},
      {"color-matching", Attr::kKeyword, "vivid"},
      {"brightness", Attr::kInteger, "5"},
      {"contrast", Attr::kInteger, "-3"},
      {"red-adjustment", Attr::kInteger, "7"},
      {"improve-output", Attr::kKeyword, "less-paper-curl"},
      {"improve-gray", Attr::kBoolean, "true"},
      {"resolution-mode", Attr::kKeyword, "normal"},
      {"output-bin", Attr::kKeyword, "face-down"}},
     {{"ECONOMODE", "ON"},
      {"COLORMODE", "VIVID"},
      {"BRIGHTNESS", "5"},
      {"CONTRAST", "-3"},
      {"DENSITYRED", "7"},
      {"LESSPAPERCURL", "ON"},
      {"IMPROVEGRAY", "ON"},
      {"APTMODE", "OFF"},
      {"OUTBIN", "UPPER"}},
     "U",
     true,
     4960,
     7016},
    // print-quality picks the nearest settings (the model's own default is the fine
    // resolution), unless the job gives them.
    {"DraftSavesTonerAtNormalResolution",
     {kGrayA4},
     "one-sided",
     {{"print-quality", Attr::kEnum, "draft"}},
     {{"ECONOMODE", "ON"}, {"APTMODE", "OFF"}},
     "U",
     false,
     4960,
     7016},
    {"DraftWithTheJobsOwnSettings",
     {kGrayA4},
     "one-sided",
     {{"print-quality", Attr::kEnum, "draft"},
      {"toner-save", Attr::kBoolean, "false"},
      {"resolution-mode", Attr::kKeyword, "fine"}},
     {{"ECONOPRINT", "OFF"}, {"APTMODE", "ON"}},
     "U",
     false,
     4960,
     7016},
    {"HighPrintsFine",
     {kGrayA4},
     "one-sided",
     {{"print-quality", Attr::kEnum, "high"}},
     {{"ECONOPRINT", "OFF"}, {"APTMODE", "ON"}},
     "U",
     false,
     4960,
     7016},
    {"SecurePrintPin",
     {kGrayA4},
     "one-sided",
     {{"secure-print-pin", Attr::kText, "4711"}},
     {{"HOLD", "STORE"}, {"HOLDTYPE", "PRIVATE"}, {"HOLDKEY", "4711"}},
     "U",
     false,
     4960,
     7016},
};

TEST_P(AppOptionTest, PrintsAsAsked) {
    const OptionCase& c = GetParam();
    const std::string doc = tmp_ / "doc.pwg";
    WritePwgDocument(doc, c.pages, c.sides);
    PrinterApp::JobStatus status;
    const PrintedJob job = PrintAndRead(
        doc, "image/pwg-raster", [&](ipp_t* req) { AddAttrs(req, c.attrs); }, &status);
    ASSERT_EQ(job.pages.size(), c.turnedPages.size());
    EXPECT_EQ(status.impressions, static_cast<int>(c.pages.size()));
    for (size_t i = 0; i < job.pages.size(); ++i) {
        const PrintedPage& p = job.pages[i];
        SCOPED_TRACE("page " + std::to_string(i + 1));
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.color, c.color);
        const bool turned = c.turnedPages[i] == 'T';
        EXPECT_EQ(p.markTopLeft, !turned);
        EXPECT_EQ(p.markBottomRight, turned);
        // Gray pages print as a gray job, whose canvas pixels come back as the same level.
        if (!c.pages[i].color) {
            EXPECT_EQ(p.center, c.pages[i].level);
        }
    }
    for (const auto& [key, value] : c.pjl) {
        EXPECT_EQ(job.Pjl(key), value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, AppOptionTest, ::testing::ValuesIn(kOptionCases), CaseName);

// The PIN reaches the printer and nothing else: not the job's attributes, not the log.
TEST_F(AppPrintTest, PinStaysOutOfJobAttributesAndLog) {
    const std::string doc = tmp_ / "pin.pwg";
    WritePwgDocument(doc, {kGrayA4});
    const std::string pin = "8093";
    const size_t before = printer_->jobs().size();
    const int id = app_->PrintFile(kPrinter, doc, "image/pwg-raster", [&](ipp_t* req) {
        ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, "secure-print-pin", nullptr, pin.c_str());
    });
    ASSERT_GT(id, 0);
    // Straight after creation, while the job may still wait for the printer.
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app_->printerUri(kPrinter).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    IppPtr attrs = app_->Request(req, std::string("/ipp/print/") + kPrinter);
    ASSERT_TRUE(attrs);
    for (ipp_attribute_t* a = ippFirstAttribute(attrs.get()); a != nullptr;
         a = ippNextAttribute(attrs.get())) {
        char text[2048];
        ippAttributeString(a, text, sizeof text);
        EXPECT_EQ(std::string(text).find(pin), std::string::npos) << ippGetName(a);
    }
    EXPECT_EQ(app_->WaitForJobEnd(kPrinter, id, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    ASSERT_TRUE(printer_->WaitForJobs(before + 1, kJobTimeoutMs));
    EXPECT_EQ(ReadPrintedJob(printer_->jobs()[before]).Pjl("HOLDKEY"), pin);
    // As a number of its own: the log has other numbers, which may hold these digits.
    EXPECT_FALSE(std::regex_search(ReadFile(app_->logFile()),
                                   std::regex("(^|[^0-9])" + pin + "([^0-9]|$)")));
}

// A PIN that is not one text of 4 digits never reaches the print filter, which writes it into
// the PJL header as it stands: the request is refused before a job exists, with the reason, and
// nothing reaches the printer.
TEST_F(AppPrintTest, PinOfAnotherFormIsRefusedAtSubmission) {
    const std::string doc = tmp_ / "pin.pwg";
    WritePwgDocument(doc, {kGrayA4});
    struct Form {
        const char* name;
        std::function<void(ipp_t*)> add;
    };
    const auto text = [](ipp_tag_t group, const char* name, const char* value) {
        return [=](ipp_t* req) { ippAddString(req, group, IPP_TAG_TEXT, name, nullptr, value); };
    };
    const Form forms[] = {
        {"FiveDigits", text(IPP_TAG_JOB, "secure-print-pin", "12345")},
        {"ControlCharacters", text(IPP_TAG_JOB, "secure-print-pin", "12\n@PJL SET HOLD=OFF")},
        {"Empty", text(IPP_TAG_JOB, "secure-print-pin", "")},
        {"EmptyOperationPassword", text(IPP_TAG_OPERATION, "job-password", "")},
        {"ThreeDigitPassword", text(IPP_TAG_OPERATION, "job-password", "123")},
        {"Integer",
         [](ipp_t* req) {
             ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "secure-print-pin", 4711);
         }},
        {"TwoValues",
         [](ipp_t* req) {
             const char* values[] = {"4711", "0815"};
             ippAddStrings(req, IPP_TAG_JOB, IPP_TAG_TEXT, "secure-print-pin", 2, nullptr, values);
         }},
        // An empty secure-print-pin beside a good job-password must not leave the job unheld.
        {"EmptyBesideAGoodPassword",
         [](ipp_t* req) {
             ippAddOctetString(req, IPP_TAG_OPERATION, "job-password", "4711", 4);
             ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, "secure-print-pin", nullptr, "");
         }},
        {"TwoDifferentPins",
         [](ipp_t* req) {
             ippAddOctetString(req, IPP_TAG_OPERATION, "job-password", "4711", 4);
             ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, "secure-print-pin", nullptr, "0815");
         }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        const size_t before = printer_->jobs().size();
        std::string error;
        const int id = app_->PrintFile(kPrinter, doc, "image/pwg-raster", form.add, &error);
        EXPECT_EQ(id, 0);
        EXPECT_NE(error.find("client-error-attributes-or-values-not-supported"), std::string::npos)
            << error;
        EXPECT_NE(error.find("4 digits"), std::string::npos) << error;
        EXPECT_EQ(printer_->jobs().size(), before);
    }
}

// job-password in the operation group, where IPP puts it, holds the job like secure-print-pin.
TEST_F(AppPrintTest, OperationJobPasswordHoldsTheJob) {
    const std::string doc = tmp_ / "pin.pwg";
    WritePwgDocument(doc, {kGrayA4});
    const PrintedJob job = PrintAndRead(doc, "image/pwg-raster", [](ipp_t* req) {
        ippAddOctetString(req, IPP_TAG_OPERATION, "job-password", "2468", 4);
    });
    EXPECT_EQ(job.Pjl("HOLD"), "STORE");
    EXPECT_EQ(job.Pjl("HOLDKEY"), "2468");
}

// A PDF goes through the registered filter: every page, on the job's media.
TEST_F(AppPrintTest, PrintsPdf) {
    const std::string pdf = MakePdf(tmp_);
    if (pdf.empty()) {
        GTEST_SKIP() << kNoGs;
    }
    PrinterApp::JobStatus status;
    const PrintedJob job = PrintAndRead(
        pdf, "application/pdf",
        [](ipp_t* req) {
            ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr,
                         "monochrome");
        },
        &status);
    ASSERT_EQ(job.pages.size(), 2u);
    EXPECT_EQ(status.impressions, 2);
    EXPECT_EQ(job.Pjl("PAPER"), "A4");
    const int levels[] = {128, 64};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(job.pages[i].width, 4960u);
        EXPECT_EQ(job.pages[i].height, 7016u);
        EXPECT_FALSE(job.pages[i].color);
        EXPECT_NEAR(job.pages[i].center, levels[i], 3);
        EXPECT_TRUE(job.pages[i].markTopLeft);
    }
}

// A photo taken upright but stored landscape, with EXIF orientation 6 (shown a quarter
// clockwise), prints upright: its stored bottom-left corner, a black square, lands at the top
// left of the sheet. Printed as stored, the fitted landscape image would turn left and the
// square would land at the bottom right.
TEST_F(AppPrintTest, JpegPrintsAsItsExifOrientationShowsIt) {
    if (access("/usr/bin/gs", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/gs is not installed (scripts/install-deps installs it); it makes "
                        "the test's JPEG";
    }
    // 1402 x 992 pixels at 200 dpi, light gray, the square 200 pixels on a side.
    const std::string stored = tmp_ / "stored.jpg";
    const RunResult gs =
        vltest::Run("/usr/bin/gs", {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=jpeggray",
                                    "-r200", "-g1402x992", "-o", stored, "-c",
                                    "72 200 div dup scale 0.8 setgray 0 0 1402 992 rectfill "
                                    "0 setgray 0 0 200 200 rectfill showpage"});
    ASSERT_EQ(gs.status, 0) << gs.err;
    const std::string jpeg = ReadFile(stored);
    ASSERT_GT(jpeg.size(), 2u);
    // APP1: "Exif", a big-endian TIFF header and one IFD entry, Orientation (SHORT) = 6.
    const std::string exif(
        "Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
    const std::string app1 =
        std::string("\xFF\xE1\0", 3) + static_cast<char>(exif.size() + 2) + exif;
    const std::string photo = tmp_ / "photo.jpg";
    WriteFile(photo, jpeg.substr(0, 2) + app1 + jpeg.substr(2));

    const PrintedJob job = PrintAndRead(photo, "image/jpeg", nullptr);
    ASSERT_EQ(job.pages.size(), 1u);
    const PrintedPage& page = job.pages[0];
    EXPECT_EQ(page.width, 4960u);
    EXPECT_EQ(page.height, 7016u);
    EXPECT_NEAR(page.center, 204, 6);  // the photo fills the page
    EXPECT_TRUE(page.markTopLeft);
    EXPECT_FALSE(page.markBottomRight);
}

// Cancel-Job while the printer job is being sent: the printer still gets a complete job with
// its trailer, and the job leaves nothing in the spool or temporary directories.
TEST_F(AppPrintTest, CancelEndsThePrinterJobCleanly) {
    // A spooled job: the framework answers Print-Job of raster data only once it is printed.
    const std::string pdf = MakePdf(tmp_, 15);
    if (pdf.empty()) {
        GTEST_SKIP() << kNoGs;
    }
    const size_t before = printer_->jobs().size();
    const int id = app_->PrintFile(kPrinter, pdf, "application/pdf");
    ASSERT_GT(id, 0);
    // Cancelled in the middle: the second page is under way.
    PrinterApp::JobStatus running;
    for (int i = 0; i < 24000 && running.impressions < 2 && running.state < IPP_JSTATE_CANCELED;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        running = app_->Status(kPrinter, id);
    }
    ASSERT_EQ(running.state, IPP_JSTATE_PROCESSING);
    ASSERT_TRUE(app_->Cancel(kPrinter, id));
    const PrinterApp::JobStatus s = app_->WaitForJobEnd(kPrinter, id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_CANCELED);
    ASSERT_TRUE(printer_->WaitForJobs(before + 1, kJobTimeoutMs));
    const std::string data = printer_->jobs()[before];
    // The print filter ends a cancelled job as it does under CUPS: what was sent, filler, the
    // trailer (see the filter's cancel tests); the envelope is whole.
    const vljob::PjlSplit split = vljob::SplitPjl(data);  // throws without header or trailer
    EXPECT_EQ(vljob::ParsePjlHeader(split.header).jobName, "apptest");
    EXPECT_TRUE(data.ends_with("\x1b%-12345X\n"));
    EXPECT_TRUE(ListDir(app_->tmpDir()).empty());
    // Spool files are named after the printer and job ids.
    std::string jobPart = "-";
    jobPart.append(std::to_string(id)).append("-");
    for (const std::string& f : ListDir(app_->stateDir() + "/spool")) {
        EXPECT_EQ(f.find(jobPart), std::string::npos) << f;
    }
}

// printer-state and printer-state-reasons of a printer, as "stopped offline,paused".
std::string PrinterStateText(const PrinterApp& app, const std::string& printer) {
    IppPtr attrs = app.PrinterAttributes(printer);
    const int state =
        ippGetInteger(ippFindAttribute(attrs.get(), "printer-state", IPP_TAG_ENUM), 0);
    char reasons[256] = "";
    ippAttributeString(ippFindAttribute(attrs.get(), "printer-state-reasons", IPP_TAG_KEYWORD),
                       reasons, sizeof reasons);
    return std::string(ippEnumString("printer-state", state)) + " " + reasons;
}

// Polls until the printer's state text says offline, or no longer does (for ten seconds at
// most); returns the last text.
std::string WaitForOffline(const PrinterApp& app, const std::string& printer, bool offline) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = PrinterStateText(app, printer);
        if ((text.find("offline") != std::string::npos) == offline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
}

// A printer that cannot be reached holds a spooled job: the printer says it is offline, the
// job says what to do, and the job prints once the printer answers.
TEST_F(AppPrintTest, UnreachablePrinterHoldsTheJob) {
    const std::string pdf = MakePdf(tmp_);
    if (pdf.empty()) {
        GTEST_SKIP() << kNoGs;
    }
    const int port = FreeLoopbackPort();
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("offline", "socket://127.0.0.1:" + std::to_string(port), error))
        << error;
    const int id = app_->PrintFile("offline", pdf, "application/pdf");
    ASSERT_GT(id, 0);
    // Printing, with the reason and a message that say what holds the job, no "stopped".
    EXPECT_EQ(WaitForOffline(*app_, "offline", true).rfind("processing offline", 0), 0u);
    IppPtr attrs = app_->PrinterAttributes("offline");
    EXPECT_STREQ(ippGetString(ippFindAttribute(attrs.get(), "printer-state-message", IPP_TAG_TEXT),
                              0, nullptr),
                 "The printer does not answer. Check that it is on and connected: the waiting job "
                 "prints when it does.");
    const RunResult status = app_->Command(
        {"status", "-u", "ipp://127.0.0.1:" + std::to_string(app_->port()) + "/ipp/system"});
    EXPECT_NE(status.out.find("offline: printing (the printer does not answer; its waiting job "
                              "prints when it does)."),
              std::string::npos)
        << status.out;
    const PrinterApp::JobStatus held = app_->Status("offline", id);
    EXPECT_EQ(held.state, IPP_JSTATE_PROCESSING);  // not lost
    EXPECT_EQ(held.message,
              "Waiting for the printer. Check that it is on and connected: the job prints when "
              "it answers.");
    SocketPrinter late(port);
    EXPECT_EQ(app_->WaitForJobEnd("offline", id, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    ASSERT_TRUE(late.WaitForJobs(1, kJobTimeoutMs));
    EXPECT_EQ(ReadPrintedJob(late.jobs()[0]).pages.size(), 2u);
    EXPECT_EQ(WaitForOffline(*app_, "offline", false), "idle none");
}

// Raster jobs are printed as they arrive, not spooled: with the printer unreachable their
// sender waits, the printer says it is offline, and the job prints once the printer answers.
TEST_F(AppPrintTest, UnreachablePrinterHoldsARasterSender) {
    const int port = FreeLoopbackPort();
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("sender", "socket://127.0.0.1:" + std::to_string(port), error))
        << error;
    const std::string doc = tmp_ / "doc.pwg";
    WritePwgDocument(doc, {kGrayA4});
    int id = 0;
    std::thread sender([&] { id = app_->PrintFile("sender", doc, "image/pwg-raster"); });
    EXPECT_EQ(WaitForOffline(*app_, "sender", true).rfind("processing offline", 0), 0u);
    SocketPrinter late(port);
    sender.join();
    ASSERT_GT(id, 0);
    EXPECT_EQ(app_->WaitForJobEnd("sender", id, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    ASSERT_TRUE(late.WaitForJobs(1, kJobTimeoutMs));
    EXPECT_EQ(ReadPrintedJob(late.jobs()[0]).pages.size(), 1u);
}

// When the print filter cannot run, the job ends with a message saying what to do.
TEST(AppFailure, MissingFilterAbortsWithAdvice) {
    SocketPrinter printer;
    PrinterApp app(std::map<std::string, std::optional<std::string>>{
        {"VELLMAR_FILTER", "/nonexistent/rastertovellmar"}});
    ASSERT_TRUE(app.running()) << app.startError();
    std::string error;
    ASSERT_TRUE(app.AddPrinter("p", printer.uri(), error)) << error;
    TempDir tmp;
    WritePwgDocument(tmp / "doc.pwg", {kGrayA4});
    const int id = app.PrintFile("p", tmp / "doc.pwg", "image/pwg-raster");
    ASSERT_GT(id, 0);
    const PrinterApp::JobStatus s = app.WaitForJobEnd("p", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_ABORTED);
    EXPECT_NE(s.message.find("cannot be run"), std::string::npos) << s.message;
    EXPECT_NE(s.message.find("VELLMAR_FILTER"), std::string::npos) << s.message;
    EXPECT_TRUE(ListDir(app.tmpDir()).empty());
}

// The state directory holds jobs and settings: only its owner may enter it.
TEST_F(AppPrintTest, StateDirectoryIsPrivate) {
    struct stat st {};
    ASSERT_EQ(stat(app_->stateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((app_->stateDir() + "/spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The command line's delete and default find a printer added while the server runs (the
// framework reports printer-id 0 for it until its next start).
TEST_F(AppPrintTest, DeleteAndDefaultFindAPrinterAddedWhileRunning) {
    SocketPrinter spare;
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("spare", spare.uri(), error)) << error;
    const std::string before = app_->LocalCommand({"default"}).out;
    const RunResult made = app_->LocalCommand({"default", "-d", "spare"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(app_->LocalCommand({"default"}).out, "spare\n");
    if (!before.empty()) {
        app_->LocalCommand({"default", "-d", before.substr(0, before.find('\n'))});
    }
    const RunResult deleted = app_->LocalCommand({"delete", "-d", "spare"});
    EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    const std::string printers = app_->LocalCommand({"printers"}).out;
    EXPECT_EQ(printers.find("spare"), std::string::npos) << printers;
}

// A setting outside its range reaches the printer on no path: a job's value prints the default
// with a warning in the job's message, a printing default is refused and nothing is stored.
TEST_F(AppPrintTest, SettingsOutsideTheirRangeNeverReachThePrinter) {
    const std::string doc = tmp_ / "range.pwg";
    WritePwgDocument(doc, {kGrayA4});
    PrinterApp::JobStatus status;
    const PrintedJob job = PrintAndRead(
        doc, "image/pwg-raster",
        [](ipp_t* req) {
            ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "brightness", 999);
            ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "contrast", -999);
        },
        &status);
    // The defaults (0), which the print filter leaves out of the header.
    for (const char* key : {"BRIGHTNESS", "CONTRAST"}) {
        EXPECT_TRUE(job.Pjl(key).empty() || job.Pjl(key) == "0") << key << "=" << job.Pjl(key);
    }
    EXPECT_NE(status.message.find("brightness=999 is not a value of this printer"),
              std::string::npos)
        << status.message;

    ipp_t* req = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app_->printerUri(kPrinter).c_str());
    ippAddInteger(req, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "brightness-default", 999);
    IppPtr resp = app_->Request(req, std::string("/ipp/print/") + kPrinter);
    ASSERT_TRUE(resp);
    EXPECT_EQ(ippGetStatusCode(resp.get()), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
    IppPtr attrs = app_->PrinterAttributes(kPrinter);
    EXPECT_EQ(
        ippGetInteger(ippFindAttribute(attrs.get(), "brightness-default", IPP_TAG_INTEGER), 0), 0);
}

// A raster page of another size than the job's paper is placed as the CUPS filter places it,
// and the job's message says so: a Letter raster on the A4 the job names, an A3 raster (a size
// the printer lacks) on the default A4.
TEST_F(AppPrintTest, RasterOfAnotherSizeIsPlacedOnTheJobsPaperAndSaidSo) {
    struct Case {
        const char* media;  // the raster's size
        const char* asked;  // the job's media attribute, or null
        const char* said;
    };
    const Case cases[] = {
        {"na_letter_8.5x11in", "iso_a4_210x297mm", "Page 1 is 612x792 points"},
        {"iso_a3_297x420mm", nullptr, "Page 1 is 841x1190 points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const std::string doc = tmp_ / "sized.pwg";
        WritePwgDocument(doc, {TestPage{false, 128, c.media}});
        PrinterApp::JobStatus status;
        const PrintedJob job = PrintAndRead(
            doc, "image/pwg-raster",
            [&](ipp_t* req) {
                if (c.asked != nullptr) {
                    ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, c.asked);
                }
            },
            &status);
        ASSERT_EQ(job.pages.size(), 1u);
        EXPECT_EQ(job.pages[0].width, 4960u);
        EXPECT_EQ(job.pages[0].height, 7016u);
        EXPECT_EQ(job.Pjl("PAPER"), "A4");
        EXPECT_NE(status.message.find(c.said), std::string::npos) << status.message;
        EXPECT_NE(status.message.find("printed on the job's A4 paper"), std::string::npos)
            << status.message;
    }
}

}  // namespace
}  // namespace vltest
