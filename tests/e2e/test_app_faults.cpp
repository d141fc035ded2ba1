// The printer application against documents and printers that misbehave. Every row ends with
// the job's true state and message, nothing of the job left in the spool or the temporary
// directory, no process of the job still running, and the server answering and printing the
// next job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appharness.h"
#include "faultdocs.h"
#include "faultprinters.h"
#include "jobdecode.h"

namespace vltest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobTimeoutMs = 240000;  // sanitizer builds are slow
constexpr int kDeviceTimeout = 3;      // seconds the application waits for a printer that stalls
constexpr const char* kGs = "/usr/bin/gs";
constexpr const char* kNoGs =
    "/usr/bin/gs is not installed (scripts/install-deps installs it); the application renders "
    "PDF, JPEG and PNG with it";

const TestPage kGrayA4{false, 128, "iso_a4_210x297mm"};

// The data of the printer's n-th connection (from 0) that brought any: a job that fails before
// it prints may leave an empty one. Empty on timeout.
std::string WaitForPrintedJob(SocketPrinter& printer, size_t n, int timeoutMs) {
    std::string printed;
    WaitUntil(
        [&] {
            size_t seen = 0;
            for (const std::string& c : printer.jobs()) {
                if (!c.empty() && seen++ == n) {
                    printed = c;
                }
            }
            return !printed.empty();
        },
        timeoutMs);
    return printed;
}

size_t PrintedJobCount(SocketPrinter& printer) {
    size_t count = 0;
    for (const std::string& c : printer.jobs()) {
        count += c.empty() ? 0 : 1;
    }
    return count;
}

// One application per row: a row that hangs or floods its server leaves the next row a fresh
// one, and the server's peak memory is the row's own. Every row's server also has a printer
// that works, for the next job. Its device timeout is short, so that a printer that stops is
// given up within the test.
class AppFaultTest : public ::testing::Test {
  protected:
    // The server's device-timeout; 0 for its default.
    virtual int DeviceTimeout() const { return kDeviceTimeout; }

    void SetUp() override {
        std::vector<std::string> options{"auth-service=none"};
        if (DeviceTimeout() > 0) {
            options.push_back("device-timeout=" + std::to_string(DeviceTimeout()));
        }
        app_ = std::make_unique<PrinterApp>(std::map<std::string, std::optional<std::string>>{},
                                            options);
        ASSERT_TRUE(app_->running()) << app_->startError();
        server_ = AppServerPid(app_->port());
        ASSERT_GT(server_, 0);
        std::string error;
        ASSERT_TRUE(app_->AddPrinter("good", good_.uri(), error)) << error;
    }

    // A row that failed may leave a process of its job running (a renderer that draws for
    // ever): it ends with the row's server.
    void TearDown() override {
        const std::vector<std::string> left =
            server_ > 0 ? LiveDescendants(server_) : std::vector<std::string>{};
        app_.reset();
        for (const std::string& p : left) {
            kill(std::stoi(p), SIGKILL);
        }
    }

    // Prints file to printer; the job id.
    int Submit(const std::string& printer, const std::string& file, const std::string& format) {
        std::string error;
        const int id = app_->PrintFile(printer, file, format, {}, &error);
        EXPECT_GT(id, 0) << error << app_->Diagnostics();
        return id;
    }

    // What every row ends with: no process of the job, nothing of it in the temporary directory
    // or the spool, and the server prints the next job to the printer that works.
    void ExpectCleanAndServing(int jobId) {
        EXPECT_EQ(JoinLines(WaitForNoDescendants(server_, 20000)), "")
            << "processes of the job still run below the server";
        std::vector<std::string> tmp = ListDir(app_->tmpDir());
        std::erase(tmp, AppSocketPath(app_->port(), app_->tmpDir())
                            .substr(app_->tmpDir().size() + 1));  // the socket, when not root
        EXPECT_EQ(JoinLines(tmp), "") << "left in the server's TMPDIR";
        // Spool files are named after the printer and the job: p00001j000000001-...
        char part[16];
        std::snprintf(part, sizeof part, "j%09d", jobId);
        std::vector<std::string> spooled;
        WaitUntil(
            [&] {
                spooled.clear();
                for (const std::string& f : ListDir(app_->stateDir() + "/spool")) {
                    if (f.find(part) != std::string::npos) {
                        spooled.push_back(f);
                    }
                }
                return spooled.empty();
            },
            10000);
        EXPECT_EQ(JoinLines(spooled), "") << "left in the spool";
        ASSERT_TRUE(ProcessRuns(server_)) << app_->Diagnostics();
        const std::string doc = tmp_ / "next.pwg";
        WritePwgDocument(doc, {kGrayA4});
        const size_t before = PrintedJobCount(good_);
        const int next = Submit("good", doc, "image/pwg-raster");
        ASSERT_GT(next, 0);
        const PrinterApp::JobStatus s = app_->WaitForJobEnd("good", next, kJobTimeoutMs);
        EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message << "\n"
                                                 << JobLogLines(app_->logFile());
        const std::string printed = WaitForPrintedJob(good_, before, kJobTimeoutMs);
        ASSERT_FALSE(printed.empty()) << "the next job never reached the printer";
        EXPECT_EQ(ReadPrintedJob(printed).pages.size(), 1u);
    }

