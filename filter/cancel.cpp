#include "cancel.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>

namespace {

volatile sig_atomic_t g_cancelFlag = 0;

void OnSigterm(int) {
    g_cancelFlag = 1;
}

sigset_t TermSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void CancelArm() {
    struct sigaction sa {};
    sa.sa_handler = OnSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigset_t set = TermSet();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void CancelDisarm() {
    signal(SIGTERM, SIG_IGN);
    sigset_t set = TermSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool CancelRequested() {
    if (g_cancelFlag != 0) {
        return true;
    }
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1) {
        struct sigaction sa {};
        // Only a pending signal that will be caught asks for a cancel.
        if (sigaction(SIGTERM, nullptr, &sa) == 0 && sa.sa_handler == OnSigterm) {
            g_cancelFlag = 1;
        }
    }
    return g_cancelFlag != 0;
}

bool CancelWaitReadable(int fd) {
    sigset_t waitMask;
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    for (;;) {
        if (CancelRequested()) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // SIGTERM is let through only for the duration of the wait itself.
        int rv = ppoll(&p, 1, nullptr, &waitMask);
        if (rv > 0) {
            return true;
        }
        if (rv < 0 && errno != EINTR) {
            return true;  // let the read report the problem
        }
    }
}
