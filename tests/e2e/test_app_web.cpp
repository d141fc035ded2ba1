// The printer application's web interface in a real headless browser: the printing defaults
// page offers the model's settings, and a setting changed there is what the next job prints
// with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "appharness.h"

namespace vltest {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPython = "/usr/bin/python3";

TEST(AppWeb, PrintingDefaultsPageSetsTheNextJob) {
    for (const char* p : {kChromium, kPython}) {
        if (access(p, X_OK) != 0) {
            GTEST_SKIP() << p << " is not installed (scripts/install-deps installs it)";
        }
    }
    SocketPrinter printer;
    PrinterApp app;
    ASSERT_TRUE(app.running()) << app.startError();
    std::string error;
    ASSERT_TRUE(app.AddPrinter("web", printer.uri(), error)) << error;

    const std::string artifacts = BinDir() + "/../test-artifacts";
    MakeDirs(artifacts);
    const std::string shot = artifacts + "/app-printing-defaults.png";
    const std::string url = "http://127.0.0.1:" + std::to_string(app.port()) + "/web/printing";
    const RunResult r =
        vltest::Run(kPython, {SourceDir() + "/tests/e2e/webdefaults.py", kChromium, url, shot,
                              "toner-save=true", "color-matching=vivid", "brightness=7",
                              "special-red=100", "resolution-mode=normal"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The page offered every setting and shows the new values after a reload.
    for (const char* field :
         {"\"toner-save\": \"true\"", "\"color-matching\": \"vivid\"", "\"brightness\": \"7\"",
          "\"special-red\": \"100\"", "\"improve-output\": \"off\"",
          "\"skip-blank-pages\": \"false\"", "\"compression-streams\": \"parallel\""}) {
        EXPECT_NE(r.out.find(std::string("\"after\": {")), std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(r.out.find("\"after\"")).find(field), std::string::npos)
            << field << " in " << r.out;
    }
    // Settings and their choices carry the PPD's labels, not attribute names.
    const std::string labels = r.out.substr(std::min(r.out.find("\"labels\""), r.out.size()));
    for (const char* label :
         {"\"toner-save\": \"Toner Save:\"", "\"color-matching\": \"Colour Matching:\"",
          "\"color-matching.vivid\": \"Vivid\"", "\"special-red\": \"Special Red:\"",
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
}

}  // namespace
}  // namespace vltest