    SocketPrinter good_;
    std::unique_ptr<PrinterApp> app_;
    pid_t server_ = -1;
    TempDir tmp_;
};

// ---- Documents ----

struct DocumentRow {
    const char* name;
    std::function<std::string()> make;
    const char* format;  // as the client names it
    ipp_jstate_t state;
    std::vector<std::string> message;  // what the job's message says, in parts
    size_t pages;                      // pages the printer gets
};

std::string RowName(const ::testing::TestParamInfo<DocumentRow>& info) {
    return info.param.name;
}

void PrintTo(const DocumentRow& row, std::ostream* os) {
    *os << row.name;
}

class AppDocumentFaultTest : public AppFaultTest,
                             public ::testing::WithParamInterface<DocumentRow> {};

const DocumentRow kDocumentRows[] = {
    {"TruncatedPng",
     [] { return TruncatedPng(); },
     "image/png",
     IPP_JSTATE_ABORTED,
     {"PNG", "Check that the file is complete"},
     0},
    // Told by its content: the JPEG prints.
    {"JpegSentAsPng",
     [] { return GrayJpeg(64, 48); },
     "image/png",
     IPP_JSTATE_COMPLETED,
     {"Printed 1 page."},
     1},
    {"PngClaiming40000x40000",
     [] { return PngHeaderClaiming(40000, 40000); },
     "image/png",
     IPP_JSTATE_ABORTED,
     {"40000x40000 pixels"},
     0},
    // Within the limits by its size, so it is decoded (outside the server), but its data ends
    // after two bytes.
    {"JpegClaiming16384x16384",
     [] { return JpegHeaderClaiming(16384, 16384); },
     "image/jpeg",
     IPP_JSTATE_ABORTED,
     {"JPEG", "Check that the file is complete"},
     0},
};

// The document is decoded outside the server: the server's peak memory (VmHWM, the most its
// VmRSS ever was) stays where it was whatever the document claims.
TEST_P(AppDocumentFaultTest, EndsWithItsTrueState) {
    const DocumentRow& row = GetParam();
    if (access(kGs, X_OK) != 0) {
        GTEST_SKIP() << kNoGs;
    }
    const std::string file = tmp_ / "doc";
    WriteFile(file, row.make());
    const long peakBefore = StatusKb(server_, "VmHWM");
    ASSERT_GT(peakBefore, 0);
    const int id = Submit("good", file, row.format);
    ASSERT_GT(id, 0);
    const PrinterApp::JobStatus s = app_->WaitForJobEnd("good", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, row.state) << s.message << "\n" << JobLogLines(app_->logFile());
    for (const std::string& part : row.message) {
        EXPECT_NE(s.message.find(part), std::string::npos) << s.message;
    }
    const long peakAfter = StatusKb(server_, "VmHWM");
    EXPECT_LT(peakAfter - peakBefore, 64 * 1024)
        << "the server's own memory rose from " << peakBefore << " kB to " << peakAfter << " kB";
    if (row.pages > 0) {
        const std::string printed = WaitForPrintedJob(good_, 0, kJobTimeoutMs);
        ASSERT_FALSE(printed.empty()) << "nothing reached the printer";
        EXPECT_EQ(ReadPrintedJob(printed).pages.size(), row.pages);
    } else {
        // The framework connects to the printer before the document is read: at most an empty
        // connection.
        for (const std::string& c : good_.jobs()) {
            EXPECT_EQ(c.size(), 0u) << "a failed document reached the printer";
        }
    }
    ExpectCleanAndServing(id);
}

INSTANTIATE_TEST_SUITE_P(Documents, AppDocumentFaultTest, ::testing::ValuesIn(kDocumentRows),
                         RowName);

