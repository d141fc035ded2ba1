/*
 * Starts child processes with fork and execve, waits for them and reads their messages. Prepare
 * builds the environment and argument arrays as owned strings in a ChildSetup before fork. Between
 * fork and exec, RunChild then only rewires descriptors, sets limits, resets signals and calls
 * execve. Spawn returns the pid for WaitChild to reap. LineReader runs Run on a thread of its own,
 * which splits the child's output at newlines and remembers the last error line until Join.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace vldriver {
namespace {

struct ChildSetup {
    std::vector<std::string> envText;
    std::vector<char*> envp;
    std::vector<std::string> argText;
    std::vector<char*> argv;
    std::string execFailed;
};

// An entry matches a name only when '=' follows the name, so dropping "LANG" leaves "LANGUAGE=..."
// in place.
bool Dropped(const SpawnSpec& spec, const char* entry) {
    return std::any_of(spec.dropEnv.begin(), spec.dropEnv.end(), [entry](const std::string& n) {
        return std::strncmp(entry, n.c_str(), n.size()) == 0 && entry[n.size()] == '=';
    });
}

// Everything the child needs is built before fork: after it only async-signal-safe calls.
void Prepare(const SpawnSpec& spec, ChildSetup& c) {
    for (const auto& [name, value] : spec.env) {
        c.envText.push_back(name + "=" + value);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited variable that spec.env also sets is left out, so the child sees only the
        // spec's value, appended after the surviving inherited ones.
        const bool replaced = std::any_of(spec.env.begin(), spec.env.end(), [e](const auto& v) {
            return std::strncmp(*e, v.first.c_str(), v.first.size()) == 0 &&
                   (*e)[v.first.size()] == '=';
        });
        if (!replaced && !Dropped(spec, *e)) {
            c.envp.push_back(*e);
        }
    }
    // These pointers point into envText and argText, which are not resized afterwards, so they
    // stay valid until execve.
    for (std::string& s : c.envText) {
        c.envp.push_back(s.data());
    }
    c.envp.push_back(nullptr);
    c.argText = spec.args;
    for (std::string& s : c.argText) {
        c.argv.push_back(s.data());
    }
    c.argv.push_back(nullptr);
    // Built here because building a string after fork is not async-signal-safe.
    c.execFailed = "ERROR: Cannot run " + spec.path + "\n";
}

// In the child: fd as target, open across exec. dup2 onto itself keeps close-on-exec: then the
// flag is cleared instead.
void Inherit(int fd, int target) {
    if (fd < 0) {
        return;
    }
    if (fd == target) {
        fcntl(target, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// In the child, between fork and exec.
[[noreturn]] void RunChild(const SpawnSpec& spec, ChildSetup& c, int devNull) {
    // Standard input always gets a descriptor, /dev/null when none is given, so the child never
    // reads the parent's.
    dup2(spec.stdinFd >= 0 ? spec.stdinFd : devNull, STDIN_FILENO);
    if (spec.stdoutFd >= 0) {
        dup2(spec.stdoutFd, STDOUT_FILENO);
    }
    if (spec.stderrFd >= 0) {
        dup2(spec.stderrFd, STDERR_FILENO);
    }
    // The inherited descriptors are placed after the standard ones.
    Inherit(spec.inheritFd, spec.inheritTarget);
    Inherit(spec.inheritFd2, spec.inheritTarget2);
    if (spec.memoryBytes > 0) {
        // Soft and hard limits are equal, so the child cannot raise its address space limit.
        const rlimit limit{spec.memoryBytes, spec.memoryBytes};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (spec.cpuSeconds > 0) {
        // The hard limit lies five seconds above the soft one: at the soft limit the kernel sends
        // SIGXCPU, at the hard one SIGKILL.
        const rlimit limit{spec.cpuSeconds, spec.cpuSeconds + 5};
        setrlimit(RLIMIT_CPU, &limit);
    }
    // Ignored signals and the blocked mask survive exec, so these dispositions and the whole mask
    // are reset before execve.
    for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        std::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(spec.path.c_str(), c.argv.data(), c.envp.data());
    const int saved = errno;
    (void)vlio::WriteFull(STDERR_FILENO, c.execFailed.data(), c.execFailed.size());
    // 127 when the program does not exist, 126 for any other exec failure, as shells report them.
    _exit(saved == ENOENT ? 127 : 126);
}

}  // namespace

pid_t Spawn(const SpawnSpec& spec, std::string& error) {
    ChildSetup child;
    Prepare(spec, child);
    // Opened with close-on-exec before fork; the child uses it only through dup2.
    vlio::Fd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        RunChild(spec, child, devNull.get());
    }
    return pid;
}

int WaitChild(pid_t pid) {
    int status = 0;
    // Retries after interruptions by signals; any other failure returns 128, the same value as a
    // signal number of 0.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 128;
        }
    }
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// onLine_ is set before the thread starts because Run calls it; the thread owns fd from here on.
void LineReader::Start(vlio::Fd fd, Line onLine) {
    onLine_ = std::move(onLine);
    thread_ = std::thread(&LineReader::Run, this, std::move(fd));
}

void LineReader::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LineReader::Run(vlio::Fd in) {
    std::string pending;
    char buf[4096];
    // Every line reaches the callback, error lines included; lastError_ keeps only the most recent
    // error line.
    auto pass = [this](std::string_view line) {
        onLine_(line);
        if (line.starts_with("ERROR:") || line.starts_with("Error:")) {
            lastError_ = line;
        }
    };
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
        // Several lines from one read pass in order; the part after the last newline stays in
        // pending, so a read of "a\nb" passes "a" and keeps "b".
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            pass(std::string_view(pending.data() + start, end - start));
        }
        pending.erase(0, start);
    }
    // Output that ends without a newline is still passed on once the pipe closes.
    if (!pending.empty()) {
        pass(pending);
    }
}

}  // namespace vldriver
