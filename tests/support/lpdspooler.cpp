/*
 * Runs LPRng's lpd as a private spooler and provides a TCP printer on loopback for it to send to.
 * PrivateLpd makes a directory under /tmp, and Start writes the configuration, printcap and
 * permissions there, then forks unshare, which mounts an overlay on /etc in a new mount namespace
 * and execs into lpd. Clients and process lookups then reach lpd through that namespace, and Stop
 * ends lpd and everything left in it. LoopbackPrinter listens on an ephemeral port with one
 * acceptor thread and one reader thread per connection; they append to shared buffers under a
 * mutex and signal a condition variable that the Wait methods block on.
 */
#include "lpdspooler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "cupsd.h"  // FreeLoopbackPort

namespace vltest {
namespace {

using Clock = std::chrono::steady_clock;

// readlink writes no terminating NUL, so the string is built from the returned length; errors give
// "".
std::string LinkTarget(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// WNOHANG returns 0 while the child lives; once it has ended this call also reaps it, and later
// calls return false.
bool Running(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// lpd's configuration: every path it uses lies in dir, so instances never meet.
std::string LpdConf(const std::string& dir, int port) {
    const std::string p = std::to_string(port);
    return "lpd_port=127.0.0.1%" + p + "\nlpd_listen_port=127.0.0.1%" + p +
           "\nunix_socket_path=off\nlockfile=" + dir + "/run/lpd\nprintcap_path=" + dir +
           "/etc/printcap\nlpd_printcap_path=\nperms_path=" + dir +
           "/etc/lpd.perms\nuser=daemon\ngroup=lp\nserver_user=daemon\ndefault_tmp_dir=" + dir +
           "/tmp\nserver_tmp_dir=" + dir +
           "/tmp\n"
           // No copy limit (the client checks it), ephemeral source ports, no finished jobs
           // kept (an empty lpq means every job is done), no mail.
           "mc=0\noriginate_port=\ndone_jobs=0\nsendmail=\n";
}

// lpd in the foreground in a mount namespace of its own whose /etc has lpd.conf added;
// checkpc -f makes the spool directory. unshare and sh exec, so the child is lpd itself.
constexpr const char* kStartScript =
    "set -e\n"
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/ovl/up,workdir=$1/ovl/wk\" /etc\n"
    "\"$2/usr/sbin/checkpc\" -f >\"$1/checkpc.log\" 2>&1\n"
    "exec \"$2/usr/sbin/lpd\" -F -p \"127.0.0.1%$3\" -P off\n";

}  // namespace

std::string LprngRoot() {
    const char* env = std::getenv("VL_LPRNG_ROOT");
    // An unset or empty VL_LPRNG_ROOT falls back to kLprngCache.
    return env != nullptr && *env != '\0' ? env : kLprngCache;
}

std::string PrivateLpdUnavailable() {
    // Checks run in this order and the first failure is the reason returned; "" means every check
    // passed.
    if (geteuid() != 0) {
        return "a private LPRng needs root (a mount namespace, a spool owned by daemon)";
    }
    if (access((LprngRoot() + "/usr/sbin/lpd").c_str(), X_OK) != 0) {
        return "the lprng package is not unpacked in " + LprngRoot() +
               " (scripts/install-deps unpacks it; installing it would remove CUPS)";
    }
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
        if (access(tool, X_OK) != 0) {
            return std::string(tool) + " is missing (package util-linux)";
        }
    }
    return {};
}

// ---- the printer ----

LoopbackPrinter::LoopbackPrinter() {
    // addr has port 0 from zero-initialisation, so bind picks a free port and getsockname reads it
    // back.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once listen_ and port_ are set.
    acceptor_ = std::thread(&LoopbackPrinter::Accept, this);
}

LoopbackPrinter::~LoopbackPrinter() {
    {
        // stop_ is set under the mutex because each thread reads it under the same lock.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // shutdown wakes a poll on the listening socket; otherwise threads see stop_ within their 100
    // ms poll timeout.
    shutdown(listen_, SHUT_RDWR);
    // The acceptor is joined before readers_ is walked, so no thread is added to the vector during
    // the loop.
    acceptor_.join();
    close(listen_);
    for (std::thread& t : readers_) {
        t.join();
    }
}

void LoopbackPrinter::Accept() {
    for (;;) {
        pollfd p{listen_, POLLIN, 0};
        // The 100 ms timeout bounds how long a stop request goes unseen; the poll result is acted
        // on only once the lock is held.
        poll(&p, 1, 100);
        std::unique_lock lock(mutex_);
        if (stop_) {
            return;
        }
        if ((p.revents & POLLIN) == 0) {
            continue;
        }
        // Accepting and appending happen under the lock, so connections_.size() - 1 names the
        // entry just added and no waiter counts a connection without its entry.
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        connections_.emplace_back();
        // Serve gets an index, not a reference: connections_ may reallocate as later connections
        // arrive, and access by index under the lock stays valid.
        readers_.emplace_back(&LoopbackPrinter::Serve, this, connections_.size() - 1, fd);
        changed_.notify_all();
    }
}

void LoopbackPrinter::Serve(size_t index, int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        std::unique_lock lock(mutex_);
        if (stop_) {
            break;
        }
        if (p.revents == 0) {
            continue;
        }
        // The read runs unlocked so waiters and the acceptor are not held up while it blocks.
        lock.unlock();
        const ssize_t n = read(fd, buf, sizeof buf);
        lock.lock();
        // End of stream or a read error ends the connection; an interrupted read appends nothing
        // and polls again.
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
        connections_[index].data.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // ended is set after close, so a waiter that sees it knows the socket is gone.
    connections_[index].ended = true;
    changed_.notify_all();
}

bool LoopbackPrinter::WaitForConnections(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    // wait_for rechecks the predicate under the lock at each notify and returns its last value at
    // the timeout.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return connections_.size() >= count; });
}

bool LoopbackPrinter::WaitForEnded(size_t count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t ended = 0;
        for (const Connection& c : connections_) {
            ended += c.ended ? 1 : 0;
        }
        return ended >= count;
    });
}

bool LoopbackPrinter::WaitForBytes(size_t index, size_t bytes, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Also true when the connection ended short of bytes, so callers must compare the size
        // themselves.
        return connections_.size() > index &&
               (connections_[index].data.size() >= bytes || connections_[index].ended);
    });
}

