// The same PDF prints the same pages through the printer application and through a CUPS queue
// of the driver's PPD: page count, order and sides, ink within a pixel, flat colours within two
// levels, and the same printer settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appharness.h"
#include "drivercups.h"
#include "jobdecode.h"
#include "pagecompare.h"
#include "pdfmake.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQueue = "vellmar";
constexpr const char* kPrinter = "office";
constexpr int kJobTimeoutMs = 240000;

// Page sizes are in points: 595 by 842 is A4 portrait, 842 by 1191 A3. The last field is 90 only
// for kA4Rotated. The third field is set only on kA3Cropped, as a four-value box, and left empty
// on all the others.
const PdfPage kA4{595, 842, {}, 0};
const PdfPage kA4Landscape{842, 595, {}, 0};
const PdfPage kA4Rotated{595, 842, {}, 90};
const PdfPage kA5{420, 595, {}, 0};
const PdfPage kLetter{612, 792, {}, 0};
const PdfPage kA3Cropped{842, 1191, std::array<double, 4>{100, 150, 520, 745}, 0};

struct SameCase {
    const char* name;
    std::vector<PdfPage> pages;
    std::vector<std::string> lp;  // the CUPS job's options
    // The application's job attributes: name, value (keyword, or integer when numeric).
    std::vector<std::pair<std::string, std::string>> ipp;
    // Compared with the page count the job comparison reports. For TwoCopiesTwoSided, three pages
    // printed two-sided fill two sheets, or four sides, per copy, so two copies give 8.
    size_t printed;  // pages the printer gets
};

void PrintTo(const SameCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case states one request twice, as lp arguments and as IPP attributes. For example, "-n 2"
// with collate=true matches copies 2 with separate-documents-collated-copies.
const SameCase kCases[] = {
    {"Portrait", {kA4}, {}, {}, 1},
    {"Landscape", {kA4Landscape}, {}, {}, 1},
    {"Rotate90", {kA4Rotated}, {}, {}, 1},
    {"A5CentredAtFullSize", {kA5}, {}, {}, 1},
    {"LetterOnA4", {kLetter}, {"-o", "media=A4"}, {{"media", "iso_a4_210x297mm"}}, 1},
    {"CropBox", {kA3Cropped}, {}, {}, 1},
    {"MixedSizes", {kA4, kA4Landscape, kA5, kLetter, kA3Cropped}, {}, {}, 5},
    {"Monochrome",
     {kA4, kA4Landscape},
     {"-o", "print-color-mode=monochrome"},
     {{"print-color-mode", "monochrome"}},
     2},
    {"FitLandscapeAsked",
     {kA5},
     {"-o", "print-scaling=fit", "-o", "orientation-requested=4"},
     {{"print-scaling", "fit"}, {"orientation-requested", "4"}},
     1},
    {"TwoCopiesTwoSided",
     {kA4, kA5, kA4Landscape},
     {"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "collate=true"},
     {{"copies", "2"},
      {"sides", "two-sided-long-edge"},
      {"multiple-document-handling", "separate-documents-collated-copies"}},
     8},
};

// Settings that name the job rather than print it.
const std::set<std::string> kIdentity = {"JOBNAME", "USERNAME", "LOGINUSER"};

// One private cupsd, one socket printer and one application serve every case, set up once in
// SetUpTestSuite. A missing program is recorded and nothing is started, so SetUp skips each case.
// A failed start is recorded in setupError_, so each case fails with that text instead.
class SamePagesTest : public ::testing::TestWithParam<SameCase> {
  protected:
    static void SetUpTestSuite() {
        for (const char* program : {"/usr/sbin/cupsd", "/usr/bin/lp", "/usr/bin/gs"}) {
            if (access(program, X_OK) != 0) {
                missing_ = program;
                return;
            }
        }
        // cupsd is started only once all three programs are found, since it needs lp and gs for
        // the comparison.
        cups_ = std::make_unique<DriverCups>();
        std::string error;
        if (!cups_->Start() || !cups_->AddQueue(kQueue, {}, error)) {
            setupError_ = "the private cupsd: " + error + ReadFile(cups_->errorLog());
            return;
        }
        printer_ = std::make_unique<SocketPrinter>();
        app_ = std::make_unique<PrinterApp>();
        if (!app_->running() || !app_->AddPrinter(kPrinter, printer_->uri(), error)) {
            setupError_ = "the printer application: " + app_->startError() + error;
        }
    }
    // Released in the reverse order of creation, so the application ends before the printer it
    // sends to.
    static void TearDownTestSuite() {
        app_.reset();
        printer_.reset();
        cups_.reset();
    }
    void SetUp() override {
        if (!missing_.empty()) {
            GTEST_SKIP() << missing_ << " is not installed (scripts/install-deps installs it)";
        }
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    // The device file is removed first so that the file read after the job holds only this case's
    // output, not the previous case's.
    static std::string ThroughCups(const SameCase& c, const std::string& pdf) {
        fs::remove(cups_->device(kQueue));
        const int id = cups_->Submit(kQueue, c.lp, pdf);
        EXPECT_EQ(cups_->WaitForJob(kQueue, id), IPP_JSTATE_COMPLETED)
            << ReadFile(cups_->errorLog());
        return ReadFile(cups_->device(kQueue));
    }

    // Jobs already on the printer are counted first, so the job at that index is this case's. An
    // empty result means no new job arrived, which the test's ASSERT_FALSE catches.
    static std::string ThroughApp(const SameCase& c, const std::string& pdf) {
        const size_t before = printer_->jobs().size();
        std::string error;
        const int id = app_->PrintFile(
            kPrinter, pdf, "application/pdf",
            [&](ipp_t* req) {
                for (const auto& [name, value] : c.ipp) {
                    const bool number = value.find_first_not_of("0123456789") == std::string::npos;
                    // Checked before the numeric test, so "4" is sent as an enum, not as a plain
                    // integer like "2" for copies.
                    if (name == "orientation-requested") {
                        ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_ENUM, name.c_str(),
                                      std::stoi(value));
                    } else if (number) {
                        ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, name.c_str(),
                                      std::stoi(value));
                    } else {
                        ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, name.c_str(), nullptr,
                                     value.c_str());
                    }
                }
            },
            &error);
        EXPECT_GT(id, 0) << error;
        const PrinterApp::JobStatus s = app_->WaitForJobEnd(kPrinter, id, kJobTimeoutMs);
        EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message;
        EXPECT_TRUE(printer_->WaitForJobs(before + 1, kJobTimeoutMs));
        const std::vector<std::string> jobs = printer_->jobs();
        return jobs.size() > before ? jobs[before] : std::string();
    }

    static std::unique_ptr<DriverCups> cups_;
    static std::unique_ptr<SocketPrinter> printer_;
    static std::unique_ptr<PrinterApp> app_;
    static std::string missing_;
    static std::string setupError_;
};

