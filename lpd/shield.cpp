/*
 * Runs the job in a forked child with its own process group, while the parent only relays cancel
 * signals to it as SIGTERM and waits. The child's exit status becomes the parent's; a death by
 * signal or a failed fork becomes 1.
 */
#include "shield.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filterrun.h"

namespace vllpd {
namespace {

struct ShieldState {
    volatile pid_t job = -1;
};
ShieldState g_shield;

void PassOn(int) {
    if (g_shield.job > 0) {
        kill(g_shield.job, SIGTERM);
    }
}

constexpr int kCancelSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

}  // namespace

int RunShielded(const std::function<int()>& job) {
    // Signals that arrive before the child knows its pid wait until the handlers are in place.
    sigset_t cancel;
    sigset_t saved;
    sigemptyset(&cancel);
    for (const int sig : kCancelSignals) {
        sigaddset(&cancel, sig);
    }
    // Blocking the cancel signals across the fork keeps any that arrive early pending until the
    // child has its cancel handler and the parent has PassOn.
    sigprocmask(SIG_BLOCK, &cancel, &saved);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "ERROR: Cannot start the job's process: %s.\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // A parent that is killed outright takes the job with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        vldriver::InstallCancelHandler();
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        // If the parent died before prctl took effect, no death signal will ever come, so the
        // child exits instead.
        if (getppid() != parent) {
            std::exit(1);
        }
        std::exit(job());
    }
    g_shield.job = pid;
    struct sigaction sa {};
    sa.sa_handler = PassOn;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kCancelSignals) {
        sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    int status = 0;
    // PassOn interrupts waitpid with EINTR, so the wait is retried.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "ERROR: The job's process ended with signal %d (%s).\n",
                     WTERMSIG(status), strsignal(WTERMSIG(status)));
        return 1;
    }
    return WEXITSTATUS(status);
}

}  // namespace vllpd
