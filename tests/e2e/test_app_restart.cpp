// The printer application across the end of its process: killed, stopped with SIGTERM, or
// unable to save its state on a full disk. Each server here is started on a state directory of
// the test's own, which the next server starts on again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appharness.h"
#include "faultdocs.h"
#include "faultprinters.h"

namespace vltest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobTimeoutMs = 240000;  // sanitizer builds are slow
constexpr const char* kStateName = "vellmar-printer-app.state";

const TestPage kGrayA4{false, 128, "iso_a4_210x297mm"};

// The printer jobs of every connection a printer took, in order.
std::vector<std::string> PrinterJobs(const std::vector<std::string>& connections) {
    std::vector<std::string> jobs;
    for (const std::string& c : connections) {
        for (std::string& j : SplitPrinterJobs(c)) {
            jobs.push_back(std::move(j));
        }
    }
    return jobs;
}

// One job of a Get-Jobs response: how often each attribute name appears in its group, and the
// values of its job-id.
struct ListedJob {
    std::map<std::string, int> counts;
    std::vector<int> ids;
};

// Get-Jobs of every job (which-jobs=all) with every attribute.
std::vector<ListedJob> GetJobs(const PrinterApp& app, const std::string& printer) {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app.printerUri(printer).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    IppPtr resp = app.Request(req, "/ipp/print/" + printer);
    std::vector<ListedJob> jobs;
    if (!resp) {
        return jobs;
    }
    ipp_tag_t group = IPP_TAG_ZERO;
    for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a != nullptr;
         a = ippNextAttribute(resp.get())) {
        if (ippGetGroupTag(a) != IPP_TAG_JOB) {
            group = ippGetGroupTag(a);
            continue;
        }
        // A separator (no name) or a new job group starts the next job.
        if (ippGetName(a) == nullptr || group != IPP_TAG_JOB) {
            jobs.emplace_back();
            group = IPP_TAG_JOB;
            if (ippGetName(a) == nullptr) {
                continue;
            }
        }
        if (jobs.empty()) {
            jobs.emplace_back();
        }
        ++jobs.back().counts[ippGetName(a)];
        if (std::strcmp(ippGetName(a), "job-id") == 0) {
            for (int i = 0; i < ippGetCount(a); ++i) {
                jobs.back().ids.push_back(ippGetInteger(a, i));
            }
        }
    }
    return jobs;
}

// The saved state of job id in the state file (3 pending, 5 processing, ...); 0 when the file
// lists no such job.
int SavedJobState(const std::string& stateFile, int id) {
    std::ifstream in(stateFile);
    const std::string idField = " id=\"" + std::to_string(id) + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Job ") && line.find(idField) != std::string::npos) {
            const size_t at = line.find(" state=\"");
            return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 8);
        }
    }
    return 0;
}

// Servers started one after another on one state directory.
class AppRestartTest : public ::testing::Test {
  protected:
    std::string stateDir() const { return dir_ / "state"; }
    std::string stateFile() const { return stateDir() + "/" + kStateName; }

    std::unique_ptr<PrinterApp> Start() {
        auto app = std::make_unique<PrinterApp>(
            std::map<std::string, std::optional<std::string>>{},
            std::vector<std::string>{"auth-service=none", "state-directory=" + stateDir()});
        EXPECT_TRUE(app->running()) << app->startError();
        return app;
    }

    // Sends the server the signal and waits until it has ended; false when it has not in time.
    bool EndServer(PrinterApp& app, int sig, int timeoutMs) {
        const pid_t pid = AppServerPid(app.port());
        EXPECT_GT(pid, 0);
        return pid > 0 && kill(pid, sig) == 0 && WaitForExit(pid, timeoutMs);
    }

    // The spool files of the job (p00001j000000001-...).
    std::vector<std::string> SpoolFilesOf(int id) {
        char part[16];
        std::snprintf(part, sizeof part, "j%09d", id);
        std::vector<std::string> found;
        for (const std::string& f : ListDir(stateDir() + "/spool")) {
            if (f.find(part) != std::string::npos) {
                found.push_back(f);
            }
        }
        return found;
    }

