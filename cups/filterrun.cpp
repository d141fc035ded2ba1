/*
 * Runs the print filter as a child process that reads the job from a pipe, and turns the SIGTERM
 * that CUPS sends into a cancel. InstallCancelHandler sets the handler first. Start forks the
 * child and makes it the cancel target. Write feeds the pipe until the child stops reading or a
 * cancel arrives. Wait closes the pipe, reaps the child and clears the target. g_cancel is shared
 * by the signal handler and normal code, so its fields are volatile and are only ever set or read
 * whole.
 */
#include "filterrun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vlcups {
namespace {

// target stays -1 while no child runs, so OnTerm then signals no process.
struct CancelState {
    volatile sig_atomic_t cancelled = 0;
    volatile pid_t target = -1;
};
CancelState g_cancel;

// Runs in signal context. It only sets the flag and calls kill, both async-signal-safe, so the
// filter ends together with the job.
void OnTerm(int) {
    g_cancel.cancelled = 1;
    if (g_cancel.target > 0) {
        kill(g_cancel.target, SIGTERM);
    }
}

// Matches NAME= exactly: OWNER matches "OWNER=x" but not "OWNERS=x" or a bare "OWNER".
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

// sa_flags stays zero, so an interrupted write or waitpid fails with EINTR. WriteAll then stops if
// a cancel arrived, and Wait retries.
void InstallCancelHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void SetCancelTarget(pid_t pid) {
    g_cancel.target = pid;
}
bool Cancelled() {
    return g_cancel.cancelled != 0;
}

// Loops over short writes. EINTR is retried unless a cancel arrived; any other error, such as
// EPIPE from a filter that ended, returns false.
bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR && !Cancelled()) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Closing the pipe first lets the filter see end of input, so waiting for it does not block on a
// filter still reading.
PrintFilterProcess::~PrintFilterProcess() {
    CloseInput();
    if (pid_ > 0) {
        Wait();
    }
}

bool PrintFilterProcess::Start(const std::string& path, const std::vector<std::string>& args,
                               const EnvList& env, std::string& error) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // The parent's environment is copied without the job variables and env is appended, so only
    // this job's values reach the filter.
    for (char** e = environ; *e != nullptr; ++e) {
        if (!IsJobVariable(*e)) {
            envp.push_back(*e);
        }
    }
    for (std::string& s : envText) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& s : argText) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const std::string execFailed = "ERROR: Cannot run the print filter " + path + "\n";

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed filter. dup2 gives the child a standard
    // input without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // The child restores default SIGPIPE and SIGTERM handling before exec. If exec fails, it
    // writes the prebuilt message and exits with 127 for a missing program, else 126.
    if (pid_ == 0) {
        dup2(fds[0], STDIN_FILENO);
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        const int saved = errno;
        (void)!write(STDERR_FILENO, execFailed.data(), execFailed.size());
        _exit(saved == ENOENT ? 127 : 126);
    }
    // The parent keeps only the write end and makes the child the target of a later SIGTERM.
    close(fds[0]);
    in_ = fds[1];
    SetCancelTarget(pid_);
    return true;
}

bool PrintFilterProcess::Write(const void* data, size_t size) {
    return in_ >= 0 && !Cancelled() && WriteAll(in_, data, size);
}

void PrintFilterProcess::CloseInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// Returns 128 when waitpid fails with anything but EINTR. A child killed by a signal gives 128
// plus the signal number, e.g. 143 for SIGTERM.
int PrintFilterProcess::Wait() {
    CloseInput();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return 128;
        }
    }
    SetCancelTarget(-1);
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

}  // namespace vlcups
