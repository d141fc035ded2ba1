// The printer application against independent IPP clients: CUPS's ipptool with its own
// conformance tests, and a private cupsd printing to a driverless queue.
#include <cups/ppd.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "appharness.h"
#include "cupsd.h"
#include "options.h"

// The PPD is read the way the CUPS filter reads it, through libcups's PPD functions.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIpptool = "/usr/bin/ipptool";
constexpr const char* kIpptoolTests = "/usr/share/cups/ipptool";
constexpr const char* kGs = "/usr/bin/gs";
constexpr int kJobTimeoutMs = 240000;

std::string Missing(std::initializer_list<const char*> programs) {
    for (const char* p : programs) {
        if (access(p, X_OK) != 0) {
            return std::string(p) + " is not installed (scripts/install-deps installs it)";
        }
    }
    return {};
}

// A two-page PDF: mid gray, then dark gray, each with a black square at the top left.
std::string MakePdf(const TempDir& tmp, const std::string& paper) {
    const std::string ps = tmp / "doc.ps";
    const std::string pdf = tmp / "doc.pdf";
    WriteFile(ps,
              "%!PS\n0.5 setgray clippath fill 0 setgray 24 clippath pathbbox exch pop 72 sub "
              "exch pop 48 48 rectfill showpage\n"
              "0.25 setgray clippath fill 0 setgray 24 clippath pathbbox exch pop 72 sub "
              "exch pop 48 48 rectfill showpage\n");
    const RunResult r = Run(kGs, {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                  "-sPAPERSIZE=" + paper, "-dFIXEDMEDIA", "-o", pdf, ps});
    return r.status == 0 ? pdf : std::string();
}

class AppIppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string m = Missing({kIpptool, kGs}); !m.empty()) {
            GTEST_SKIP() << m;
        }
        ASSERT_TRUE(app_.running()) << app_.startError();
        std::string error;
        ASSERT_TRUE(app_.AddPrinter("p", printer_.uri(), error)) << error;
    }
    SocketPrinter printer_;
    PrinterApp app_;
    TempDir tmp_;
};

