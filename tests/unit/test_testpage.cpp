// The printer application's test page, read back by an independent PDF interpreter
// (Ghostscript): its text, and its frame on the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "process.h"
#include "testpage.h"

namespace vltest {
namespace {

constexpr const char* kGs = "/usr/bin/gs";

RunResult Gs(const std::string& device, const std::string& pdf) {
    return Run(kGs,
               {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=" + device, "-o", "-", pdf});
}

TEST(TestPage, ReadsBackWithItsTextAndFrame) {
    if (access(kGs, X_OK) != 0) {
        GTEST_SKIP() << kGs << " is not installed (scripts/install-deps installs it)";
    }
    vlapp::TestPageInfo info;
    info.widthPt = 612;  // US Letter
    info.heightPt = 792;
    info.marginPt = 12;
    info.model = "VLC3500";
    info.printer = "desk 2) \\ floor (\xc3\xa9";  // unbalanced PDF string delimiters, UTF-8
    info.paper = "na_letter_8.5x11in";
    info.when = "2026-12-14 09:30";
    TempDir tmp;
    const std::string pdf = tmp / "page.pdf";
    WriteFile(pdf, vlapp::TestPagePdf(info));

    const RunResult text = Gs("txtwrite", pdf);
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* line : {"Vellmar VLC3500 test page", "Printer: desk 2) \\ floor (??",
                             "Paper: na_letter_8.5x11in", "Printed: 2026-12-14 09:30"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
    }

    // The frame, 6 pt inside the unprintable edge with a 2 pt line, bounds every mark.
    const RunResult box = Gs("bbox", pdf);
    ASSERT_EQ(box.status, 0) << box.err;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    const size_t at = box.err.find("%%HiResBoundingBox:");
    ASSERT_NE(at, std::string::npos) << box.err;
    ASSERT_EQ(std::sscanf(box.err.c_str() + at, "%%%%HiResBoundingBox: %lf %lf %lf %lf", &x0, &y0,
                          &x1, &y1),
              4)
        << box.err;
    EXPECT_NEAR(x0, 17, 1);
    EXPECT_NEAR(y0, 17, 1);
    EXPECT_NEAR(x1, 612 - 17, 1);
    EXPECT_NEAR(y1, 792 - 17, 1);
}

}  // namespace
}  // namespace vltest