// The renderer's process (Ghostscript drawing pages, not listing them) below the server; -1
// while there is none.
pid_t DrawingRenderer(pid_t server) {
    for (const std::string& p : LiveDescendants(server)) {
        const pid_t pid = std::stoi(p);
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmd((std::istreambuf_iterator<char>(in)), {});
        if (cmd.find("-sDEVICE=p") != std::string::npos) {
            return pid;
        }
    }
    return -1;
}

// A PDF whose page never finishes drawing: a cancel ends the job promptly and the renderer with
// it, though no page ever came out.
TEST_F(AppFaultTest, NestedFormsPdfCancelledWhileItDraws) {
    if (access(kGs, X_OK) != 0) {
        GTEST_SKIP() << kNoGs;
    }
    const std::string file = tmp_ / "nested.pdf";
    WriteFile(file, NestedFormsPdf());
    const int id = Submit("good", file, "application/pdf");
    ASSERT_GT(id, 0);
    pid_t renderer = -1;
    ASSERT_TRUE(WaitUntil([&] { return (renderer = DrawingRenderer(server_)) > 0; }, 60000))
        << "the page is never drawn: " << app_->Status("good", id).message << app_->Diagnostics();
    ASSERT_TRUE(app_->Cancel("good", id));
    const auto cancelled = Clock::now();
    const PrinterApp::JobStatus s = app_->WaitForJobEnd("good", id, 30000);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cancelled).count();
    ASSERT_EQ(s.state, IPP_JSTATE_CANCELED)
        << "30 s after the cancel: " << s.message << "; the renderer "
        << (ProcessRuns(renderer) ? "still draws" : "has ended");
    EXPECT_LE(seconds, 10) << "the cancel took " << seconds << " s to end the job";
    EXPECT_EQ(s.message, "Canceled.");
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(renderer); }, 10000))
        << "the renderer still runs after the cancel";
    ExpectCleanAndServing(id);
}

// ---- Printers ----

// Rows whose printer is slow rather than stopped: the server's default device timeout.
class AppSlowPrinterTest : public AppFaultTest {
  protected:
    int DeviceTimeout() const override { return 0; }
};

constexpr const char* kStalledMessage =
    "The printer took no data for 3 seconds and was given up. Check that it is on, has paper and "
    "is not jammed, then print the job again.";

// A printer that takes the connection and never reads: the job fails with the reason once the
// device timeout has passed, the connection is shut, and the other printer still prints.
TEST_F(AppFaultTest, PrinterThatNeverReads) {
    PacedPrinter stalled(kNeverReads);
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("stalled", stalled.uri(), error)) << error;
    const std::string doc = tmp_ / "noise.pwg";
    WriteFile(doc, NoisePwg(4));
    const int id = Submit("stalled", doc, "image/pwg-raster");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(stalled.WaitForConnections(1, kJobTimeoutMs)) << app_->Diagnostics();
    const PrinterApp::JobStatus s = app_->WaitForJobEnd("stalled", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_ABORTED) << s.message << "\n" << JobLogLines(app_->logFile());
    EXPECT_EQ(s.message, kStalledMessage);
    // Once the printer reads again, what was sent arrives and the connection ends.
    stalled.SetPace(kFullSpeed);
    EXPECT_TRUE(stalled.WaitForJobs(1, 20000)) << "the connection to the printer is still open";
    ExpectCleanAndServing(id);
}

// A printer that reads slowly but steadily has not stopped: the job prints whole, though a
// write to it waits longer than the device timeout. The printer crawls for longer than that
// once the buffers between the server and it are full, then takes the rest at once.
TEST_F(AppFaultTest, SlowPrinterIsNotGivenUp) {
    PacedPrinter slow(kCrawl);
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("slow", slow.uri(), error)) << error;
    const std::string doc = tmp_ / "noise.pwg";
    constexpr size_t kPages = 2;  // more than the buffers hold
    WriteFile(doc, NoisePwg(kPages));
    const int id = Submit("slow", doc, "image/pwg-raster");
    ASSERT_GT(id, 0);
    // The buffers fill at once; from then on the printer takes 10 KB a second.
    ASSERT_TRUE(slow.WaitForBytes(4096, kJobTimeoutMs)) << app_->Diagnostics();
    const size_t filled = slow.currentBytes();
    const size_t crawled = (kDeviceTimeout + 1) * 10 * 1024;
    ASSERT_TRUE(slow.WaitForBytes(filled + crawled, 60000));
    EXPECT_EQ(app_->Status("slow", id).state, IPP_JSTATE_PROCESSING)
        << app_->Status("slow", id).message;
    slow.SetPace(kFullSpeed);
    const PrinterApp::JobStatus s = app_->WaitForJobEnd("slow", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message;
    ASSERT_TRUE(slow.WaitForJobs(1, kJobTimeoutMs));
    if (s.state == IPP_JSTATE_COMPLETED) {
        EXPECT_EQ(ReadPrintedJob(slow.jobs()[0]).pages.size(), kPages);
    }
    ExpectCleanAndServing(id);
}

