/*
 * Runs the print filter as a child process. Its stdin is a pipe the session writes canvas bytes
 * into, and a message reader takes its stderr line by line. A signal handler sets a global cancel
 * flag and forwards SIGTERM to the child's pid, which Start registers and Wait clears. Every write
 * checks that flag. Inherit and RedirectOutput must come before Start. The destructor closes the
 * input and waits for a running child.
 */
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

namespace vldriver {
namespace {

struct CancelState {
    // volatile sig_atomic_t lets the handler set the flag and the main flow read it.
    volatile sig_atomic_t cancelled = 0;
    volatile pid_t target = -1;
};
CancelState g_cancel;

// Only sets a flag and calls kill, both allowed in a signal handler.
void OnTerm(int) {
    g_cancel.cancelled = 1;
    if (g_cancel.target > 0) {
        kill(g_cancel.target, SIGTERM);
    }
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
    // With SIGPIPE ignored, writing to a filter that has exited fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void SetCancelTarget(pid_t pid) {
    g_cancel.target = pid;
}
bool Cancelled() {
    return g_cancel.cancelled != 0;
}

bool WriteParts(int fd, const iovec* parts, int count) {
    // More parts than this would make writev fail, so they go in rounds.
    constexpr int kMaxParts = 1024;  // IOV_MAX on Linux
    while (count > 0) {
        const ssize_t n = writev(fd, parts, std::min(count, kMaxParts));
        if (n < 0) {
            // Interrupted writes retry unless the interruption was a cancel.
            if (errno == EINTR && !Cancelled()) {
                continue;
            }
            return false;
        }
        auto done = static_cast<size_t>(n);
        // Skips parts written in full. Example: parts of 100 and 200 bytes with 150 written: the
        // first is dropped and done is 50.
        for (; count > 0 && done >= parts->iov_len; ++parts, --count) {
            done -= parts->iov_len;
        }
        if (done > 0) {
            // The partly written part is finished with WriteFull, here its last 150 bytes.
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

bool PrintFilterProcess::Start(const std::string& path, const std::vector<std::string>& args,
                               const EnvList& env, std::string& error) {
    int in[2];
    int err[2];
    // Close-on-exec keeps the pipes' ends out of other children; Spawn installs the child's ends
    // as its standard streams.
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
    SpawnSpec spec;
    spec.path = path;
    spec.args = args;
    spec.env = env;
    // The job's variables are dropped from the filter's environment.
    spec.dropEnv.assign(std::begin(kJobVariables), std::end(kJobVariables));
    spec.stdinFd = inRead.get();
    spec.stdoutFd = out_;
    spec.stderrFd = errWrite.get();
    spec.inheritFd = inheritFd_;
    spec.inheritTarget = inheritTarget_;
    pid_ = Spawn(spec, error);
    if (pid_ < 0) {
        return false;
    }
    // The parent keeps only the write end of the input pipe.
    in_ = std::move(inWrite);
    // Large pipe buffers mean fewer switches between us and the print filter; the system's
    // limit may refuse them, which costs only speed.
    (void)fcntl(in_.get(), F_SETPIPE_SZ, 1 << 20);
    // Set after Spawn so a signal from now on terminates this child.
    SetCancelTarget(pid_);
    // Lines go to the callback when one is set, else to the session's own stderr.
    messages_.Start(std::move(errRead), [this](std::string_view line) {
        if (onMessage_) {
            onMessage_(line);
        } else {
            std::string text(line);
            text += '\n';
            (void)vlio::WriteFull(STDERR_FILENO, text.data(), text.size());
        }
    });
    return true;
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
    // Fails after Cancel, after a cancel signal and after CloseInput.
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
    // Closing the input first lets the filter see the end of its input and exit before the wait.
    // The cancel target is cleared only after the child is reaped.
    CloseInput();
    const int status = WaitChild(pid_);
    messages_.Join();
    SetCancelTarget(-1);
    pid_ = -1;
    return status;
}

}  // namespace vldriver
