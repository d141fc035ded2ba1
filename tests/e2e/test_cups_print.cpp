// Printing through a real, private cupsd: the generated PPD, the CUPS filter and the print
// filter in CUPS's own filter chain, checked with the job decoder.
#include <cups/cups.h>
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cupsraster.h"
#include "drivercups.h"
#include "jobdecode.h"
#include "pageprobe.h"
#include "process.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kQueue = "vellmar";
constexpr const char* kPassword = "8093";  // the PPD declares the PIN as 4 digits

// Every PJL variable the print filter writes; anything else in a header was injected.
const std::set<std::string> kKnownPjl = {
    "HOLD",          "HOLDTYPE",       "HOLDKEY",       "USERNAME",     "JOBNAME",
    "LOGINUSER",     "SPECIALRED",     "STRINGCODESET", "PAPER",        "RENDERMODE",
    "COLORADAPT",    "ECONOMODE",      "ECONOPRINT",    "APTMODE",      "DUPLEX",
    "MEDIATYPE",     "MANUALFEED",     "SOURCETRAY",    "OUTBIN",       "FINISH",
    "LESSPAPERCURL", "FIXINTENSITYUP", "COLORMODE",     "IMPROVEGRAY",  "UCRGCRFORIMAGE",
    "BRIGHTNESS",    "CONTRAST",       "DENSITYRED",    "DENSITYGREEN", "DENSITYBLUE",
    "FIDELITY"};

// The private cupsd and its queue, printing into a file.
using PrivateCups = DriverCups;

// Three A4 pages: mid gray with a black mark near the top-left corner, a lighter gray with the
// same mark, and an empty page.
const char kDocument[] =
    "%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
    "0.25 setgray 0 0 595 842 rectfill 0 setgray 36 734 72 72 rectfill showpage\n"
    "0.5 setgray 0 0 595 842 rectfill 0 setgray 36 734 72 72 rectfill showpage\n"
    "showpage\n";

// What a printed page shows: 'A' / 'B' for pages 1 and 2 upright, 'a' / 'b' turned half
// round, 'W' for an empty page, '?' for anything else.
char Classify(int center, bool markTopLeft, bool markBottomRight) {
    char c = '?';
    if (std::abs(center - 64) <= 10) {
        c = 'A';
    } else if (std::abs(center - 128) <= 10) {
        c = 'B';
    } else if (center == 255 && !markTopLeft && !markBottomRight) {
        return 'W';
    }
    if (c == '?' || markTopLeft == markBottomRight) {
        return '?';
    }
    return markTopLeft ? c : static_cast<char>(c - 'A' + 'a');
}

struct PrintedJob {
    vljob::Envelope envelope;
    std::string pages;  // one letter per page, see Classify
    std::vector<vljob::PageHeader> headers;
};

PrintedJob ReadJob(const std::string& data) {
    PrintedJob job;
    vljob::JobReader reader(data);
    job.envelope = reader.envelope();
    while (reader.NextPage()) {
        const vljob::PageHeader& h = reader.header();
        job.headers.push_back(h);
        // 600: the centre of the mark in pixels from its corner.
        const PageProbe probe = ProbePage(reader, 600);
        job.pages += Classify(probe.center, probe.markTopLeft, probe.markBottomRight);
    }
    return job;
}

struct PrintCase {
    const char* name;
    std::vector<std::string> lpArgs;
    const char* pages;  // expected letters; empty: only count as given by pageCount
    int pageCount;
    bool gray;
    std::vector<std::pair<std::string, std::string>> pjl;  // expected settings
    const char* jobName;                                   // expected JOB NAME, or null
    const char* userName;                                  // expected USERNAME, or null
    int width = 4960;                                      // A4 at 600 dpi, the paper info's canvas
    int height = 7016;
    std::vector<std::string> logged = {};  // lines the job's log must hold
};

void PrintTo(const PrintCase& c, std::ostream* os) {
    *os << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<PrintCase>& info) {
    return info.param.name;
}

