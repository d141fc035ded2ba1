// The printer application's web interface in a real headless browser: the printing defaults
// page offers the model's settings under their labels, a setting changed there is what the next
// job prints with, and the printer's page prints a test page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "appharness.h"

namespace vltest {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPython = "/usr/bin/python3";

// The application with one printer, "web", and Chromium to look at it; screenshots go to
// build/test-artifacts.
class AppWeb : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {kChromium, kPython}) {
            if (access(p, X_OK) != 0) {
                GTEST_SKIP() << p << " is not installed (scripts/install-deps installs it)";
            }
        }
        ASSERT_TRUE(app.running()) << app.startError();
        std::string error;
        ASSERT_TRUE(app.AddPrinter("web", printer.uri(), error)) << error;
        MakeDirs(artifacts);
    }
    std::string PageUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(app.port()) + path;
    }
    SocketPrinter printer;
    PrinterApp app;
    const std::string artifacts = BinDir() + "/../test-artifacts";
};

TEST_F(AppWeb, PrintingDefaultsPageSetsTheNextJob) {
    const std::string shot = artifacts + "/app-printing-defaults.png";
    const std::string url = PageUrl("/web/printing");
    const RunResult r =
        vltest::Run(kPython, {SourceDir() + "/tests/e2e/webdefaults.py", kChromium, url, shot,
                              "toner-save=true", "color-matching=vivid", "brightness=7",
                              "special-red=100", "resolution-mode=normal"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The page offered every setting and shows the new values after a reload.
    // Saving the settings leaves the tray as it was: automatic.
    for (const char* field :
         {"\"media-source\": \"auto\"", "\"toner-save\": \"true\"", "\"color-matching\": \"vivid\"",
          "\"brightness\": \"7\"", "\"special-red\": \"100\"", "\"improve-output\": \"off\"",
          "\"skip-blank-pages\": \"false\"", "\"compression-streams\": \"parallel\""}) {
        EXPECT_NE(r.out.find(std::string("\"after\": {")), std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(r.out.find("\"after\"")).find(field), std::string::npos)
            << field << " in " << r.out;
    }
    // Settings and their choices carry the option table's labels, numbers their range.
    const std::string labels = r.out.substr(std::min(r.out.find("\"labels\""), r.out.size()));
    for (const char* label :
         {"\"toner-save\": \"Toner Save:\"", "\"color-matching\": \"Color Matching:\"",
          "\"brightness\": \"Brightness (-20 to 20):\"", "\"color-matching.vivid\": \"Vivid\"",
          "\"special-red\": \"Special Red (0 to 168):\"",
          "\"improve-output.less-paper-curl\": \"Reduce Paper Curl\"",
          "\"compression-streams.parallel\": \"All Processor Cores\""}) {
        EXPECT_NE(labels.find(label), std::string::npos) << label << " in " << r.out;
    }
    const std::string png = ReadFile(shot);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << "the screenshot " << shot;

    TempDir tmp;
    WritePwgDocument(tmp / "doc.pwg", {{true, 64, "iso_a4_210x297mm"}});
    const int id = app.PrintFile("web", tmp / "doc.pwg", "image/pwg-raster");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(printer.WaitForJobs(1, 240000));
    const PrintedJob job = ReadPrintedJob(printer.jobs()[0]);
    EXPECT_EQ(job.Pjl("ECONOMODE"), "ON");
    EXPECT_EQ(job.Pjl("COLORMODE"), "VIVID");
    EXPECT_EQ(job.Pjl("BRIGHTNESS"), "7");
    EXPECT_EQ(job.Pjl("APTMODE"), "OFF");
    EXPECT_NE(job.Pjl("SPECIALRED"), "0x000000");
    EXPECT_EQ(job.Pjl("SOURCETRAY"), "AUTO");
}

// The printer's page has a "Print Test Page" button: pressed, the printer prints one colour
// page of its default paper, and its file does not stay in the spool directory.
TEST_F(AppWeb, PrinterPagePrintsATestPage) {
    const RunResult r =
        vltest::Run(kPython, {SourceDir() + "/tests/e2e/webbutton.py", kChromium, PageUrl("/web"),
                              "print-test-page", artifacts + "/app-test-page.png"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Test page printed."), std::string::npos) << r.out;

    ASSERT_TRUE(printer.WaitForJobs(1, 240000)) << app.Diagnostics();
    const PrintedJob job = ReadPrintedJob(printer.jobs()[0]);
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].width, 4960u);  // A4 at 600 dpi
    EXPECT_EQ(job.pages[0].height, 7016u);
    EXPECT_TRUE(job.pages[0].color);
    EXPECT_NEAR(job.pages[0].center, 128, 6) << "the mid-gray square in the middle";
    EXPECT_EQ(job.Pjl("PAPER"), "A4");
    EXPECT_EQ(job.Pjl("JOBNAME"), "Test Page");

    auto leftovers = [&] {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(app.stateDir() + "/spool")) {
            // The job's attributes stay for the job history; the page file goes.
            if (e.path().filename().string().rfind("testpage-", 0) == 0) {
                names += e.path().filename().string() + " ";
            }
        }
        return names;
    };
    for (int i = 0; i < 100 && !leftovers().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace vltest
