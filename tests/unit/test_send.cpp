// Output objects (function table, device record, band buffer) and the page functions behind
// them, run as whole jobs in child processes and decoded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Mfunc.h"
#include "cancel.h"
#include "filterjob.h"
#include "jobdecode.h"
#include "pjl.h"
#include "process.h"
#include "pwgraster.h"
#include "rastertovellmar.h"
#include "send.h"
#include "vlfiletool.h"

namespace {

using vltest::Page;

// SetFunctionTable returns 0 and fills five entries with the M functions, leaving Reserved null.
TEST(FunctionTable, BindsTheOutputFunctionsAndResets) {
    EXPECT_EQ(SetFunctionTable(), 0);
    EXPECT_EQ(fun_table.BeginJob, &MBeginJob);
    EXPECT_EQ(fun_table.EndJob, &MEndJob);
    EXPECT_EQ(fun_table.BeginPage, &MBeginPage);
    EXPECT_EQ(fun_table.EndPage, &MEndPage);
    EXPECT_EQ(fun_table.SendBandData, &MSendBandData);
    EXPECT_EQ(fun_table.Reserved, nullptr);

    // ResetFunctionTable sets all six entries to null again.
    ResetFunctionTable();
    EXPECT_EQ(fun_table.BeginJob, nullptr);
    EXPECT_EQ(fun_table.EndJob, nullptr);
    EXPECT_EQ(fun_table.BeginPage, nullptr);
    EXPECT_EQ(fun_table.EndPage, nullptr);
    EXPECT_EQ(fun_table.SendBandData, nullptr);
    EXPECT_EQ(fun_table.Reserved, nullptr);
}

// CreateSendBuf points each context at the single global record tmppdev.
TEST(SendBuf, DeviceRecordIsSharedAndZeroed) {
    SendContext ctx{};
    ASSERT_EQ(CreateSendBuf(&ctx), 0);
    ASSERT_NE(ctx.pDevmode, nullptr);
    EXPECT_EQ(ctx.pDevmode, tmppdev);
    ctx.pDevmode->nPageFileNo = 5;
    ctx.pDevmode->nPrintedPages = 3;

    // A second CreateSendBuf zeroes that record again, so the 5 and 3 written through the first
    // context do not carry over.
    SendContext next{};
    ASSERT_EQ(CreateSendBuf(&next), 0);
    EXPECT_EQ(next.pDevmode, tmppdev);
    EXPECT_EQ(next.pDevmode->nPageFileNo, 0);
    EXPECT_EQ(next.pDevmode->nPrintedPages, 0);
    // DestroySendBuf leaves tmppdev pointing at the same record.
    DestroySendBuf();
    EXPECT_EQ(tmppdev, next.pDevmode);  // kept until the process ends
}

bool AllZero(const uint8_t* p, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// CreateBandBuf(bytesPerLine, lines) sets gOnePageByte to their product (6×2 = 12) and zero-fills
// Planes[0].
TEST(BandBuf, AllocatesLinesTimesBytesPerLine) {
    ASSERT_EQ(CreateBandBuf(6, 2), 0);
    EXPECT_EQ(gOnePageByte, 12);
    ASSERT_NE(Planes[0], nullptr);
    EXPECT_TRUE(AllZero(Planes[0], 12));
    std::memset(Planes[0], 0xFF, 12);
    DestroyBandBuf();
    EXPECT_EQ(Planes[0], nullptr);
    // A second DestroyBandBuf on an already freed band keeps Planes[0] null.
    DestroyBandBuf();
    EXPECT_EQ(Planes[0], nullptr);

    // A larger band is a fresh zero-filled one.
    ASSERT_EQ(CreateBandBuf(3000, 1000), 0);
    // 3000×1000 gives 3,000,000 bytes, all of which must be zero.
    EXPECT_EQ(gOnePageByte, 3000000);
    ASSERT_NE(Planes[0], nullptr);
    EXPECT_TRUE(AllZero(Planes[0], gOnePageByte));
    DestroyBandBuf();
}

TEST(BandBuf, RefusesBadSizes) {
    // Starting with no band means a null Planes[0] afterwards shows that nothing was allocated.
    DestroyBandBuf();
    testing::internal::CaptureStderr();
    // Zero bytes per line is refused as a bad parameter, while a negative line count gets the
    // memory message; both return 1.
    EXPECT_EQ(CreateBandBuf(0, 10), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid Parameter(s).\n");
    EXPECT_EQ(Planes[0], nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(CreateBandBuf(6, -1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Insufficient memory!\n");
    EXPECT_EQ(Planes[0], nullptr);
}

// ---- page functions in whole jobs ----

PjpInfo JobFor(int width, int height, int16_t colorMode, int16_t duplex) {
    // Width and height are cut to int16_t, and bytes per line assume three bytes per pixel. In
    // these tests colour mode 2 gives colour pages and 0 gives gray, while duplex 2 turns back
    // pages and 1 does not.
    PjpInfo job{};
    job.nPaperSize = 9;
    job.nResolution = 2;
    job.nColorMode = colorMode;
    job.nColorMatching = 3;
    job.nDuplex = duplex;
    job.nPaperWidth = 595;
    job.nPaperHeight = 842;
    job.nPixelWidth = static_cast<int16_t>(width);
    job.nPixelHeight = static_cast<int16_t>(height);
    job.nBytesPerLine = 3 * width;
    return job;
}

// Runs the job's pages through the function table in a child (stdout and the spool state are
// the process's own) and returns what it wrote to stdout.
std::string RunJob(PjpInfo job, const std::vector<Page>& pages, const char* skipBlank) {
    vltest::TempDir tmp;
    const std::string outPath = tmp / "out";
    // Flushing before fork keeps buffered output from being written by both processes.
    std::fflush(stdout);
    const pid_t pid = fork();
    // The child leaves only through _exit, so TempDir's destructor does not run there. Exit code 2
    // means setup failed and 3 means a page function failed.
    if (pid == 0) {
        if (SetSelectionParam(kRowSkipBlank, skipBlank, &g_rcInfo, 0) != 0 ||
            std::freopen(outPath.c_str(), "wb", stdout) == nullptr) {
            _exit(2);
        }
        SetFunctionTable();
        SendContext ctx{};
        bool ok = CreateSendBuf(&ctx) == 0 && fun_table.BeginJob(&job, &ctx) == 0;
        for (const Page& page : pages) {
            // The band height from BeginJob must make one band hold exactly one page; otherwise
            // the copy below would not fit.
            ok = ok && CreateBandBuf(job.nBytesPerLine, ctx.nBandHeight) == 0 &&
                 gOnePageByte == static_cast<int64_t>(page.rgb.size());
            if (!ok) {
                break;
            }
            std::memcpy(Planes[0], page.rgb.data(), page.rgb.size());
            ok = fun_table.BeginPage(&job, &ctx) == 0 && fun_table.SendBandData(&job, &ctx) == 0 &&
                 fun_table.EndPage(&job, &ctx) == 0;
            DestroyBandBuf();
        }
        // EndJob runs even after a failed page so the job end is written, and its result still
        // counts.
        ok = fun_table.EndJob(&ctx) == 0 && ok;
        std::fflush(stdout);
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return vltest::ReadFile(outPath);
}

// Reversing every pixel of the page turns it 180 degrees: the last line comes first and each line
// is mirrored.
Page Turned(const Page& page) {
    Page out = page;
    const size_t pixels = page.rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        std::memcpy(&out.rgb[3 * i], &page.rgb[3 * (pixels - 1 - i)], 3);
    }
    return out;
}

std::vector<uint8_t> Gray(const Page& page) {
    std::vector<uint8_t> gray(page.rgb.size() / 3);
    makegray(gray.data(), page.rgb.data(), static_cast<int>(gray.size()));
    return gray;
}

constexpr int kWidth = 5;
constexpr int kHeight = 4;

struct PrintedPage {
    const Page* page;
    bool turned;
};

void ExpectPages(const std::string& out, const std::vector<PrintedPage>& expected, bool color) {
    const vljob::DecodedJob job = vljob::DecodeJob(out);
    // Decodes the job's stdout and compares the page count, the size, the colour flag and the
    // pixels, with gray values computed by makegray for mono jobs.
    ASSERT_EQ(job.pages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const vljob::PageHeader& h = job.pages[i].header;
        EXPECT_EQ(h.width, static_cast<uint32_t>(kWidth));
        EXPECT_EQ(h.height, static_cast<uint32_t>(kHeight));
        EXPECT_EQ(h.IsColor(), color);
        const Page want = expected[i].turned ? Turned(*expected[i].page) : *expected[i].page;
        EXPECT_EQ(job.pages[i].pixels, color ? want.rgb : Gray(want)) << "page " << i + 1;
    }
}

class PageFunctions : public ::testing::Test {
  protected:
    // Seeds 1 to 4 give four different random pages; white_ serves as the blank page.
    const Page a_ = vltest::RandomPage(kWidth, kHeight, 1);
    const Page b_ = vltest::RandomPage(kWidth, kHeight, 2);
    const Page c_ = vltest::RandomPage(kWidth, kHeight, 3);
    const Page d_ = vltest::RandomPage(kWidth, kHeight, 4);
    const Page white_ = vltest::SolidPage(kWidth, kHeight, 255, 255, 255);
    std::vector<Page> Mixed() const { return {a_, white_, b_, c_, white_, d_}; }
    // Sheets a|white, b|c, white|white, d in duplex.
    std::vector<Page> BlankSheet() const { return {a_, white_, b_, c_, white_, white_, d_}; }
};

// Skipping drops whole blank sheets only: the blank back of a printed front stays, so every
// page keeps its side.
TEST_F(PageFunctions, LongEdgeDuplexTurnsEverySecondPrintedPage) {
    // With skipping on, the white|white sheet disappears, while the blank back of a's sheet stays
    // and is turned as a back side.
    ExpectPages(RunJob(JobFor(kWidth, kHeight, 2, 2), BlankSheet(), "ON"),
                {{&a_, false}, {&white_, true}, {&b_, false}, {&c_, true}, {&d_, false}}, true);
}

TEST_F(PageFunctions, BlankPagesCountWhenPrinted) {
    // With skipping off, all six pages print and every second one is turned.
    ExpectPages(
        RunJob(JobFor(kWidth, kHeight, 2, 2), Mixed(), "OFF"),
        {{&a_, false}, {&white_, true}, {&b_, false}, {&c_, true}, {&white_, false}, {&d_, true}},
        true);
}

TEST_F(PageFunctions, ShortEdgeDuplexTurnsNothing) {
    // Short-edge duplex still drops the blank sheet but turns no page.
    ExpectPages(RunJob(JobFor(kWidth, kHeight, 2, 1), BlankSheet(), "ON"),
                {{&a_, false}, {&white_, false}, {&b_, false}, {&c_, false}, {&d_, false}}, true);
}

TEST_F(PageFunctions, MonoJobsSendGrayPages) {
    // Colour mode 0 sends gray pages, and b, as the back of the first sheet, is turned.
    ExpectPages(RunJob(JobFor(kWidth, kHeight, 0, 2), {a_, b_}, "OFF"), {{&a_, false}, {&b_, true}},
                false);
}

TEST_F(PageFunctions, AllPagesBlankLeaveTheSyncWordAlone) {
    // With no duplex and skipping on, both white pages are dropped, so the decompressed body holds
    // only the sync word.
    const std::string out = RunJob(JobFor(kWidth, kHeight, 2, 0), {white_, white_}, "ON");
    EXPECT_EQ(vljob::InflateMember(vljob::SplitPjl(out).body), "RaS2");
}

// A cancel during the page stops its lines: the page file keeps only what came before.
TEST_F(PageFunctions, CancelStopsThePage) {
    // Prefix of the page file's path under /tmp, followed by the process id and the page number.
    const std::string pageFile = "ec_tmppage_";
    vltest::TempDir tmp;
    const std::string copyPath = tmp / "page";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen((tmp / "out").c_str(), "wb", stdout) == nullptr) {
            _exit(2);
        }
        PjpInfo job = JobFor(kWidth, kHeight, 2, 0);
        SetFunctionTable();
        SendContext ctx{};
        bool ok = CreateSendBuf(&ctx) == 0 && fun_table.BeginJob(&job, &ctx) == 0 &&
                  CreateBandBuf(job.nBytesPerLine, ctx.nBandHeight) == 0;
        if (ok) {
            std::memcpy(Planes[0], a_.rgb.data(), a_.rgb.size());
            // The parent requires exit 0, so the SIGTERM after CancelArm must not end the child,
            // and BeginPage and SendBandData must still return 0.
            CancelArm();
            kill(getpid(), SIGTERM);
            ok = fun_table.BeginPage(&job, &ctx) == 0 && fun_table.SendBandData(&job, &ctx) == 0;
        }
        // The page file was closed for writing and has no name: copy it through the
        // descriptor that keeps it, before the job end closes that.
        const std::string prefix = "/tmp/" + pageFile + std::to_string(getpid()) + "_1.";
        // Links in /proc/self/fd show which open descriptor refers to the page file.
        std::vector<std::string> kept;
        for (const std::string& fd : vltest::ListDir("/proc/self/fd")) {
            char target[512];
            // One byte is kept spare, and n serves as the length, so no NUL is needed.
            const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            // rfind with position 0 is a starts-with test on the link target.
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) {
                kept.push_back("/proc/self/fd/" + fd);
            }
        }
        // Exactly one descriptor must match and no spool file may remain by name; otherwise the
        // child exits with code 4.
        if (kept.size() != 1 || !vltest::LeftoverSpoolFiles(getpid()).empty()) {
            _exit(4);
        }
        vltest::WriteFile(copyPath, vltest::ReadFile(kept[0]));
        fun_table.EndJob(&ctx);
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string page = vltest::ReadFile(copyPath);
    // The page file holds only the sync word and one page header, with no line records.
    ASSERT_EQ(page.size(), 4 + kPwgHeaderSize);
    EXPECT_EQ(page.substr(0, 4), "RaS2");
}

}  // namespace