class CupsPrintTest : public ::testing::TestWithParam<PrintCase> {
  protected:
    static void SetUpTestSuite() {
        for (const char* program : {kCupsd, "/usr/bin/lp", "/usr/sbin/lpadmin", "/usr/bin/gs"}) {
            if (!FileExists(program)) {
                missing_ = program;
                return;
            }
        }
        try {
            cups_ = new PrivateCups();
        } catch (const std::exception& e) {
            setupError_ = e.what();
            return;
        }
        if (!cups_->Start()) {
            FAIL() << "cupsd did not start: " << ReadFile(cups_->errorLog());
        }
        // lpinfo -m lists the model by the name the README gives; the queue takes the built PPD
        // by path (cups-driverd also lists the system's PPDs, which may be another version).
        models_ = cups_->ListModels();
        std::string error;
        ASSERT_TRUE(cups_->AddQueue(kQueue, {"printer-error-policy=abort-job"}, error)) << error;
        document_ = cups_->dir() + "/doc.pdf";
        WriteFile(cups_->dir() + "/doc.ps", kDocument);
        RunResult gs = vltest::Run("/usr/bin/gs",
                                   {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                                    "-sOutputFile=" + document_, cups_->dir() + "/doc.ps"});
        ASSERT_EQ(gs.status, 0) << gs.err;
    }

    static void TearDownTestSuite() {
        delete cups_;
        cups_ = nullptr;
    }

    void SetUp() override {
        if (!setupError_.empty()) {
            FAIL() << "setting up the private cupsd failed: " << setupError_;
        }
        if (cups_ == nullptr) {
            GTEST_SKIP() << missing_ << " is not installed (scripts/install-deps installs it)";
        }
    }

    // Prints the document and waits for the job to end; the device file's contents.
    std::string Print(const std::vector<std::string>& lpArgs) {
        const int id = Submit(lpArgs, document_);
        if (id < 0) {
            return {};
        }
        EXPECT_EQ(WaitForJob(id), IPP_JSTATE_COMPLETED) << ReadFile(cups_->errorLog());
        return ReadFile(cups_->device());
    }

    // The job id of a file given to lp, or -1.
    static int Submit(const std::vector<std::string>& lpArgs, const std::string& file) {
        return cups_->Submit(kQueue, lpArgs, file);
    }

    // The state the job ended in.
    static ipp_jstate_t WaitForJob(int id) { return cups_->WaitForJob(kQueue, id); }

    // The job's impressions as the spooler counted them from the CUPS filter's PAGE lines.
    static int Impressions(int id) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        ipp_attribute_t* a =
            ippFindAttribute(response, "job-impressions-completed", IPP_TAG_INTEGER);
        const int n = a != nullptr ? ippGetInteger(a, 0) : -1;
        ippDelete(response);
        return n;
    }

    static PrivateCups* cups_;
    static std::string document_;
    static std::string models_;
    static std::string missing_;
    static std::string setupError_;
};

PrivateCups* CupsPrintTest::cups_ = nullptr;
std::string CupsPrintTest::document_;
std::string CupsPrintTest::models_;
std::string CupsPrintTest::missing_;
std::string CupsPrintTest::setupError_;

TEST_F(CupsPrintTest, LpinfoListsTheModel) {
    EXPECT_NE(models_.find("vellmar/VLC3500.ppd Vellmar VLC3500"), std::string::npos) << models_;
}

