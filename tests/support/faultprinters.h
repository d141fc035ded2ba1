// Printers that misbehave, and what a fault test watches of the printer application that prints
// to them: its process, the processes it started, its memory and its local socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receivedjobs.h"

namespace vltest {

// How a printer takes its data: `chunk` bytes at a time with a pause of `pauseMs` after each;
// a chunk of 0 takes nothing at all.
struct PrinterPace {
    size_t chunk = 1 << 16;
    int pauseMs = 0;
};
inline constexpr PrinterPace kNeverReads{0, 0};
inline constexpr PrinterPace kSlow{4096, 20};    // about 200 KB a second
inline constexpr PrinterPace kCrawl{1024, 100};  // about 10 KB a second
inline constexpr PrinterPace kFullSpeed{1 << 16, 0};

// A printer on 127.0.0.1, one connection at a time, that keeps the bytes of every connection as
// one stream (as SocketPrinter does) at the pace it is set to. Its connections have small
// receive buffers, so that a sender blocks as soon as the printer stops taking data rather than
// megabytes later.
class PacedPrinter : public ReceivedJobs {
  public:
    explicit PacedPrinter(PrinterPace pace, int port = 0);  // 0: a free port
    ~PacedPrinter();
    PacedPrinter(const PacedPrinter&) = delete;
    PacedPrinter& operator=(const PacedPrinter&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    void SetPace(PrinterPace pace);

    // Connections accepted so far (the one in progress included).
    size_t connections();
    bool WaitForConnections(size_t count, int timeoutMs);
    size_t currentBytes();

  private:
    void Serve();
    bool ServeConnection(int fd);  // false when the printer stops
    int listen_ = -1;
    int port_ = 0;
    bool stop_ = false;
    PrinterPace pace_;
    size_t accepted_ = 0;
    std::thread thread_;
};

// The printer jobs of one connection's stream (the framework sends the jobs of a queue through
// one connection while more wait): each from its PJL header through its trailer.
std::vector<std::string> SplitPrinterJobs(const std::string& stream);

// ---- The server's process ----

// The process of the printer application that this test process started on that port (the
// harness names it "vltest-app-PORT"); -1 when there is none.
pid_t AppServerPid(int port);
// The processes below pid (children, their children, ...) that still run, as "pid name".
std::vector<std::string> LiveDescendants(pid_t pid);
// A field of /proc/PID/status in kB (VmRSS, VmHWM), -1 when it cannot be read.
long StatusKb(pid_t pid, const char* field);
// Waits until the process has ended, without reaping it (its parent still can); false on
// timeout.
bool WaitForExit(pid_t pid, int timeoutMs);
// Waits until no process runs below pid; the ones left on timeout.
std::vector<std::string> WaitForNoDescendants(pid_t pid, int timeoutMs);
// Whether process pid still runs (a zombie does not).
bool ProcessRuns(pid_t pid);
// The local socket of the printer application the harness started on that port, whose TMPDIR
// is tmpDir.
std::string AppSocketPath(int port, const std::string& tmpDir);

// The items one a line, for failure messages ("" when there are none).
std::string JoinLines(const std::vector<std::string>& items);

// The lines of the application's log about jobs ("[Job N] ..."), for failure messages.
std::string JobLogLines(const std::string& logFile);

// Polls cond every 50 ms until it holds or the time is up; its last answer.
template <typename Cond>
bool WaitUntil(Cond cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vltest