// Cancel-Job while a slow printer takes the job: the job ends cancelled within the ten seconds
// the printer is given for the end of its job, and the printer's stream ends with the trailer.
// The printer reads on all the while, slowly: it is never one that stopped. The pages compress
// as text does: what the print filter has made of them when the cancel comes still reaches the
// printer before the trailer.
TEST_F(AppSlowPrinterTest, CancelledMidJob) {
    PacedPrinter slow(kSlow);
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("slow", slow.uri(), error)) << error;
    const std::string doc = tmp_ / "speckled.pwg";
    WriteFile(doc, SpeckledPwg(12));  // some 5 s at the printer's pace
    const int id = Submit("slow", doc, "image/pwg-raster");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(slow.WaitForBytes(64 * 1024, kJobTimeoutMs)) << app_->Diagnostics();
    ASSERT_EQ(app_->Status("slow", id).state, IPP_JSTATE_PROCESSING);
    ASSERT_TRUE(app_->Cancel("slow", id));
    const auto cancelled = Clock::now();
    const PrinterApp::JobStatus s = app_->WaitForJobEnd("slow", id, 120000);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cancelled).count();
    ASSERT_EQ(s.state, IPP_JSTATE_CANCELED) << s.message << "\n" << JobLogLines(app_->logFile());
    EXPECT_EQ(s.message, "Canceled.");
    EXPECT_LE(seconds, 10) << "the cancel took " << seconds << " s to end the job";
    // The job has ended: whatever the server still has queued for the printer may come at once.
    slow.SetPace(kFullSpeed);
    ASSERT_TRUE(slow.WaitForJobs(1, kJobTimeoutMs)) << "the connection to the printer stays open";
    const std::string data = slow.jobs()[0];
    EXPECT_TRUE(data.starts_with("\x1b%-12345X@PJL"));
    EXPECT_TRUE(data.ends_with("\x1b%-12345X\n"))
        << "the printer's stream of " << data.size() << " bytes ends without the trailer\n"
        << JobLogLines(app_->logFile());
    ExpectCleanAndServing(id);
}

// A PWG raster job sent while another job prints waits in the spool and prints after it; it is
// not refused as busy. The first job's printer takes nothing until the second was sent.
TEST_F(AppSlowPrinterTest, RasterJobWhileAnotherPrints) {
    PacedPrinter printer(kNeverReads);
    std::string error;
    ASSERT_TRUE(app_->AddPrinter("busy", printer.uri(), error)) << error;
    const std::string first = tmp_ / "noise.pwg";
    constexpr size_t kFirstPages = 10;  // more than the buffers between the server and printer
    WriteFile(first, NoisePwg(kFirstPages));
    const int firstId = Submit("busy", first, "image/pwg-raster");
    ASSERT_GT(firstId, 0);
    ASSERT_TRUE(printer.WaitForConnections(1, kJobTimeoutMs)) << app_->Diagnostics();
    const std::string second = tmp_ / "second.pwg";
    WritePwgDocument(second, {kGrayA4});
    std::string refused;
    const int secondId = app_->PrintFile("busy", second, "image/pwg-raster", {}, &refused);
    EXPECT_GT(secondId, 0) << refused;
    EXPECT_EQ(app_->Status("busy", firstId).state, IPP_JSTATE_PROCESSING);
    printer.SetPace(kFullSpeed);
    EXPECT_EQ(app_->WaitForJobEnd("busy", firstId, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    ASSERT_GT(secondId, 0);
    EXPECT_EQ(app_->WaitForJobEnd("busy", secondId, kJobTimeoutMs).state, IPP_JSTATE_COMPLETED);
    // In the order sent, through one connection or one each.
    std::vector<std::string> printed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            printed.clear();
            for (const std::string& c : printer.jobs()) {
                for (std::string& j : SplitPrinterJobs(c)) {
                    printed.push_back(std::move(j));
                }
            }
            return printed.size() >= 2;
        },
        kJobTimeoutMs));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(ReadPrintedJob(printed[0]).pages.size(), kFirstPages);
    EXPECT_EQ(ReadPrintedJob(printed[1]).pages.size(), 1u);
    ExpectCleanAndServing(secondId);
}

}  // namespace
}  // namespace vltest