    // Once the job has ended: its spool files are gone, the server's TMPDIR is empty and no
    // process runs below the server.
    void ExpectNothingLeft(const PrinterApp& app, int id) {
        EXPECT_TRUE(WaitUntil([&] { return SpoolFilesOf(id).empty(); }, 10000))
            << JoinLines(SpoolFilesOf(id)) << "left in the spool";
        std::vector<std::string> tmp = ListDir(app.tmpDir());
        std::erase(tmp, AppSocketPath(app.port(), app.tmpDir()).substr(app.tmpDir().size() + 1));
        EXPECT_EQ(JoinLines(tmp), "") << "left in the server's TMPDIR";
        EXPECT_EQ(JoinLines(WaitForNoDescendants(AppServerPid(app.port()), 20000)), "")
            << "processes left below the server";
    }

    TempDir dir_;
    TempDir tmp_;
};

// Killed while one job prints (to a slow printer) and another waits: after the restart both
// print, each job is listed once with its identity once, and the finished jobs' spool files are
// gone. The killed server's print filter does not outlive it.
TEST_F(AppRestartTest, KillWithOneJobPrintingAndOnePending) {
    PacedPrinter slow(kSlow);
    std::unique_ptr<PrinterApp> app = Start();
    ASSERT_TRUE(app->running());
    std::string error;
    ASSERT_TRUE(app->AddPrinter("slow", slow.uri(), error)) << error;
    const std::string big = tmp_ / "noise.pwg";
    constexpr size_t kBigPages = 10;  // more than the buffers between the server and printer hold
    WriteFile(big, NoisePwg(kBigPages));
    const int printing = app->PrintFile("slow", big, "image/pwg-raster");
    ASSERT_GT(printing, 0);
    ASSERT_TRUE(slow.WaitForBytes(16 * 1024, kJobTimeoutMs)) << app->Diagnostics();
    const std::string small = tmp_ / "small.pwg";
    WritePwgDocument(small, {kGrayA4});
    const int pending = app->PrintFile("slow", small, "image/pwg-raster");
    ASSERT_GT(pending, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return SavedJobState(stateFile(), printing) && SavedJobState(stateFile(), pending); },
        30000))
        << "the jobs were never saved:\n"
        << ReadFile(stateFile());
    const pid_t server = AppServerPid(app->port());
    const std::vector<std::string> children = LiveDescendants(server);
    EXPECT_NE(JoinLines(children).find("rastertovellmar"), std::string::npos)
        << "the print filter does not run:\n"
        << JoinLines(children);
    const std::string firstLog = app->logFile();
    ASSERT_TRUE(EndServer(*app, SIGKILL, 10000));
    // What the killed server left queued for the printer still arrives: at once, from here on.
    slow.SetPace(kFullSpeed);
    for (const std::string& child : children) {
        const pid_t pid = std::stoi(child);
        const bool ended = WaitUntil([pid] { return !ProcessRuns(pid); }, 20000);
        EXPECT_TRUE(ended) << child << " outlives the killed server";
        if (!ended) {
            kill(pid, SIGKILL);
        }
    }
    ASSERT_TRUE(slow.WaitForJobs(1, 20000)) << "the killed server's connection stays open";
    const std::string killedLog = JobLogLines(firstLog);
    app.reset();

    app = Start();
    ASSERT_TRUE(app->running());
    for (const int id : {printing, pending}) {
        const PrinterApp::JobStatus s = app->WaitForJobEnd("slow", id, kJobTimeoutMs);
        EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED)
            << "job " << id << ": " << s.message << "\nbefore the kill:\n"
            << killedLog << "after the restart:\n"
            << JobLogLines(app->logFile());
    }
    ASSERT_TRUE(WaitUntil([&] { return PrinterJobs(slow.jobs()).size() >= 3; }, 60000))
        << "printer jobs after the restart: " << PrinterJobs(slow.jobs()).size() - 1;
    // The first connection holds what the killed server sent; then each job whole.
    std::multiset<size_t> pages;
    const std::vector<std::string> printed = PrinterJobs(slow.jobs());
    for (size_t i = PrinterJobs({slow.jobs()[0]}).size(); i < printed.size(); ++i) {
        pages.insert(ReadPrintedJob(printed[i]).pages.size());
    }
    EXPECT_EQ(pages, (std::multiset<size_t>{1, kBigPages}));

    // Each job once, with its identity once.
    std::multiset<int> ids;
    for (const ListedJob& job : GetJobs(*app, "slow")) {
        for (const char* name : {"job-id", "job-uri", "job-uuid", "job-printer-uri", "job-name",
                                 "job-originating-user-name"}) {
            const auto it = job.counts.find(name);
            EXPECT_EQ(it == job.counts.end() ? 0 : it->second, 1) << name;
        }
        ids.insert(job.ids.begin(), job.ids.end());
    }
    EXPECT_EQ(ids, (std::multiset<int>{printing, pending}));
    for (const int id : {printing, pending}) {
        ExpectNothingLeft(*app, id);
    }
}

