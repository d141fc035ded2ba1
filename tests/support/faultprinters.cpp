/*
 * Runs a loopback printer on its own thread and reads the process table under /proc for fault
 * tests. The constructor binds and listens, then starts Serve, which accepts one connection at a
 * time and passes it to ServeConnection. Both threads share the mutex, the condition variable, the
 * pace and the received bytes: the test thread changes the pace and waits on the counts while the
 * printer thread reads. When a connection ends, its bytes become one entry of jobs_. The process
 * helpers parse /proc/PID/stat, cmdline and status, and poll with WaitUntil.
 */
#include "faultprinters.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vltest {
namespace {

// Small enough that the sender's writes stop within a few kilobytes of the printer's last read.
constexpr int kReceiveBuffer = 4096;

// The fields of /proc/PID/stat: the name and the parent.
bool ReadStat(pid_t pid, std::string& name, pid_t& parent, char& state) {
    // Also gives the one-letter state. The name sits in parentheses and may itself hold spaces or
    // ')', so the last ')' ends it; the state and parent pid follow one space later, as in "123 (a
    // b) S 1 ...".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return false;
    }
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    // A line with no fields after the name fails here rather than reading past the end.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) {
        return false;
    }
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    rest >> state >> parent;
    return static_cast<bool>(rest);
}

std::vector<pid_t> AllProcesses() {
    std::vector<pid_t> pids;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            char* end = nullptr;
            // Only all-digit entries of /proc are processes; names such as "self" leave end not at
            // '\0' and are skipped.
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid > 0 && *end == '\0') {
                pids.push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(d);
    }
    return pids;
}

}  // namespace

// ---- PacedPrinter -----------------------------------------------------------------------------

PacedPrinter::PacedPrinter(PrinterPace pace, int port) : pace_(pace) {
    // With port 0 the kernel picks a free port, which getsockname reads back into port_ below.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted connections inherit it.
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 4) != 0) {
        const std::string why = std::strerror(errno);
        close(listen_);
        throw std::runtime_error("cannot listen as the printer: " + why);
    }
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so port_ and listen_ are set before Serve uses them.
    thread_ = std::thread([this] { Serve(); });
}

PacedPrinter::~PacedPrinter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Wakes a ServeConnection that is waiting for a nonzero chunk or sitting in a pause, so it
    // sees stop_.
    changed_.notify_all();
    // Makes a blocked accept4 in Serve fail so that it sees stop_; the join comes before close so
    // the descriptor is not reused while the thread may still use it.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
}

void PacedPrinter::SetPace(PrinterPace pace) {
    {
        std::lock_guard lock(mutex_);
        pace_ = pace;
    }
    changed_.notify_all();
}

void PacedPrinter::Serve() {
    for (;;) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            std::lock_guard lock(mutex_);
            // Only an interrupted call or an aborted connection is retried; any other failure, or
            // a stop, ends the thread.
            if (stop_ || (errno != EINTR && errno != ECONNABORTED)) {
                return;
            }
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        changed_.notify_all();
        const bool more = ServeConnection(c);
        close(c);
        {
            std::lock_guard lock(mutex_);
            // Even a stream cut short by a stop is kept as a job. The clear is needed because a
            // moved-from string's contents are unspecified.
            jobs_.push_back(std::move(current_));
            current_.clear();
        }
        changed_.notify_all();
        if (!more) {
            return;
        }
    }
}