// CUPS's IPP/2.0 conformance test file, unchanged, against the application's printer.
TEST_F(AppIppTest, PassesIpp20Conformance) {
    const std::string pdf = MakePdf(tmp_, "a4");
    ASSERT_FALSE(pdf.empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // printer-up-time must be > 0
    const RunResult r = vltest::Run(kIpptool, {"-t", "-f", pdf, app_.printerUri("p"),
                                               std::string(kIpptoolTests) + "/ipp-2.0.test"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << app_.Diagnostics();
    EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos) << r.out;
}

// The values an attribute of the printer holds, as IPP text ("true", "vivid", "-20-20").
std::set<std::string> Values(ipp_t* attrs, const std::string& name) {
    std::set<std::string> out;
    ipp_attribute_t* a = ippFindAttribute(attrs, name.c_str(), IPP_TAG_ZERO);
    for (int i = 0; a != nullptr && i < ippGetCount(a); ++i) {
        switch (ippGetValueTag(a)) {
            case IPP_TAG_BOOLEAN:
                out.insert(ippGetBoolean(a, i) ? "true" : "false");
                break;
            case IPP_TAG_INTEGER:
                out.insert(std::to_string(ippGetInteger(a, i)));
                break;
            case IPP_TAG_RANGE: {
                int upper = 0;
                const int lower = ippGetRange(a, i, &upper);
                for (int v = lower; v <= upper; ++v) {
                    out.insert(std::to_string(v));
                }
                break;
            }
            default:
                out.insert(ippGetString(a, i, nullptr));
        }
    }
    return out;
}

// CUPS's conformance files, unchanged, in a directory of their own beside the documents their
// print tests send (ipptool stops a file at the first document it cannot read, and CUPS ships
// none): the sample documents are made here, PDF, PostScript and JPEG by Ghostscript, PWG raster
// by libcups. The raster samples come at every resolution and type; those the printer offers
// are real pages, the others empty files for tests that skip as the printer's attributes say.
std::string ConformanceDirectory(const TempDir& tmp, const std::set<std::string>& offered) {
    const std::string dir = tmp / "ipptool";
    MakeDirs(dir);
    std::set<std::string> documents;
    for (const char* name : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"}) {
        const std::string text = ReadFile(std::string(kIpptoolTests) + "/" + name);
        WriteFile(dir + "/" + name, text);
        size_t at = 0;
        while ((at = text.find("\tFILE ", at)) != std::string::npos) {
            at += 6;
            const std::string file = text.substr(at, text.find('\n', at) - at);
            if (file[0] != '$') {
                documents.insert(file);
            }
        }
    }
    const std::string ps = tmp / "sample.ps";
    for (const std::string& file : documents) {
        const std::string path = dir + "/" + file;
        MakeDirs(fs::path(path).parent_path());
        const std::string paper = file.find("letter") != std::string::npos ? "letter" : "a4";
        const std::string ext = fs::path(file).extension();
        if (ext == ".pwg") {
            // pwg-raster-samples-600dpi/srgb-8/onepage-a4-srgb-8-600dpi.pwg
            const std::string kind = fs::path(file).parent_path().filename();
            const std::string dpi = fs::path(file).parent_path().parent_path().filename();
            const std::string resolution = dpi.substr(dpi.rfind('-') + 1);
            std::string type = kind;
            type[type.find('-')] = '_';
            if (offered.count(resolution) == 0 || offered.count(type) == 0) {
                WriteFile(path, "");
                continue;
            }
            // libcups writes 600 dpi sgray_8 and srgb_8 pages only
            EXPECT_EQ(resolution, "600dpi") << file;
            TestPage page;
            page.color = type == "srgb_8";
            page.media = file.find("4x6") != std::string::npos ? "na_index-4x6_4x6in"
                         : paper == "letter"                   ? "na_letter_8.5x11in"
                                                               : "iso_a4_210x297mm";
            WritePwgDocument(path, {page});
            continue;
        }
        WriteFile(ps,
                  "%!PS\n0.5 setgray clippath fill 0 setgray 24 clippath pathbbox exch pop 72 "
                  "sub exch pop 48 48 rectfill showpage\n");
        const std::string device = ext == ".pdf" ? "pdfwrite" : ext == ".ps" ? "ps2write" : "jpeg";
        const RunResult r =
            Run(kGs, {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=" + device, "-r30",
                      "-sPAPERSIZE=" + paper, "-dFIXEDMEDIA", "-o", path, ps});
        EXPECT_EQ(r.status, 0) << file << r.err;
    }
    return dir;
}

// One check of ipptool's that fails for what the printer cannot do.
struct Excepted {
    const char* test;    // the test's name
    const char* detail;  // ipptool's line for the check
    const char* reason;
};
constexpr Excepted kCannotDo[] = {
    {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
     "EXPECTED: overrides-supported",
     "PAPPL 1.3.1 has no page overrides (the overrides job attribute), so none are offered"},
    {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes", "EXPECTED: printer-supply",
     "supply levels come from the printer's SNMP agent once a job reached it "
     "(AppSupplies.ComeFromThePrintersMibOverSnmp); the test's printer has none"},
    {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
     "EXPECTED: printer-supply-description", "as printer-supply"},
};

// CUPS's IPP Everywhere test file, unchanged, with the IPP/2.0 and IPP/1.1 files it includes:
// every check passes but those for what the printer cannot do, named above with the reason (each
// still fails, so the table stays true); every print test the printer's attributes allow runs
// and passes, the others skip.
TEST_F(AppIppTest, PassesIppEverywhereButForWhatThePrinterCannotDo) {
    IppPtr attrs = app_.PrinterAttributes("p");
    ASSERT_TRUE(attrs);
    std::set<std::string> offered = Values(attrs.get(), "pwg-raster-document-type-supported");
    ipp_attribute_t* resolutions = ippFindAttribute(
        attrs.get(), "pwg-raster-document-resolution-supported", IPP_TAG_RESOLUTION);
    for (int i = 0; i < ippGetCount(resolutions); ++i) {
        int y = 0;
        ipp_res_t units;
        const int x = ippGetResolution(resolutions, i, &y, &units);
        EXPECT_EQ(x, y);
        offered.insert(std::to_string(x) + "dpi");
    }
    const std::string dir = ConformanceDirectory(tmp_, offered);
    const std::string pdf = dir + "/document-a4.pdf";
    std::this_thread::sleep_for(std::chrono::seconds(1));  // printer-up-time must be > 0
    const RunResult r = vltest::Run(
        kIpptool, {"-t", "-I", "-f", pdf, app_.printerUri("p"), dir + "/ipp-everywhere.test"});
    EXPECT_EQ(r.err, "");
    std::set<std::string> seen;
    std::string test;
    std::string result;
    bool printedOffered = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0 && line[4] != ' ' && line.back() == ']') {
            const size_t open = line.rfind('[');
            test = line.substr(4, line.find_last_not_of(' ', open - 1) - 3);
            result = line.substr(open + 1, line.size() - open - 2);
            // Print tests of PWG raster samples run exactly where the printer offers their kind.
            const size_t at = test.find(" @ ");
            if (at != std::string::npos && test.rfind("Print ", 0) == 0) {
                const std::string dpi = test.substr(at + 3, test.find(',', at) - at - 3);
                std::string type = test.substr(test.find(", ", at) + 2);
                type = type.substr(0, type.find(','));
                type[type.find('-')] = '_';
                const bool runs = offered.count(dpi) != 0 && offered.count(type) != 0;
                EXPECT_EQ(result, runs ? "PASS" : "SKIP") << line;
                printedOffered = printedOffered || (runs && result == "PASS");
            }
            if (result == "FAIL") {
                EXPECT_TRUE(std::any_of(std::begin(kCannotDo), std::end(kCannotDo),
                                        [&](const Excepted& e) { return test == e.test; }))
                    << line;
            }
            continue;
        }
        if (result != "FAIL" || line.rfind("        ", 0) != 0) {
            continue;
        }
        const std::string detail = line.substr(8);
        if (detail.rfind("RECEIVED:", 0) == 0 || detail.rfind("status-code =", 0) == 0) {
            continue;
        }
        bool excepted = false;
        for (const Excepted& e : kCannotDo) {
            if (test == e.test && detail == e.detail) {
                excepted = true;
                seen.insert(std::string(e.test) + "|" + e.detail);
            }
        }
        EXPECT_TRUE(excepted) << test << ": " << detail;
    }
    for (const Excepted& e : kCannotDo) {
        EXPECT_EQ(seen.count(std::string(e.test) + "|" + e.detail), 1u)
            << e.detail << " passes now: " << e.reason << " no longer holds";
    }
    EXPECT_TRUE(printedOffered) << r.out;
    if (HasFailure()) {
        std::cerr << r.out << r.err << app_.Diagnostics();
    }
}