// A held job, its PIN kept for it, across the end of the server with the printer off. After the
// restart it prints held with its PIN, or ends aborted saying so; it never prints without it.
struct HeldRow {
    const char* name;
    int signal;
    bool losePin;  // the PIN file is gone when the server starts again
};

std::string HeldRowName(const ::testing::TestParamInfo<HeldRow>& info) {
    return info.param.name;
}

void PrintTo(const HeldRow& row, std::ostream* os) {
    *os << row.name;
}

class AppHeldRestartTest : public AppRestartTest, public ::testing::WithParamInterface<HeldRow> {};

const HeldRow kHeldRows[] = {
    {"Killed", SIGKILL, false},
    {"Stopped", SIGTERM, false},
    {"KilledAndPinLost", SIGKILL, true},
};

TEST_P(AppHeldRestartTest, NeverPrintsUnheld) {
    const HeldRow& row = GetParam();
    const std::string pin = "4711";
    const int port = FreeLoopbackPort();  // nothing listens there: the printer is off
    std::unique_ptr<PrinterApp> app = Start();
    ASSERT_TRUE(app->running());
    std::string error;
    ASSERT_TRUE(app->AddPrinter("held", "socket://127.0.0.1:" + std::to_string(port), error))
        << error;
    const std::string doc = tmp_ / "doc.pwg";
    WritePwgDocument(doc, {kGrayA4});
    const int id = app->PrintFile("held", doc, "image/pwg-raster", [&](ipp_t* req) {
        ippAddString(req, IPP_TAG_JOB, IPP_TAG_TEXT, "secure-print-pin", nullptr, pin.c_str());
    });
    ASSERT_GT(id, 0);
    const std::string pins = stateDir() + "/pins";
    std::string suffix = std::to_string(id);  // the file is PRINTER-JOB
    suffix.insert(0, 1, '-');
    const auto pinFile = [&] {
        for (const std::string& f : ListDir(pins)) {
            if (f.ends_with(suffix)) {
                return pins + "/" + f;
            }
        }
        return std::string();
    };
    ASSERT_TRUE(WaitUntil([&] { return SavedJobState(stateFile(), id) != 0; }, 30000))
        << ReadFile(stateFile());
    ASSERT_NE(pinFile(), "") << "the PIN is not kept for the job";
    EXPECT_EQ(FileMode(pinFile()), 0600);
    // Kept in its own file only: neither the state nor the job's saved attributes hold it.
    EXPECT_EQ(ReadFile(stateFile()).find(pin), std::string::npos);
    for (const std::string& f : ListDir(stateDir() + "/spool")) {
        EXPECT_EQ(ReadFile(stateDir() + "/spool/" + f).find(pin), std::string::npos) << f;
    }
    ASSERT_TRUE(EndServer(*app, row.signal, 60000)) << app->Diagnostics();
    app.reset();
    if (row.losePin) {
        ASSERT_EQ(unlink(pinFile().c_str()), 0);
    }

    PacedPrinter printer(kFullSpeed, port);  // the printer comes on
    app = Start();
    ASSERT_TRUE(app->running());
    const PrinterApp::JobStatus s = app->WaitForJobEnd("held", id, kJobTimeoutMs);
    if (row.losePin || s.state != IPP_JSTATE_COMPLETED) {
        EXPECT_EQ(s.state, IPP_JSTATE_ABORTED) << s.message << "\n" << JobLogLines(app->logFile());
        EXPECT_NE(s.message.find("PIN"), std::string::npos) << s.message;
        EXPECT_NE(s.message.find("Print it again"), std::string::npos) << s.message;
    } else {
        ASSERT_TRUE(printer.WaitForJobs(1, kJobTimeoutMs));
    }
    // Whatever reached the printer is held with the job's PIN.
    ASSERT_TRUE(printer.WaitForJobs(printer.connections(), 20000));
    for (const std::string& job : PrinterJobs(printer.jobs())) {
        if (job.empty()) {
            continue;  // the connection of a job that stopped before it printed
        }
        const PrintedJob printed = ReadPrintedJob(job);
        EXPECT_EQ(printed.Pjl("HOLD"), "STORE");
        EXPECT_EQ(printed.Pjl("HOLDKEY"), pin);
    }
    EXPECT_TRUE(WaitUntil([&] { return pinFile().empty(); }, 20000))
        << "the PIN file outlives the job";
    ExpectNothingLeft(*app, id);
}