bool PacedPrinter::ServeConnection(int fd) {
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
        PrinterPace pace;
        {
            std::unique_lock lock(mutex_);
            // Not reading: the data waits in the sender's buffers until the pace changes.
            changed_.wait(lock, [this] { return stop_ || pace_.chunk != 0; });
            if (stop_) {
                return false;
            }
            pace = pace_;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;  // also looks at the pace and the stop again
        }
        // Reads at most the pace's chunk, capped by the 64 KiB buffer, so kCrawl takes 1024 bytes
        // and then pauses 100 ms: about 10 KB a second.
        const ssize_t n = read(fd, buf.data(), std::min(pace.chunk, buf.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream or a read error ends this connection but not the printer: Serve goes on to
        // accept the next.
        if (n <= 0) {
            return true;
        }
        std::unique_lock lock(mutex_);
        current_.append(buf.data(), static_cast<size_t>(n));
        changed_.notify_all();
        if (pace.pauseMs > 0) {
            // The pause ends early on a stop or when SetPace changes pauseMs, so a test need not
            // wait out a long pause.
            changed_.wait_for(lock, std::chrono::milliseconds(pace.pauseMs),
                              [this, &pace] { return stop_ || pace_.pauseMs != pace.pauseMs; });
        }
    }
}

size_t PacedPrinter::connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool PacedPrinter::WaitForConnections(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's value, so it is false only if the count was still short when the
    // time ran out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return accepted_ >= count; });
}

size_t PacedPrinter::currentBytes() {
    std::lock_guard lock(mutex_);
    return current_.size();
}

std::vector<std::string> SplitPrinterJobs(const std::string& stream) {
    // A trailer ends with the UEL and a line feed; the next job's header starts with the UEL.
    const std::string boundary = "\x1b%-12345X\n\x1b%-12345X@PJL";
    std::vector<std::string> jobs;
    size_t start = 0;
    for (size_t at; (at = stream.find(boundary, start)) != std::string::npos;) {
        // The cut goes after the trailer's UEL and line feed: with the 9-byte UEL, end is at + 10,
        // and the next job starts at its own UEL.
        const size_t end = at + boundary.find('\n') + 1;
        jobs.push_back(stream.substr(start, end - start));
        start = end;
    }
    if (start < stream.size()) {
        jobs.push_back(stream.substr(start));
    }
    return jobs;
}

// ---- The server's process ---------------------------------------------------------------------

pid_t AppServerPid(int port) {
    const std::string name = "vltest-app-" + std::to_string(port);
    for (pid_t pid : AllProcesses()) {
        std::string comm;
        pid_t parent = 0;
        char state = 0;
        // Only children of this test process count, so an application started by another test on
        // the same port is not found.
        if (!ReadStat(pid, comm, parent, state) || parent != getpid()) {
            continue;
        }
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string argv0;
        // argv[0] runs up to the first NUL of cmdline.
        std::getline(in, argv0, '\0');
        if (argv0 == name) {
            return pid;
        }
    }
    return -1;
}

std::vector<std::string> LiveDescendants(pid_t pid) {
    std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> parent, name
    for (pid_t p : AllProcesses()) {
        std::string name;
        pid_t parent = 0;
        char state = 0;
        // Zombies are left out of the table, so they are neither reported nor walked through.
        if (ReadStat(p, name, parent, state) && state != 'Z') {
            table[p] = {parent, name};
        }
    }
    std::vector<std::string> found;
    for (const auto& [p, entry] : table) {
        // Walks up the parent chain until it meets pid, reaches pid 1, or meets a parent not in
        // the table (0 ends the loop). For 300 under 200 under pid 100, 300 is found on its second
        // step.
        for (pid_t up = entry.first; up > 1;) {
            if (up == pid) {
                found.push_back(std::to_string(p) + " " + entry.second);
                break;
            }
            const auto it = table.find(up);
            up = it == table.end() ? 0 : it->second.first;
        }
    }
    return found;
}

long StatusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) {
            // strtol skips the blanks after the colon and stops at " kB": "VmRSS:    1234 kB"
            // gives 1234. The colon in key keeps one field name from matching a longer one.
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

bool ProcessRuns(pid_t pid) {
    std::string name;
    pid_t parent = 0;
    char state = 0;
    return ReadStat(pid, name, parent, state) && state != 'Z' && state != 'X';
}

bool WaitForExit(pid_t pid, int timeoutMs) {
    return WaitUntil(
        [pid] {
            siginfo_t info{};
            // WNOWAIT: the harness still reaps it.
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        },
        timeoutMs);
}

std::vector<std::string> WaitForNoDescendants(pid_t pid, int timeoutMs) {
    std::vector<std::string> left;
    WaitUntil(
        [&] {
            // left keeps the answer of the last poll, so on timeout it names what still ran then.
            left = LiveDescendants(pid);
            return left.empty();
        },
        timeoutMs);
    return left;
}

std::string JoinLines(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& i : items) {
        text += i + "\n";
    }
    return text;
}

std::string JobLogLines(const std::string& logFile) {
    std::ifstream in(logFile);
    std::string lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("] [Job ") != std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

std::string AppSocketPath(int port, const std::string& tmpDir) {
    // The framework's rule: /run/NAME.sock for root, else TMPDIR/NAMEUID.sock.
    const std::string base = "vltest-app-" + std::to_string(port);
    // For uid 1000 and port 8000 this is TMPDIR/vltest-app-80001000.sock: the uid follows the port
    // with nothing between them.
    return getuid() == 0 ? "/run/" + base + ".sock"
                         : tmpDir + "/" + base + std::to_string(getuid()) + ".sock";
}

}  // namespace vltest