// The printer's IPP attributes and the PPD are made from one option table: every option of the
// PPD offers, through the table's IPP column, exactly the values the printer lists, with the
// same default; the printer adds only what IPP has no PPD choice for.
TEST_F(AppIppTest, OffersWhatThePpdOffers) {
    IppPtr attrs = app_.PrinterAttributes("p");
    ASSERT_NE(attrs, nullptr);
    ppd_file_t* ppd = ppdOpenFile((std::string(VL_BIN_DIR) + "/../ppd/VLC3500.ppd").c_str());
    ASSERT_NE(ppd, nullptr);
    int checked = 0;
    for (const vldriver::OptionDef& o : vldriver::Options()) {
        ppd_option_t* option = ppdFindOption(ppd, std::string(o.ppd).c_str());
        if (option == nullptr || o.role == vldriver::IppRole::kNone || o.ppd == "PageSize") {
            continue;
        }
        SCOPED_TRACE(std::string(o.ppd));
        std::set<std::string> fromPpd;
        for (int i = 0; i < option->num_choices; ++i) {
            if (auto v = vldriver::IppValueOfChoice(o, option->choices[i].choice)) {
                fromPpd.insert(*v);
            }
        }
        const std::string name(o.ipp);
        std::set<std::string> offered = Values(attrs.get(), name + "-supported");
        if (o.IsBoolean() && offered == std::set<std::string>{"true"}) {
            offered.insert("false");  // a boolean's "supported" means both values
        }
        if (name == "output-bin" || name == "print-color-mode") {
            EXPECT_TRUE(
                std::includes(offered.begin(), offered.end(), fromPpd.begin(), fromPpd.end()));
        } else {
            EXPECT_EQ(offered, fromPpd);
        }
        if (o.role == vldriver::IppRole::kVendor) {
            EXPECT_EQ(Values(attrs.get(), name + "-default"),
                      std::set<std::string>{*vldriver::IppValueOfChoice(o, option->defchoice)});
        }
        ++checked;
    }
    ppdClose(ppd);
    EXPECT_GE(checked, 15);
}

