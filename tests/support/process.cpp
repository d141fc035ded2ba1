/*
 * Runs programs as child processes with pipes on stdin, stdout and stderr. One poll loop (Pump)
 * feeds stdin and drains both outputs, so a child that blocks on a full output pipe cannot stall
 * the test while the test is writing. Run does everything in one call. A Child object lets a test
 * step through the run itself, for example Write, PumpUntilStdout, Signal and then Wait; Wait
 * reaps the process into the RunResult it has been filling. Next to this are helpers for scratch
 * directories and files.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The POSIX process environment, used as the base environment for every child.
extern char** environ;

namespace vltest {

std::string SourceDir() {
    // VL_SOURCE_DIR and VL_BIN_DIR are preprocessor macros that must be defined when this file is
    // compiled.
    return VL_SOURCE_DIR;
}
std::string BinDir() {
    return VL_BIN_DIR;
}
std::string FilterBin() {
    return BinDir() + "/rastertovellmar";
}
std::string ToolBin() {
    return BinDir() + "/vlprintconf";
}
std::string JobInfoBin() {
    return BinDir() + "/vljobinfo";
}

namespace {

void SetNonBlocking(int fd) {
    // With O_NONBLOCK set, the read loops in Pump stop at EAGAIN instead of waiting on an empty
    // pipe, and a write to stdin takes only what fits.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The current environment comes first. Each opt.env entry then replaces a key, or removes it when
// it is nullopt. The map leaves one value per key, in sorted order. Environment strings without
// '=' are dropped.
std::vector<std::string> BuildEnv(const RunOptions& opt) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opt.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args, const RunOptions& opt) {
    int pin[2], pout[2], perr[2];
    // O_CLOEXEC keeps the pipe ends out of the program that is run. The dup2 calls in the child
    // make copies on 0, 1 and 2 without the flag, so those copies survive execve.
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // argv and envp are built before fork, so after fork the child calls only dup2, signal, execve
    // and _exit. Their pointers point into argvStore and envStore, which live until the
    // constructor returns.
    std::vector<std::string> argvStore;
    argvStore.push_back(opt.argv0.value_or(path));
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = BuildEnv(opt);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outFile = -1;
    if (!opt.stdoutFile.empty()) {
        // The file is opened in the parent, before fork, so a failure throws in the test process
        // instead of in the child.
        outFile = open(opt.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (outFile < 0)
            throw std::runtime_error("cannot open " + opt.stdoutFile);
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(pin[0], 0);
        dup2(outFile >= 0 ? outFile : pout[1], 1);
        dup2(perr[1], 2);
        // Run sets SIGPIPE to be ignored in the test process, and an ignored disposition survives
        // execve; the child therefore restores the default.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        // When execve fails, the child exits with status 127, and that is what Wait reports.
        _exit(127);
    }
    // The parent closes the child's ends of the pipes. Without this, stdout and stderr would never
    // reach EOF when the child exits, and the child would never see EOF on stdin when in_ is
    // closed.
    if (outFile >= 0)
        close(outFile);
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in_ = pin[1];
    out_ = pout[0];
    err_ = perr[0];
    SetNonBlocking(in_);
    SetNonBlocking(out_);
    SetNonBlocking(err_);
}

Child::~Child() {
    // A child that is still running when the object is destroyed is killed and reaped, so no
    // zombie stays behind and the pipes are closed.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
}

// One poll over whichever of stdout and stderr are still open, plus stdin when data is pending. It
// returns true on a timeout or on progress. It returns false when nothing is left to poll, when
// poll fails, or when stdin is broken or fails to write.
bool Child::Pump(int timeoutMs, const std::string* pending, size_t* written) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out_ >= 0) {
        outIdx = n;
        fds[n++] = {out_, POLLIN, 0};
    }
    if (err_ >= 0) {
        errIdx = n;
        fds[n++] = {err_, POLLIN, 0};
    }
    if (pending != nullptr && in_ >= 0) {
        inIdx = n;
        fds[n++] = {in_, POLLOUT, 0};
    }
    // With every descriptor closed nothing can make progress, so false ends the callers' loops.
    if (n == 0)
        return false;
    int r = poll(fds, n, timeoutMs);
    // A timeout (r == 0) returns true so that the callers keep going; a poll error returns false.
    if (r <= 0)
        return r == 0;
    char buf[65536];
    // Reads until EAGAIN. EOF (0 bytes) or any other error closes the descriptor and sets it to
    // -1, so later polls leave it out and Wait's loop can finish.
    auto drain = [&](int& fd, std::string& sink) {
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            close(fd);
            fd = -1;
            return;
        }
    };
    if (outIdx >= 0 && fds[outIdx].revents)
        drain(out_, result_.out);
    if (errIdx >= 0 && fds[errIdx].revents)
        drain(err_, result_.err);
    if (inIdx >= 0 && fds[inIdx].revents) {
        // POLLERR or POLLHUP on stdin means the child's read end is gone; this is reported as a
        // broken pipe without writing.
        if (fds[inIdx].revents & (POLLERR | POLLHUP))
            return false;
        // A partial write only advances *written; the next Pump sends the rest from there.
        ssize_t w = write(in_, pending->data() + *written, pending->size() - *written);
        if (w > 0)
            *written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
    return true;
}

bool Child::Write(const std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
        // Each Pump waits at most a second. A timeout still counts as success, so Write stops
        // early only when Pump returns false.
        if (!Pump(1000, &data, &written))
            return false;
    }
    return true;
}

void Child::CloseStdin() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Child::PumpUntilStdout(size_t n, int timeoutMs) {
    // waited grows by 10 for each Pump call, which counts poll timeouts rather than elapsed time.
    // The loop also stops once stdout is closed, that is, once the child has ended its output.
    for (int waited = 0; result_.out.size() < n && out_ >= 0 && waited < timeoutMs; waited += 10) {
        Pump(10, nullptr, nullptr);
    }
}

void Child::Signal(int sig) {
    kill(pid_, sig);
}

RunResult Child::Wait() {
    // stdin is closed first so that a child that reads to EOF can finish. Both outputs are then
    // drained to EOF before waitpid, so a child blocked on a full pipe can still exit.
    CloseStdin();
    while (out_ >= 0 || err_ >= 0)
        Pump(1000, nullptr, nullptr);
    if (pid_ > 0) {
        result_.pid = pid_;
        int st = 0;
        // waitpid is retried while it is interrupted by a signal.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        // Setting pid_ to -1 stops the destructor and later calls of Wait from reaping again; a
        // second Wait returns the stored result.
        pid_ = -1;
        // For a child ended by a signal, status keeps its default of -1 and only termSignal is
        // set.
        if (WIFEXITED(st)) {
            result_.status = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            result_.termSignal = WTERMSIG(st);
        }
    }
    return result_;
}

bool WaitForSyscall(pid_t pid, long syscallNumber, int timeoutMs) {
    // The first field of /proc/<pid>/syscall is the number of the system call the process is in. A
    // value starting with '-' is not accepted as a match.
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    // waited counts only the 5 ms sleeps, not the time spent reading the file, so the real wait
    // can be longer than timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        std::string text = ReadFile(path);
        if (!text.empty() && std::strtol(text.c_str(), nullptr, 10) == syscallNumber &&
            text[0] != '-') {
            // Seen twice in a row: the process is blocked there, not passing through.
            usleep(20000);
            text = ReadFile(path);
            if (!text.empty() && std::strtol(text.c_str(), nullptr, 10) == syscallNumber) {
                return true;
            }
        }
        usleep(5000);
    }
    return false;
}

RunResult Run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& opt) {
    // With SIGPIPE ignored, writing to a child that has exited gives an EPIPE error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    Child child(path, args, opt);
    // The result of Write is not checked; Wait still collects whatever output and status there
    // are.
    child.Write(opt.stdinData);
    return child.Wait();
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place inside
    // tmpl's buffer.
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vltest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

std::string ReadFile(const std::string& path) {
    // A missing or unreadable file yields an empty string, and WaitForSyscall relies on that.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
    struct stat st;
    // lstat does not follow a symlink, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

int FileMode(const std::string& path) {
    struct stat st {};
    // The mask keeps the permission bits together with setuid, setgid and sticky; -1 when stat
    // fails.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    // Restore write access first so that tests that made a directory read-only clean up too.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            chmod(it->path().c_str(), 0700);
    }
    chmod(path.c_str(), 0700);
    // Errors, including a path that does not exist, are swallowed through ec instead of throwing.
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vltest