INSTANTIATE_TEST_SUITE_P(Restarts, AppHeldRestartTest, ::testing::ValuesIn(kHeldRows), HeldRowName);

// SIGTERM while a job waits for a printer that does not answer: the server ends within a few
// seconds and removes its socket; the job is kept unfinished, and after the restart, with the
// printer on, it prints once.
TEST_F(AppRestartTest, StopWhileAJobWaitsForAnUnreachablePrinter) {
    const int port = FreeLoopbackPort();
    std::unique_ptr<PrinterApp> app = Start();
    ASSERT_TRUE(app->running());
    std::string error;
    ASSERT_TRUE(app->AddPrinter("off", "socket://127.0.0.1:" + std::to_string(port), error))
        << error;
    const std::string doc = tmp_ / "doc.pwg";
    WritePwgDocument(doc, {kGrayA4});
    const int id = app->PrintFile("off", doc, "image/pwg-raster");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return app->Status("off", id).message.starts_with("Waiting for the printer."); },
        60000))
        << app->Status("off", id).message;
    const std::string socket = AppSocketPath(app->port(), app->tmpDir());
    ASSERT_TRUE(FileExists(socket)) << socket;
    const auto stopAsked = Clock::now();
    EXPECT_TRUE(EndServer(*app, SIGTERM, 10000)) << "the server still runs 10 s after SIGTERM";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAsked).count() /
        1000.0;
    EXPECT_LE(seconds, 5.0) << "the server took " << seconds << " s to stop";
    EXPECT_FALSE(FileExists(socket)) << "the server left its socket " << socket;
    app.reset();

    // Kept unfinished for the next start, which finds the printer on.
    const int saved = SavedJobState(stateFile(), id);
    EXPECT_TRUE(saved == IPP_JSTATE_PENDING || saved == IPP_JSTATE_PROCESSING)
        << "the job was saved as " << saved << ":\n"
        << ReadFile(stateFile());
    PacedPrinter printer(kFullSpeed, port);
    app = Start();
    ASSERT_TRUE(app->running());
    const PrinterApp::JobStatus s = app->WaitForJobEnd("off", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message << "\n" << JobLogLines(app->logFile());
    ASSERT_TRUE(printer.WaitForJobs(1, kJobTimeoutMs));
    const std::vector<std::string> printed = PrinterJobs(printer.jobs());
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(ReadPrintedJob(printed[0]).pages.size(), 1u);
    ExpectNothingLeft(*app, id);
}

// A small tmpfs over the state directory, removed with the guard.
class TmpfsMount {
  public:
    TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
        MakeDirs(dir);
        const std::string options = "size=" + size + ",mode=0700";
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::strerror(errno);
        }
    }
    ~TmpfsMount() {
        if (error_.empty()) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    const std::string& error() const { return error_; }

  private:
    std::string dir_;
    std::string error_;
};

// Fills the file system of path: a file that grows until nothing more fits.
void Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (size_t n = 512; n > 0; n /= 2) {  // the last partial block
        while (write(fd, block.data(), n) > 0) {
        }
    }
    close(fd);
}