std::vector<std::string> LoopbackPrinter::connections() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Connection& c : connections_) {
        // Copies under the lock, so readers may keep appending while the caller looks at the
        // result.
        out.push_back(c.data);
    }
    return out;
}

// ---- lpd ----

PrivateLpd::PrivateLpd() : root_(LprngRoot()) {
    // Under /tmp, which daemon can pass whatever TMPDIR says.
    char tmpl[] = "/tmp/vllpd.XXXXXX";
    // mkdtemp fills the X's with a unique name and creates the directory with mode 0700; the chmod
    // below opens it so daemon can traverse it.
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("cannot create a directory for lpd in /tmp");
    }
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    // ovl/up/lprng becomes /etc/lprng inside the namespace's overlay; ovl/wk is the overlay's work
    // directory, which must share a filesystem with up.
    for (const char* d : {"etc", "spool", "run", "ovl/up/lprng", "ovl/wk"}) {
        MakeDirs(dir_ + "/" + d);
    }
    MakeDirs(dir_ + "/tmp");
    // Sticky and world-writable, so lpd and its filters can create files there but not remove each
    // other's.
    chmod((dir_ + "/tmp").c_str(), 01777);
}

PrivateLpd::~PrivateLpd() {
    // Stop comes first so no process of lpd's writes into the tree while it is removed.
    Stop();
    RemoveTree(dir_);
}