// A page the CUPS filter cannot print (CMYK) is skipped: the pages around it print, the job
// ends stopped rather than completed, and the spooler counts the pages that printed.
TEST_F(CupsPrintTest, PageItCannotPrintIsSkippedAndTheJobSaysSo) {
    const std::string raster = cups_->dir() + "/cmyk.ras";
    std::vector<RasterPage> pages;
    for (const cups_cspace_t space : {CUPS_CSPACE_RGB, CUPS_CSPACE_CMYK, CUPS_CSPACE_RGB}) {
        pages.push_back({0x40, space, 600, 16, 16});
    }
    WriteFile(raster, CupsRaster(pages));
    fs::permissions(raster, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const int id = Submit({"-o", "document-format=application/vnd.cups-raster"}, raster);
    ASSERT_GE(id, 0);
    // cupsd stops a job whose filter failed: not completed, and the reason is in its log.
    EXPECT_EQ(WaitForJob(id), IPP_JSTATE_STOPPED) << ReadFile(cups_->errorLog());
    EXPECT_EQ(Impressions(id), 2);
    const PrintedJob job = ReadJob(ReadFile(cups_->device()));
    EXPECT_EQ(job.headers.size(), 2u);
    EXPECT_NE(ReadFile(cups_->errorLog()).find("Page 2: the page raster is not 8-bit gray or RGB"),
              std::string::npos);
}

TEST_P(CupsPrintTest, PrintsTheDocumentAsAsked) {
    const PrintCase& c = GetParam();
    const std::string data = Print(c.lpArgs);
    ASSERT_FALSE(data.empty());
    const PrintedJob job = ReadJob(data);

    if (*c.pages != '\0') {
        EXPECT_EQ(job.pages, c.pages);
    }
    ASSERT_EQ(job.headers.size(), static_cast<size_t>(c.pageCount));
    for (const vljob::PageHeader& h : job.headers) {
        EXPECT_EQ(h.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(h.height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(h.colorSpace, c.gray ? vljob::kColorSpaceGray : vljob::kColorSpaceRgb);
    }
    const vljob::PjlHeader& pjl = job.envelope.header;
    for (const auto& [key, value] : c.pjl) {
        const std::string* got = pjl.Find(key);
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(*got, value) << key;
    }
    // Nothing the job carries becomes a PJL command of its own.
    std::set<std::string> seen;
    for (const auto& [key, value] : pjl.settings) {
        EXPECT_TRUE(kKnownPjl.count(key)) << "unexpected PJL variable " << key;
        EXPECT_TRUE(seen.insert(key).second) << key << " set twice";
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << key;
    }
    if (c.jobName != nullptr) {
        ASSERT_TRUE(pjl.jobName.has_value());
        EXPECT_EQ(*pjl.jobName, c.jobName);
    }
    if (c.userName != nullptr) {
        ASSERT_TRUE(pjl.userName.has_value());
        EXPECT_EQ(*pjl.userName, c.userName);
    }
    // The per-job rc file is gone and the password reached no log.
    for (const std::string& name : ListDir(cups_->dir() + "/tmp")) {
        EXPECT_EQ(name.find("vljob"), std::string::npos) << name;
    }
    const std::string log = ReadFile(cups_->errorLog());
    EXPECT_FALSE(
        std::regex_search(log, std::regex(std::string("(^|[^0-9])") + kPassword + "($|[^0-9])")))
        << log;
    for (const std::string& line : c.logged) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

const std::string kPasswordOption = std::string("job-password=") + kPassword;

const PrintCase kCases[] = {
    {"LongEdgeDuplex",
     {"-o", "sides=two-sided-long-edge"},
     "AbW",
     3,
     false,
     {{"DUPLEX", "ON"}, {"PAPER", "A4"}, {"RENDERMODE", "COLOR"}},
     nullptr,
     nullptr},
    {"ShortEdgeDuplex",
     {"-o", "sides=two-sided-short-edge"},
     "ABW",
     3,
     false,
     {{"DUPLEX", "ON"}},
     nullptr,
     nullptr},
    {"Mono",
     {"-o", "print-color-mode=monochrome"},
     "ABW",
     3,
     true,
     {{"RENDERMODE", "GRAYSCALE"}, {"DUPLEX", "OFF"}},
     nullptr,
     nullptr},
    {"CopiesCollated", {"-n", "2", "-o", "collate=true"}, "ABWABW", 6, false, {}, nullptr, nullptr},
    {"CopiesUncollated",
     {"-n", "2", "-o", "collate=false"},
     "AABBWW",
     6,
     false,
     {},
     nullptr,
     nullptr},
    // The spooler pads the odd document so that the second copy starts on a new sheet.
    {"CopiesCollatedLongEdge",
     {"-n", "2", "-o", "collate=true", "-o", "sides=two-sided-long-edge"},
     "AbWWAbWW",
     8,
     false,
     {{"DUPLEX", "ON"}},
     nullptr,
     nullptr},
    // Uncollated duplex copies go sheet by sheet: both sides of a sheet, then again.
    {"CopiesUncollatedLongEdge",
     {"-n", "2", "-o", "collate=false", "-o", "sides=two-sided-long-edge"},
     "AbAbWWW",
     7,
     false,
     {{"DUPLEX", "ON"}},
     nullptr,
     nullptr},
    {"MediaSlotBin",
     {"-o", "MediaType=Thick", "-o", "InputSlot=Tray2", "-o", "OutputBin=Upper"},
     "ABW",
     3,
     false,
     {{"MEDIATYPE", "THICK"},
      {"SOURCETRAY", "TRAY2"},
      {"MANUALFEED", "OFF"},
      {"OUTBIN", "UPPER"},
      {"FINISH", "NONE"}},
     nullptr,
     nullptr},
    {"ModelOptions",
     {"-o", "TonerSaveMode=ON", "-o", "VLResolution=Normal", "-o", "VLColorMatching=Vivid", "-o",
      "Brightness=5", "-o", "RedKey=-3", "-o", "VLSpecialRed=100", "-o", "VLCompression=Single"},
     "ABW",
     3,
     false,
     {{"ECONOMODE", "ON"},
      {"APTMODE", "OFF"},
      {"COLORMODE", "VIVID"},
      {"BRIGHTNESS", "5"},
      {"DENSITYRED", "-3"},
      {"SPECIALRED", "0x00B7C7"}},
     nullptr,
     nullptr},
    {"Letter",
     {"-o", "media=Letter"},
     "",
     3,
     false,
     {{"PAPER", "LETTER"}},
     nullptr,
     nullptr,
     5100,
     6600},
    {"JobNameUserPassword",
     {"-t", "Quarterly report", "-U", "alice", "-o", kPasswordOption},
     "ABW",
     3,
     false,
     {{"HOLD", "STORE"},
      {"HOLDTYPE", "PRIVATE"},
      {"HOLDKEY", kPassword},
      {"JOBNAME", "Quarterly report"}},
     "Quarterly report",
     "alice"},
    {"SkipBlank", {"-o", "VLSkipBlank=ON"}, "AB", 2, false, {}, nullptr, nullptr},
    // Values the PPD does not offer print with what the queue has, and the job says so.
    {"RefusedValues",
     {"-o", "Duplex=Bogus", "-o", "media=A3"},
     "ABW",
     3,
     false,
     {{"DUPLEX", "OFF"}, {"PAPER", "A4"}},
     nullptr,
     nullptr,
     4960,
     7016,
     {"Duplex=Bogus is not a choice of this printer; printing with Duplex=None instead.",
      "media=A3 is not a paper of VLC3500; printing on A4 instead."}},
    // A job name, user and option values that try to end the PJL line and start their own
    // (cupsd already refuses some of them; test_cups_print_filter hands them to our filter
    // directly).
    {"HostileValues",
     // A PIN that is not 4 digits is refused (the CUPS filter's fault table shows it), so
     // the PIN here is valid and its injection rides on the title.
     {"-t", "x\"\r\n@PJL SET DUPLEX=ON\n@PJL ENTER LANGUAGE=POSTSCRIPT\n@PJL SET ECONOMODE=ON",
      "-U", "eve\"\n@PJL SET HOLD=OFF", "-o", "MediaType=Thick\n@PJL SET PAPER=LEGAL", "-o",
      kPasswordOption},
     "ABW",
     3,
     false,
     {{"DUPLEX", "OFF"}, {"PAPER", "A4"}, {"ECONOPRINT", "OFF"}},
     nullptr,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Jobs, CupsPrintTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace vltest