// A PDF turned into PWG raster by cups-filters, sent with ipptool's own print-job test.
TEST_F(AppIppTest, PrintsPwgRasterFromCupsFilters) {
    if (std::string m = Missing({"/usr/sbin/cupsfilter"}); !m.empty()) {
        GTEST_SKIP() << m;
    }
    const std::string pdf = MakePdf(tmp_, "letter");
    ASSERT_FALSE(pdf.empty());
    const std::string pwg = tmp_ / "doc.pwg";
    RunOptions opt;
    opt.stdoutFile = pwg;
    const RunResult made = vltest::Run("/usr/sbin/cupsfilter",
                                       {"-m", "image/pwg-raster", "-o", "media=Letter", pdf}, opt);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(ReadFile(pwg).substr(0, 4), "RaS2");
    const RunResult r = vltest::Run(
        kIpptool, {"-t", "-f", pwg, "-d", "filetype=image/pwg-raster", app_.printerUri("p"),
                   std::string(kIpptoolTests) + "/print-job.test"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(printer_.WaitForJobs(1, kJobTimeoutMs));
    const PrintedJob job = ReadPrintedJob(printer_.jobs()[0]);
    ASSERT_EQ(job.pages.size(), 2u);
    EXPECT_EQ(job.Pjl("PAPER"), "LETTER");
    const int levels[] = {128, 64};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(job.pages[i].width, 5100u);
        EXPECT_EQ(job.pages[i].height, 6600u);
        EXPECT_NEAR(job.pages[i].center, levels[i], 6);
        EXPECT_TRUE(job.pages[i].markTopLeft);
    }
}

// A driverless queue made by lpadmin -m everywhere from the application's IPP attributes
// prints a PDF through the application to the printer. CUPS 2.4 sends a driverless printer only
// the standard job attributes, so the model's own settings come from the printer's defaults,
// here set through IPP as an administrator would, and from print-quality.
TEST_F(AppIppTest, PrintsFromACupsDriverlessQueue) {
    if (std::string m = Missing({"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp"});
        !m.empty()) {
        GTEST_SKIP() << m;
    }
    const std::string pdf = MakePdf(tmp_, "a4");
    ASSERT_FALSE(pdf.empty());
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_read |
                                     fs::perms::others_exec | fs::perms::group_read |
                                     fs::perms::group_exec);
    fs::permissions(pdf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    PrivateCupsd cups;
    ASSERT_TRUE(cups.Start()) << ReadFile(cups.errorLog());
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(app_.port()) + "/ipp/print/p";
    const RunResult add =
        cups.Client("/usr/sbin/lpadmin", {"-p", "driverless", "-E", "-v", uri, "-m", "everywhere"});
    ASSERT_EQ(add.status, 0) << add.out << add.err << ReadFile(cups.errorLog());
    ipp_t* set = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    ippAddString(set, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app_.printerUri("p").c_str());
    ippAddString(set, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "admin");
    ippAddBoolean(set, IPP_TAG_PRINTER, "toner-save-default", 1);
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "color-matching-default", nullptr, "vivid");
    const IppPtr setResponse = app_.Request(set, "/ipp/print/p");
    ASSERT_TRUE(setResponse);
    ASSERT_EQ(ippGetStatusCode(setResponse.get()), IPP_STATUS_OK) << cupsLastErrorString();
    const RunResult lp =
        cups.Client("/usr/bin/lp", {"-d", "driverless", "-o", "sides=two-sided-long-edge", "-o",
                                    "print-color-mode=monochrome", "-o", "print-quality=3", pdf});
    ASSERT_EQ(lp.status, 0) << lp.out << lp.err;
    ASSERT_TRUE(printer_.WaitForJobs(1, kJobTimeoutMs)) << ReadFile(cups.errorLog());
    const PrintedJob job = ReadPrintedJob(printer_.jobs()[0]);
    ASSERT_EQ(job.pages.size(), 2u);
    EXPECT_EQ(job.Pjl("PAPER"), "A4");
    EXPECT_EQ(job.Pjl("DUPLEX"), "ON");
    EXPECT_EQ(job.Pjl("RENDERMODE"), "GRAYSCALE");
    EXPECT_EQ(job.Pjl("ECONOMODE"), "ON");
    EXPECT_EQ(job.Pjl("COLORMODE"), "VIVID");
    EXPECT_EQ(job.Pjl("APTMODE"), "OFF") << "print-quality draft: the normal resolution";
    EXPECT_NEAR(job.pages[0].center, 128, 6);
    EXPECT_TRUE(job.pages[0].markTopLeft);
    EXPECT_NEAR(job.pages[1].center, 64, 6);
    EXPECT_TRUE(job.pages[1].markBottomRight) << "the long-edge back side is turned";
}