bool SetDefaults(const PrinterApp& app, const std::string& printer,
                 const std::function<void(ipp_t*)>& add) {
    ipp_t* set = ippNewRequest(IPP_OP_SET_PRINTER_ATTRIBUTES);
    ippAddString(set, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 app.printerUri(printer).c_str());
    ippAddString(set, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "admin");
    add(set);
    const IppPtr resp = app.Request(set, "/ipp/print/" + printer);
    return resp && ippGetStatusCode(resp.get()) == IPP_STATUS_OK;
}

std::string Attribute(const PrinterApp& app, const std::string& printer, const char* name) {
    const IppPtr attrs = app.PrinterAttributes(printer);
    ipp_attribute_t* a = attrs ? ippFindAttribute(attrs.get(), name, IPP_TAG_ZERO) : nullptr;
    char text[256] = "";
    if (a != nullptr) {
        ippAttributeString(a, text, sizeof text);
    }
    return text;
}

// The state directory fills up: the server cannot save, says so, and keeps the last whole
// state, so that after a restart (on the still full disk) every printer and its defaults are
// there.
TEST_F(AppRestartTest, FullStateDirectory) {
    if (getuid() != 0) {
        GTEST_SKIP() << "a full state directory is a small tmpfs mounted over it, which needs root";
    }
    TmpfsMount tmpfs(stateDir(), "2m");
    if (!tmpfs.error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs over the state directory here: " << tmpfs.error();
    }
    SocketPrinter printer;
    std::unique_ptr<PrinterApp> app = Start();
    ASSERT_TRUE(app->running());
    std::string error;
    for (const char* name : {"one", "two"}) {
        ASSERT_TRUE(app->AddPrinter(name, printer.uri(), error)) << error;
    }
    ASSERT_TRUE(SetDefaults(*app, "one", [](ipp_t* set) {
        ippAddBoolean(set, IPP_TAG_PRINTER, "toner-save-default", 1);
        ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "color-matching-default", nullptr,
                     "vivid");
    }));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string state = ReadFile(stateFile());
            return state.find("name=\"two\"") != std::string::npos &&
                   state.find("vivid") != std::string::npos;
        },
        30000))
        << ReadFile(stateFile());
    Fill(stateDir() + "/filler");
    // Saves that cannot be written: a printer more, a default changed.
    EXPECT_TRUE(app->AddPrinter("three", printer.uri(), error)) << error;
    EXPECT_TRUE(SetDefaults(*app, "two", [](ipp_t* set) {
        ippAddInteger(set, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "brightness-default", 5);
    }));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadFile(app->logFile()).find("Cannot save the printers") != std::string::npos;
        },
        30000))
        << "no error about the state that could not be saved:\n"
        << app->Diagnostics();
    app.reset();  // SIGTERM: it saves once more on its way out

    const std::string state = ReadFile(stateFile());
    EXPECT_FALSE(state.empty()) << "the state file is empty";
    EXPECT_TRUE(state.ends_with("</Printer>\n")) << "the state file is cut short:\n" << state;
    for (const std::string& f : ListDir(stateDir())) {
        struct stat st {};
        stat((stateDir() + "/" + f).c_str(), &st);
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size == 0) << f << " is empty";
    }
    app = Start();
    ASSERT_TRUE(app->running()) << app->Diagnostics();
    for (const char* name : {"one", "two"}) {
        EXPECT_EQ(Attribute(*app, name, "printer-name"), name);
    }
    EXPECT_EQ(Attribute(*app, "one", "toner-save-default"), "true");
    EXPECT_EQ(Attribute(*app, "one", "color-matching-default"), "vivid");

    // With room again, the restarted server prints.
    unlink((stateDir() + "/filler").c_str());
    const std::string doc = tmp_ / "doc.pwg";
    WritePwgDocument(doc, {kGrayA4});
    const int id = app->PrintFile("one", doc, "image/pwg-raster");
    ASSERT_GT(id, 0);
    const PrinterApp::JobStatus s = app->WaitForJobEnd("one", id, kJobTimeoutMs);
    EXPECT_EQ(s.state, IPP_JSTATE_COMPLETED) << s.message;
    ASSERT_TRUE(printer.WaitForJobs(1, kJobTimeoutMs));
    const PrintedJob job = ReadPrintedJob(printer.jobs()[0]);
    EXPECT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.Pjl("COLORMODE"), "VIVID");
    app.reset();
}

}  // namespace
}  // namespace vltest
