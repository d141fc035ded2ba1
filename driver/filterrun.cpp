#include "filterrun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "checkedio.h"

extern char** environ;

namespace vldriver {
namespace {

struct CancelState {
    volatile sig_atomic_t cancelled = 0;
    volatile pid_t target = -1;
};
CancelState g_cancel;

void OnTerm(int) {
    g_cancel.cancelled = 1;
    if (g_cancel.target > 0) {
        kill(g_cancel.target, SIGTERM);
    }
}

bool IsJobVariable(const char* entry) {
    for (const char* name : kJobVariables) {
        const size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') {
            return true;
        }
    }
    return false;
}

}  // namespace

void InstallCancelHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    // An interrupt, a hangup or a quit cancels the job the same way: the print filter ends
    // the job with its trailer.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void SetCancelTarget(pid_t pid) {
    g_cancel.target = pid;
}
bool Cancelled() {
    return g_cancel.cancelled != 0;
}

bool WriteParts(int fd, const iovec* parts, int count) {
    constexpr int kMaxParts = 1024;  // IOV_MAX on Linux
    while (count > 0) {
        const ssize_t n = writev(fd, parts, std::min(count, kMaxParts));
        if (n < 0) {
            if (errno == EINTR && !Cancelled()) {
                continue;
            }
            return false;
        }
        auto done = static_cast<size_t>(n);
        for (; count > 0 && done >= parts->iov_len; ++parts, --count) {
            done -= parts->iov_len;
        }
        if (done > 0) {
            if (!vlio::WriteFull(fd, static_cast<const char*>(parts->iov_base) + done,
                                 parts->iov_len - done)) {
                return false;
            }
            ++parts;
            --count;
        }
    }
    return true;
}

PrintFilterProcess::~PrintFilterProcess() {
    CloseInput();
    if (pid_ > 0) {
        Wait();
    }
}

namespace {

struct ChildSetup {
    std::vector<std::string> envText;
    std::vector<char*> envp;
    std::vector<std::string> argText;
    std::vector<char*> argv;
};

// Everything the child needs is built before fork: after it only async-signal-safe calls.
void Prepare(const std::vector<std::string>& args, const EnvList& env, ChildSetup& c) {
    for (const auto& [name, value] : env) {
        c.envText.push_back(name + "=" + value);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        if (!IsJobVariable(*e)) {
            c.envp.push_back(*e);
        }
    }
    for (std::string& s : c.envText) {
        c.envp.push_back(s.data());
    }
    c.envp.push_back(nullptr);
    c.argText = args;
    for (std::string& s : c.argText) {
        c.argv.push_back(s.data());
    }
    c.argv.push_back(nullptr);
}

}  // namespace

bool PrintFilterProcess::Start(const std::string& path, const std::vector<std::string>& args,
                               const EnvList& env, std::string& error) {
    ChildSetup child;
    Prepare(args, env, child);
    const std::string execFailed = "ERROR: Cannot run the print filter " + path + "\n";

    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    vlio::Fd inRead(in[0]);
    vlio::Fd inWrite(in[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    vlio::Fd errRead(err[0]);
    vlio::Fd errWrite(err[1]);
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        dup2(inRead.get(), STDIN_FILENO);
        dup2(errWrite.get(), STDERR_FILENO);
        if (out_ >= 0) {
            dup2(out_, STDOUT_FILENO);
        }
        if (inheritFd_ >= 0) {
            // dup2 onto itself keeps close-on-exec: then the flag is cleared instead.
            if (inheritFd_ == inheritTarget_) {
                fcntl(inheritTarget_, F_SETFD, 0);
            } else {
                dup2(inheritFd_, inheritTarget_);
            }
        }
        std::signal(SIGPIPE, SIG_DFL);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            std::signal(sig, SIG_DFL);
        }
        execve(path.c_str(), child.argv.data(), child.envp.data());
        const int saved = errno;
        (void)vlio::WriteFull(STDERR_FILENO, execFailed.data(), execFailed.size());
        _exit(saved == ENOENT ? 127 : 126);
    }
    in_ = std::move(inWrite);
    // Large pipe buffers mean fewer switches between us and the print filter; the system's
    // limit may refuse them, which costs only speed.
    (void)fcntl(in_.get(), F_SETPIPE_SZ, 1 << 20);
    SetCancelTarget(pid_);
    messages_ = std::thread(&PrintFilterProcess::PassMessages, this, errRead.Release());
    return true;
}

// Runs on its own thread until the print filter closes its standard error.
void PrintFilterProcess::PassMessages(int fd) {
    vlio::Fd in(fd);
    std::string pending;
    char buf[4096];
    for (;;) {
        // Whatever has arrived, not a full buffer: each line passes on as it comes.
        const ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string_view line(pending.data() + start, end - start);
            if (onMessage_) {
                onMessage_(line);
            } else {
                (void)vlio::WriteFull(STDERR_FILENO, line.data(), line.size() + 1);
            }
            if (line.starts_with("ERROR:") || line.starts_with("Error:")) {
                lastError_ = line;
            }
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && onMessage_) {
        onMessage_(pending);
    } else if (!pending.empty()) {
        pending += '\n';
        (void)vlio::WriteFull(STDERR_FILENO, pending.data(), pending.size());
    }
}

void PrintFilterProcess::Inherit(int fd, int target) {
    inheritFd_ = fd;
    inheritTarget_ = target;
}

void PrintFilterProcess::RedirectOutput(int outFd,
                                        std::function<void(std::string_view line)> onMessage) {
    out_ = outFd;
    onMessage_ = std::move(onMessage);
}

bool PrintFilterProcess::Write(const iovec* parts, int count) {
    return in_.valid() && !cancelled_ && !Cancelled() && WriteParts(in_.get(), parts, count);
}

bool PrintFilterProcess::Write(const void* data, size_t size) {
    const iovec part{const_cast<void*>(data), size};
    return Write(&part, 1);
}

void PrintFilterProcess::CloseInput() {
    in_.Reset();
}

void PrintFilterProcess::Cancel() {
    cancelled_ = true;
    if (const pid_t pid = pid_; pid > 0) {
        kill(pid, SIGTERM);
    }
}

int PrintFilterProcess::Wait() {
    CloseInput();
    int status = 0;
    bool reaped = true;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            reaped = false;
            break;
        }
    }
    if (messages_.joinable()) {
        messages_.join();
    }
    SetCancelTarget(-1);
    pid_ = -1;
    if (!reaped) {
        return 128;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace vldriver