// The application as installed: administration asks for an account of the admin group, printing
// does not; the local socket is for administrators; a printer prints to a printer only.
class AppAdministration : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        app_ = new PrinterApp({}, {});  // the server's defaults
        printer_ = new SocketPrinter();
    }
    static void TearDownTestSuite() {
        delete app_;
        delete printer_;
    }
    void SetUp() override { ASSERT_TRUE(app_->running()) << app_->startError(); }

    // An HTTP GET of path on the server: its status code.
    static int Get(const std::string& path) {
        http_t* http = httpConnect2("127.0.0.1", app_->port(), nullptr, AF_INET,
                                    HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        if (http == nullptr) {
            return 0;
        }
        httpClearFields(http);
        httpSetField(http, HTTP_FIELD_HOST, "localhost");
        httpGet(http, path.c_str());
        http_status_t status;
        while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
        }
        httpFlush(http);
        httpClose(http);
        return status;
    }

    static PrinterApp* app_;
    static SocketPrinter* printer_;
};

PrinterApp* AppAdministration::app_ = nullptr;
SocketPrinter* AppAdministration::printer_ = nullptr;

TEST_F(AppAdministration, AsksForAnAccountToAdministerButNotToPrint) {
    // Through the local socket, as its administrator.
    const RunResult added =
        app_->LocalCommand({"add", "-d", "desk", "-m", "vellmar_VLC3500", "-v", printer_->uri()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << app_->Diagnostics();
    // From the network side, even the local host: the web's administration and IPP's.
    EXPECT_EQ(Get("/addprinter"), HTTP_STATUS_UNAUTHORIZED);
    std::string error;
    EXPECT_FALSE(app_->AddPrinter("other", printer_->uri(), error));
    // Printing needs no account.
    TempDir tmp;
    WritePwgDocument(tmp / "doc.pwg", {TestPage{}});
    const int id = app_->PrintFile("desk", tmp / "doc.pwg", "image/pwg-raster", {}, &error);
    ASSERT_GT(id, 0) << error;
    EXPECT_EQ(app_->WaitForJobEnd("desk", id, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
}

TEST_F(AppAdministration, LocalSocketIsForAdministrators) {
    struct stat st {};
    ASSERT_EQ(stat(app_->SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
}

// Files, directories and other non-printers are refused on every path that makes a printer.
TEST_F(AppAdministration, DeviceOtherThanAPrinterIsRefused) {
    TempDir tmp;
    const std::string target = tmp / "written-as-root";
    WriteFile(target, "");
    for (const std::string& uri : {"file://" + target, "file://" + tmp.path(),
                                   std::string("cups-pdf:/"), std::string("x")}) {
        const RunResult r =
            app_->LocalCommand({"add", "-d", "evil", "-m", "vellmar_VLC3500", "-v", uri});
        EXPECT_NE(r.status, 0) << uri;
    }
    EXPECT_EQ(ReadFile(target), "");
    EXPECT_EQ(app_->LocalCommand({"jobs", "-d", "evil"}).out, "");
}

TEST_F(AppAdministration, IdentifyShowsTheMessageOnThePrinter) {
    SocketPrinter printer;
    ASSERT_EQ(
        app_->LocalCommand({"add", "-d", "lamp", "-m", "vellmar_VLC3500", "-v", printer.uri()})
            .status,
        0);
    ipp_t* req = ippNewRequest(IPP_OP_IDENTIFY_PRINTER);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app_->printerUri("lamp").c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_TEXT, "message", nullptr, "Toner at desk 3");
    IppPtr resp = app_->Request(req, "/ipp/print/lamp");
    ASSERT_TRUE(resp);
    EXPECT_EQ(ippGetStatusCode(resp.get()), IPP_STATUS_OK);
    ASSERT_TRUE(printer.WaitForJobs(1, kJobTimeoutMs));
    EXPECT_EQ(printer.jobs()[0],
              "\x1b%-12345X@PJL RDYMSG DISPLAY=\"Toner at desk 3\"\r\n\x1b%-12345X");
}

// Without avahi-daemon (as on a minimal Debian) the device list and the web page's Add Printer
// page work without DNS-SD, and say so, instead of aborting.
TEST_F(AppIppTest, DevicesAndAddPrinterWorkWithoutDnssd) {
    if (access("/run/avahi-daemon/socket", F_OK) == 0) {
        GTEST_SKIP() << "avahi-daemon runs on this machine";
    }
    const RunResult devices = app_.Command({"devices"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_NE(devices.err.find("DNS-SD is not available"), std::string::npos) << devices.err;
    http_t* http = httpConnect2("127.0.0.1", app_.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER,
                                1, 30000, nullptr);
    ASSERT_NE(http, nullptr);
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_HOST, "localhost");
    httpGet(http, "/addprinter");
    http_status_t status;
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    httpFlush(http);
    httpClose(http);
    EXPECT_EQ(status, HTTP_STATUS_OK);
    EXPECT_TRUE(app_.PrinterAttributes("p")) << app_.Diagnostics();
}

// Served beyond the local host (the setting for phones), the printer still passes CUPS's IPP/2.0
// conformance test.
TEST(AppNetwork, PassesIpp20ConformanceWhenListeningOnTheHostName) {
    if (access(kIpptool, X_OK) != 0) {
        GTEST_SKIP() << kIpptool << " is not installed (scripts/install-deps installs it)";
    }
    char host[256] = "";
    gethostname(host, sizeof host);
    SocketPrinter printer;
    PrinterApp app({}, {std::string("listen-hostname=") + host});
    ASSERT_TRUE(app.running()) << app.startError();
    ASSERT_EQ(
        app.LocalCommand({"add", "-d", "p", "-m", "vellmar_VLC3500", "-v", printer.uri()}).status,
        0);
    TempDir tmp;
    const std::string pdf = MakePdf(tmp, "a4");
    ASSERT_FALSE(pdf.empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // printer-up-time must be > 0
    const RunResult r = vltest::Run(kIpptool, {"-t", "-f", pdf, app.printerUri("p"),
                                               std::string(kIpptoolTests) + "/ipp-2.0.test"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << app.Diagnostics();
    EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos) << r.out;
}

// The printer's supply levels come from its Printer MIB over SNMP. Debian's snmpd plays the
// printer's agent, serving a colour laser printer's supplies with the values a printer keeps
// (level and capacity in the printer's units, a waste box filling up), beside the socket
// printer on one address. An agent answers on port 161, so the test, the application and the
// agent share a network of their own.
class PrivateNetwork {
  public:
    PrivateNetwork() {
        host_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (host_ < 0 || unshare(CLONE_NEWNET) != 0) {
            const std::string why = std::strerror(errno);
            error_ = "this machine gives the test no network namespace of its own: " + why;
            return;
        }
        entered_ = true;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
            (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
            error_ = std::string("cannot bring up its loopback: ") + std::strerror(errno);
        }
        if (s >= 0) {
            close(s);
        }
    }
    ~PrivateNetwork() {
        if (entered_) {
            setns(host_, CLONE_NEWNET);
        }
        if (host_ >= 0) {
            close(host_);
        }
    }
    bool entered() const { return entered_; }
    const std::string& error() const { return error_; }

  private:
    int host_ = -1;
    bool entered_ = false;
    std::string error_;
};

constexpr const char* kSnmpd = "/usr/sbin/snmpd";
constexpr const char* kSnmpget = "/usr/bin/snmpget";

struct Supply {
    const char* description;
    int supplyClass;  // 3: consumed, 4: a receptacle that fills
    int type;         // 3: toner, 4: waste toner
    int unit;         // 13: tenths of grams, 19: percent
    int maxCapacity;
    int level;
    const char* colorant;  // nullptr: none
    int expectedLevel;     // what IPP shows, in percent (a receptacle: the room left)
    const char* expectedSupply;
};

TEST(AppSupplies, ComeFromThePrintersMibOverSnmp) {
    if (getuid() != 0) {
        GTEST_SKIP() << "a network namespace (for the agent's port 161) needs root";
    }
    if (std::string m = Missing({kSnmpd, kSnmpget}); !m.empty()) {
        GTEST_SKIP() << m;
    }
    const Supply supplies[] = {
        {"Black Toner", 3, 3, 13, 2000, 1500, "black", 75,
         "index=0;type=toner;maxcapacity=100;level=75;colorantname=black;"},
        {"Cyan Toner", 3, 3, 13, 1000, 400, "cyan", 40,
         "index=1;type=toner;maxcapacity=100;level=40;colorantname=cyan;"},
        {"Magenta Toner", 3, 3, 19, 100, 10, "magenta", 10,
         "index=2;type=toner;maxcapacity=100;level=10;colorantname=magenta;"},
        {"Yellow Toner", 3, 3, 13, 1000, 50, "yellow", 5,
         "index=3;type=toner;maxcapacity=100;level=5;colorantname=yellow;"},
        {"Waste Toner Box", 4, 4, 19, 100, 30, nullptr, 70,
         "index=4;type=wasteToner;maxcapacity=100;level=70;colorantname=no-color;"},
    };
    TempDir tmp;
    const std::string mib = ".1.3.6.1.2.1.43";
    std::string conf = "rocommunity public 127.0.0.1\n";
    // The current localization (1) and its character set (UTF-8).
    conf += "override " + mib + ".5.1.1.2.1 integer 1\n";
    conf += "override " + mib + ".7.1.1.4.1.1 integer 106\n";
    int colorant = 0;
    for (size_t i = 0; i < std::size(supplies); ++i) {
        const Supply& s = supplies[i];
        const std::string row = ".1." + std::to_string(i + 1);
        const int colorantIndex = s.colorant != nullptr ? ++colorant : 0;
        const std::pair<int, std::string> columns[] = {
            {3, "integer " + std::to_string(colorantIndex)},
            {4, "integer " + std::to_string(s.supplyClass)},
            {5, "integer " + std::to_string(s.type)},
            {6, std::string("octet_str \"") + s.description + "\""},
            {7, "integer " + std::to_string(s.unit)},
            {8, "integer " + std::to_string(s.maxCapacity)},
            {9, "integer " + std::to_string(s.level)},
        };
        for (const auto& [column, value] : columns) {
            conf +=
                "override " + mib + ".11.1.1." + std::to_string(column) + row + " " + value + "\n";
        }
        if (s.colorant != nullptr) {
            conf += "override " + mib + ".12.1.1.4.1." + std::to_string(colorantIndex) +
                    " octet_str \"" + s.colorant + "\"\n";
        }
    }
    WriteFile(tmp / "snmpd.conf", conf);
    MakeDirs(tmp / "persist");

    PrivateNetwork network;
    if (!network.entered()) {
        GTEST_SKIP() << network.error();
    }
    ASSERT_TRUE(network.error().empty()) << network.error();
    RunOptions agentOptions;
    agentOptions.env = {{"SNMP_PERSISTENT_DIR", tmp / "persist"}, {"MIBS", ""}};
    Child agent(
        "/bin/sh",
        {"-c", std::string("exec ") + kSnmpd + " -f -C -c " + tmp / "snmpd.conf" + " -Lf " +
                   tmp / "snmpd.log" + " udp:127.0.0.1:161 >" + tmp / "snmpd.out" + " 2>&1"},
        agentOptions);
    bool answering = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answering && std::chrono::steady_clock::now() < deadline) {
        answering = vltest::Run(kSnmpget, {"-v1", "-c", "public", "-r", "0", "-t", "0.2",
                                           "127.0.0.1", mib + ".5.1.1.2.1"})
                        .status == 0;
    }
    ASSERT_TRUE(answering) << ReadFile(tmp / "snmpd.log") << ReadFile(tmp / "snmpd.out");

    SocketPrinter printer;
    PrinterApp app;
    ASSERT_TRUE(app.running()) << app.startError();
    std::string error;
    ASSERT_TRUE(app.AddPrinter("p", printer.uri(), error)) << error;
    IppPtr before = app.PrinterAttributes("p");
    ASSERT_TRUE(before);
    EXPECT_EQ(ippFindAttribute(before.get(), "marker-levels", IPP_TAG_ZERO), nullptr)
        << "nothing is known before the printer was reached";

    // A job opens the printer's device: its supplies are read beside it.
    WritePwgDocument(tmp / "doc.pwg", {TestPage{}});
    const int id = app.PrintFile("p", tmp / "doc.pwg", "image/pwg-raster", {}, &error);
    ASSERT_GT(id, 0) << error;
    ASSERT_EQ(app.WaitForJobEnd("p", id, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    IppPtr after = app.PrinterAttributes("p");
    ASSERT_TRUE(after);
    ipp_attribute_t* names = ippFindAttribute(after.get(), "marker-names", IPP_TAG_NAME);
    ipp_attribute_t* levels = ippFindAttribute(after.get(), "marker-levels", IPP_TAG_INTEGER);
    ipp_attribute_t* types = ippFindAttribute(after.get(), "marker-types", IPP_TAG_KEYWORD);
    ipp_attribute_t* colors = ippFindAttribute(after.get(), "marker-colors", IPP_TAG_NAME);
    ipp_attribute_t* supply = ippFindAttribute(after.get(), "printer-supply", IPP_TAG_STRING);
    ipp_attribute_t* descriptions =
        ippFindAttribute(after.get(), "printer-supply-description", IPP_TAG_TEXT);
    ASSERT_NE(names, nullptr) << app.Diagnostics() << ReadFile(tmp / "snmpd.log");
    ASSERT_EQ(ippGetCount(names), static_cast<int>(std::size(supplies)));
    ASSERT_NE(levels, nullptr);
    ASSERT_NE(types, nullptr);
    ASSERT_NE(colors, nullptr);
    ASSERT_NE(supply, nullptr);
    ASSERT_NE(descriptions, nullptr);
    // As IPP Everywhere asks: one description for each supply.
    EXPECT_EQ(ippGetCount(supply), ippGetCount(descriptions));
    const char* colorValues[] = {"#000000", "#00FFFF", "#FF00FF", "#FFFF00", "#777777"};
    for (size_t i = 0; i < std::size(supplies); ++i) {
        SCOPED_TRACE(supplies[i].description);
        EXPECT_STREQ(ippGetString(names, static_cast<int>(i), nullptr), supplies[i].description);
        EXPECT_STREQ(ippGetString(descriptions, static_cast<int>(i), nullptr),
                     supplies[i].description);
        EXPECT_EQ(ippGetInteger(levels, static_cast<int>(i)), supplies[i].expectedLevel);
        EXPECT_STREQ(ippGetString(types, static_cast<int>(i), nullptr),
                     i < 4 ? "toner" : "waste-toner");
        EXPECT_STREQ(ippGetString(colors, static_cast<int>(i), nullptr), colorValues[i]);
        int length = 0;
        const auto* bytes =
            static_cast<const char*>(ippGetOctetString(supply, static_cast<int>(i), &length));
        EXPECT_EQ(std::string(bytes, static_cast<size_t>(length)), supplies[i].expectedSupply);
    }
    // The job itself reached the printer whole.
    ASSERT_TRUE(printer.WaitForJobs(1, kJobTimeoutMs));
    EXPECT_EQ(ReadPrintedJob(printer.jobs()[0]).pages.size(), 1u);
    agent.Signal(SIGTERM);
    agent.Wait();
}

}  // namespace
}  // namespace vltest
