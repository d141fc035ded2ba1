// The printer application against independent IPP clients: CUPS's ipptool with its own
// conformance tests, and a private cupsd printing to a driverless queue.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "appharness.h"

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

// A cupsd of its own: the system's filters and backends, a socket and a port on the loopback,
// run as lp when we are root.
class PrivateCupsd {
  public:
    PrivateCupsd() {
        for (const char* d : {"conf", "spool", "cache", "state", "tmp", "log", "bin"}) {
            fs::create_directories(dir_ / d);
        }
        // Copies of the system's filters and backends: their directories may be closed to lp.
        const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
        for (const char* d : {"filter", "daemon", "notifier", "driver", "backend"}) {
            const fs::path from = fs::path("/usr/lib/cups") / d;
            const fs::path to = dir_ / ("bin/" + std::string(d));
            if (!fs::exists(from)) {
                continue;
            }
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::permissions(to, open);
            for (const auto& e : fs::directory_iterator(to)) {
                if (!e.is_symlink()) {
                    fs::permissions(e.path(), open);
                }
            }
        }
        WriteFile(dir_ / "conf/cupsd.conf",
                  "Listen " + socket() +
                      "\nLogLevel info\nBrowsing No\nDefaultAuthType None\n"
                      "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                      "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
        std::string files;
        asRoot_ = geteuid() == 0;
        if (asRoot_) {
            files += "User lp\nGroup lp\nSystemGroup lp\n";
        }
        files += "ServerRoot " + dir_ / "conf" + "\nServerBin " + dir_ / "bin" + "\nRequestRoot " +
                 dir_ / "spool" + "\nCacheDir " + dir_ / "cache" + "\nStateDir " + dir_ / "state" +
                 "\nTempDir " + dir_ / "tmp" + "\nAccessLog " + dir_ / "log/access_log" +
                 "\nErrorLog " + errorLog() + "\nPageLog " + dir_ / "log/page_log" + "\n";
        WriteFile(dir_ / "conf/cups-files.conf", files);
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        if (asRoot_) {
            const passwd* lp = getpwnam("lp");
            for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
                lchown(e.path().c_str(), lp->pw_uid, lp->pw_gid);
            }
            lchown(dir_.path().c_str(), lp->pw_uid, lp->pw_gid);
            uid_ = lp->pw_uid;
            gid_ = lp->pw_gid;
        }
    }
    ~PrivateCupsd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Start() {
        pid_ = fork();
        if (pid_ == 0) {
            if (asRoot_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
                _exit(125);
            }
            execl("/usr/sbin/cupsd", "/usr/sbin/cupsd", "-f", "-c",
                  (dir_ / "conf/cupsd.conf").c_str(), "-s", (dir_ / "conf/cups-files.conf").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (Client("/usr/bin/lpstat", {"-r"}).status == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    RunResult Client(const std::string& program, const std::vector<std::string>& args) const {
        RunOptions opt;
        opt.env["CUPS_SERVER"] = socket();
        return Run(program, args, opt);
    }
    std::string socket() const { return dir_ / "cupsd.sock"; }
    std::string errorLog() const { return dir_ / "log/error_log"; }

  private:
    TempDir dir_;
    bool asRoot_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t pid_ = -1;
};

// A driverless queue made by lpadmin -m everywhere from the application's IPP attributes
// prints a PDF through the application to the printer. CUPS 2.4 sends a driverless printer only
// the standard job attributes, so the model's own settings come from the printer's defaults,
// here set through IPP as an administrator would.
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
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "color-matching-default", nullptr,
                 "vivid");
    const IppPtr setResponse = app_.Request(set, "/ipp/print/p");
    ASSERT_TRUE(setResponse);
    ASSERT_EQ(ippGetStatusCode(setResponse.get()), IPP_STATUS_OK) << cupsLastErrorString();
    const RunResult lp =
        cups.Client("/usr/bin/lp", {"-d", "driverless", "-o", "sides=two-sided-long-edge", "-o",
                                    "print-color-mode=monochrome", pdf});
    ASSERT_EQ(lp.status, 0) << lp.out << lp.err;
    ASSERT_TRUE(printer_.WaitForJobs(1, kJobTimeoutMs)) << ReadFile(cups.errorLog());
    const PrintedJob job = ReadPrintedJob(printer_.jobs()[0]);
    ASSERT_EQ(job.pages.size(), 2u);
    EXPECT_EQ(job.Pjl("PAPER"), "A4");
    EXPECT_EQ(job.Pjl("DUPLEX"), "ON");
    EXPECT_EQ(job.Pjl("RENDERMODE"), "GRAYSCALE");
    EXPECT_EQ(job.Pjl("ECONOMODE"), "ON");
    EXPECT_EQ(job.Pjl("COLORMODE"), "VIVID");
    EXPECT_NEAR(job.pages[0].center, 128, 6);
    EXPECT_TRUE(job.pages[0].markTopLeft);
    EXPECT_NEAR(job.pages[1].center, 64, 6);
    EXPECT_TRUE(job.pages[1].markBottomRight) << "the long-edge back side is turned";
}

}  // namespace
}  // namespace vltest
