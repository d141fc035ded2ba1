// A real LPD spooler for tests: Debian's LPRng, unpacked (installing it would remove CUPS) and
// run in a private mount namespace, where an overlay on /etc gives it a configuration of its
// own (port, printcap, spool); and a printer on 127.0.0.1 that keeps every connection's bytes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace vltest {

// Where scripts/install-deps unpacks the lprng package: $VL_LPRNG_ROOT, else this directory.
inline constexpr const char* kLprngCache = "/var/cache/vellmar-tests/lprng";
std::string LprngRoot();

// Why a private LPRng cannot run here ("" when it can): it needs root (a mount namespace, a
// spool owned by daemon), the unpacked package, unshare and nsenter.
std::string PrivateLpdUnavailable();

// A printer on 127.0.0.1 that keeps the bytes of each connection, in the order they came.
class LoopbackPrinter {
  public:
    LoopbackPrinter();
    ~LoopbackPrinter();
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    int port() const { return port_; }
    // Waits until count connections have been accepted (closed or not); false on timeout.
    bool WaitForConnections(size_t count, int timeoutMs);
    // Waits until count connections have ended; false on timeout.
    bool WaitForEnded(size_t count, int timeoutMs);
    // Waits until connection index holds at least bytes (or has ended).
    bool WaitForBytes(size_t index, size_t bytes, int timeoutMs);
    // The bytes of each connection so far.
    std::vector<std::string> connections();

  private:
    struct Connection {
        std::string data;
        bool ended = false;
    };
    void Accept();
    void Serve(size_t index, int fd);

    int listen_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::vector<std::thread> readers_;
    std::thread acceptor_;
};

// LPRng's lpd on 127.0.0.1 with one queue (kQueue) in a directory under /tmp, lpd and its
// filters running as daemon:lp. Stopped, with everything it started, when the object ends.
class PrivateLpd {
  public:
    static constexpr const char* kQueue = "vlc";

    PrivateLpd();  // makes the directory; throws when that fails
    ~PrivateLpd();
    PrivateLpd(const PrivateLpd&) = delete;
    PrivateLpd& operator=(const PrivateLpd&) = delete;

    // The directory (0755: lpd and the filters must reach what it holds).
    const std::string& dir() const { return dir_; }
    // Writes the queue's printcap entry (fields after the name, ":sd=" is added) and the
    // configuration, starts lpd and waits until lpq gets the queue's status.
    bool Start(const std::string& fields, std::string& error);
    // An LPRng client program (lpr, lpq, lprm) in lpd's namespace, with PRINTER set to the queue.
    RunResult Client(const std::string& program, const std::vector<std::string>& args) const;
    // Waits until the queue holds no job and no server process is printing; false on timeout
    // (last gets lpq's last answer).
    bool WaitIdle(int timeoutMs, std::string* last = nullptr) const;
    // The queue's status file: the filter's messages land there.
    std::string Status() const;
    // Processes in lpd's mount namespace (lpd, its workers, their filters).
    std::vector<pid_t> Processes() const;

  private:
    void Stop();

    std::string dir_;
    std::string root_;
    std::string mountNamespace_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vltest