bool PrivateLpd::Start(const std::string& fields, std::string& error) {
    // A fresh port each start; it goes into both lpd.conf and lpd's command line.
    port_ = FreeLoopbackPort();
    // Written into the overlay's upper layer, so lpd sees it as /etc/lprng/lpd.conf while the
    // host's /etc is unchanged.
    WriteFile(dir_ + "/ovl/up/lprng/lpd.conf", LpdConf(dir_, port_));
    WriteFile(dir_ + "/etc/lpd.perms", "DEFAULT ACCEPT\n");
    // The printcap holds one entry: the queue name, its spool directory under dir, then the
    // caller's fields.
    WriteFile(dir_ + "/etc/printcap",
              std::string(kQueue) + "\n  :sd=" + dir_ + "/spool/" + kQueue + "\n" + fields + "\n");
    const int log =
        open((dir_ + "/lpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // Standard input comes from /dev/null and both output streams go to lpd.log, which Start's
        // error messages quote.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // After "-c" the script's $0 is "lpd-ns" and $1, $2, $3 are dir, LPRng's root and the
        // port.
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "--", "/bin/sh",
              "-c", kStartScript, "lpd-ns", dir_.c_str(), root_.c_str(),
              std::to_string(port_).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Only the child writes the log from here on.
    close(log);
    const std::string lpd = root_ + "/usr/sbin/lpd";
    // Up to 400 polls 50 ms apart, about 20 seconds.
    for (int i = 0; i < 400; ++i) {
        // Running reaps an ended child, so pid_ is cleared and Stop has nothing to signal.
        if (!Running(pid_)) {
            pid_ = -1;
            error = "lpd ended while starting: " + ReadFile(dir_ + "/lpd.log") +
                    ReadFile(dir_ + "/checkpc.log");
            return false;
        }
        // Once the process is lpd, the namespace and its overlay are in place.
        if (LinkTarget("/proc/" + std::to_string(pid_) + "/exe") == lpd) {
            // lpq through the namespace must answer with a line starting "Printer: vlc@" and no
            // ERROR before lpd counts as ready; until then the loop keeps polling.
            const RunResult q = Client("lpq", {});
            if (q.out.rfind(std::string("Printer: ") + kQueue + "@", 0) == 0 &&
                q.out.find("ERROR") == std::string::npos) {
                // Recorded for Processes, which finds lpd and what it started by this namespace.
                mountNamespace_ = LinkTarget("/proc/" + std::to_string(pid_) + "/ns/mnt");
                return true;
            }
        }
        usleep(50000);
    }
    error = "lpd did not answer: " + ReadFile(dir_ + "/lpd.log");
    return false;
}

RunResult PrivateLpd::Client(const std::string& program,
                             const std::vector<std::string>& args) const {
    // nsenter -t pid_ -m runs the client in lpd's mount namespace, where /etc holds its lpd.conf,
    // so pid_ must come from a successful Start.
    std::vector<std::string> all{"-t", std::to_string(pid_), "-m", "--",
                                 root_ + "/usr/bin/" + program};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions opt;
    // PRINTER names the queue at lpd's port; LC_ALL=C keeps lpq's messages in the English that
    // Start and WaitIdle search for.
    opt.env = {{"PRINTER", std::string(kQueue) + "@127.0.0.1%" + std::to_string(port_)},
               {"LC_ALL", std::string("C")}};
    return Run("/usr/bin/nsenter", all, opt);
}

bool PrivateLpd::WaitIdle(int timeoutMs, std::string* last) const {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string out = Client("lpq", {}).out;
        if (last != nullptr) {
            *last = out;
        }
        // Idle needs all three: lpq reports no printable jobs, no "Server: pid" line shows a
        // printing process, and no "Rank" header lists jobs.
        if (out.find("no printable jobs in queue") != std::string::npos &&
            out.find("Server: pid") == std::string::npos && out.find("Rank") == std::string::npos) {
            return true;
        }
        // The deadline is checked after a query, so even a zero timeout asks lpq once.
        if (Clock::now() > end) {
            return false;
        }
        usleep(50000);
    }
}

std::string PrivateLpd::Status() const {
    // status.pr comes before status in the result.
    return ReadFile(dir_ + "/spool/" + kQueue + "/status.pr") +
           ReadFile(dir_ + "/spool/" + kQueue + "/status");
}

std::vector<pid_t> PrivateLpd::Processes() const {
    std::vector<pid_t> found;
    // With no namespace recorded, or one equal to the test's own, every process would match, so
    // none are returned.
    if (mountNamespace_.empty() || mountNamespace_ == LinkTarget("/proc/self/ns/mnt")) {
        return found;
    }
    for (const std::string& name : ListDir("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
        // Non-numeric /proc names give 0 and are skipped; a process whose link cannot be read
        // gives "" and never matches the recorded namespace.
        if (pid > 0 && LinkTarget("/proc/" + name + "/ns/mnt") == mountNamespace_) {
            found.push_back(pid);
        }
    }
    return found;
}

void PrivateLpd::Stop() {
    if (pid_ <= 0) {
        return;
    }
    // lpd gets SIGTERM and up to 250 checks 20 ms apart, about 5 seconds, to exit and be reaped.
    kill(pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 250 && !reaped; ++i) {
        reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) {
            usleep(20000);
        }
    }
    // Workers and filters left in lpd's namespace: all of them were started by this lpd.
    for (const int sig : {SIGTERM, SIGKILL}) {
        // Each round signals every process in the namespace, then waits up to 100 x 20 ms for it
        // to empty; SIGKILL follows SIGTERM for whatever is left.
        for (const pid_t p : Processes()) {
            kill(p, sig);
        }
        for (int i = 0; i < 100 && !Processes().empty(); ++i) {
            usleep(20000);
        }
    }
    // If lpd was never reaped it is killed and waited for without a timeout, so no child is left
    // unreaped.
    if (!reaped) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A second Stop, e.g. from the destructor, returns at once.
    pid_ = -1;
}

}  // namespace vltest
