// vltime FILE COMMAND [ARGS...]: runs COMMAND with this process's standard streams and appends
// one line to FILE: wall seconds, CPU seconds (user + system), peak RSS in KiB, exit status.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Example: 1 s and 250000 µs gives 1.25.
double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: vltime FILE COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    // The clock starts before the fork, so the wall time includes the fork and the exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "vltime: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        // argv + 2 is already a null-terminated argument vector for the command, and execvp looks
        // the command up on PATH.
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "vltime: %s: %s\n", argv[2], std::strerror(errno));
        // _exit keeps the child from flushing stdio buffers copied from the parent; 127 follows
        // the shell's status for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 collects the child's status and its resource usage together; a wait cut short by a
    // signal is retried.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "vltime: wait4: %s\n", std::strerror(errno));
            return 1;
        }
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    // A child killed by signal 9 reports 137, as shells do.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(argv[1], "a");
    if (out == nullptr) {
        std::fprintf(stderr, "vltime: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "%.6f %.6f %ld %d\n", wall.count(),
                 Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss, exitStatus);
    std::fclose(out);
    // vltime exits with the command's own status, so scripts see the command's result.
    return exitStatus;
}