std::unique_ptr<DriverCups> SamePagesTest::cups_;
std::unique_ptr<SocketPrinter> SamePagesTest::printer_;
std::unique_ptr<PrinterApp> SamePagesTest::app_;
std::string SamePagesTest::missing_;
std::string SamePagesTest::setupError_;

// The PDF goes through CUPS first, then through the application, and the two printer jobs are
// compared. The first comparison checks the page count, the second the rest.
TEST_P(SamePagesTest, PrintsWhatCupsPrints) {
    const SameCase& c = GetParam();
    const std::string pdf = cups_->dir() + "/" + c.name + ".pdf";
    WriteFile(pdf, MakePdf(c.pages));
    chmod(pdf.c_str(), 0644);  // cupsd's filters run as lp
    const std::string viaCups = ThroughCups(c, pdf);
    const std::string viaApp = ThroughApp(c, pdf);
    ASSERT_FALSE(viaCups.empty());
    ASSERT_FALSE(viaApp.empty());

    const JobComparison compared = CompareJobs(viaCups, viaApp);
    EXPECT_EQ(compared.pageCount[0], c.printed);
    EXPECT_EQ(compared.Differences(1, 2), "");

    const vljob::PjlHeader cups = vljob::JobReader(viaCups).pjl();
    const vljob::PjlHeader app = vljob::JobReader(viaApp).pjl();
    // Every PJL setting CUPS sent must appear in the application's job with the same value, except
    // the identity keys. A setting the application lacks shows as "(missing)".
    for (const auto& [key, value] : cups.settings) {
        if (kIdentity.count(key) == 0) {
            const std::string* other = app.Find(key);
            EXPECT_EQ(other != nullptr ? *other : "(missing)", value) << key;
        }
    }
    // Counting all settings, identity ones included, catches a setting that only the application
    // sends, which the loop over the CUPS side cannot see.
    EXPECT_EQ(app.settings.size(), cups.settings.size());
}

// The case name becomes the test name, so each name in kCases must be unique and made only of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Documents, SamePagesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SameCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vltest
