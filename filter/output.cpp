#include "output.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "cancel.h"

namespace {

// How long a cancelled job may still wait for its output before giving it up.
constexpr std::chrono::milliseconds kCancelGrace{2000};

struct Output {
    FILE* guarded = nullptr;
    // A pipe, socket or device can block a write: those are waited for with poll and written
    // in pieces that fit once poll says so. A regular file never blocks.
    bool pollable = false;
    bool cancelSeen = false;
    std::chrono::steady_clock::time_point giveUpAt{};
};
Output g_out;

// True when fd 1 can take at least PIPE_BUF bytes; false once a cancelled job's grace is over.
bool WaitWritable() {
    for (;;) {
        timespec limit{};
        const timespec* timeout = nullptr;
        if (CancelRequested()) {
            const auto now = std::chrono::steady_clock::now();
            if (!g_out.cancelSeen) {
                g_out.cancelSeen = true;
                g_out.giveUpAt = now + kCancelGrace;
            }
            if (now >= g_out.giveUpAt) {
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(g_out.giveUpAt - now);
            limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
            timeout = &limit;
        }
        // SIGTERM, when caught, is let through only for the wait itself.
        sigset_t waitMask;
        sigprocmask(SIG_SETMASK, nullptr, &waitMask);
        sigdelset(&waitMask, SIGTERM);
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        const int rv = ppoll(&p, 1, timeout, &waitMask);
        if (rv > 0 || (rv < 0 && errno != EINTR)) {
            return true;  // writable, or let the write report the problem
        }
    }
}

ssize_t GuardedWrite(void* /*cookie*/, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t piece = n - done;
        if (g_out.pollable) {
            if (!WaitWritable()) {
                errno = ECANCELED;
                break;
            }
            piece = std::min<size_t>(piece, PIPE_BUF);
        }
        const ssize_t w = write(STDOUT_FILENO, data + done, piece);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
    // Fewer bytes than asked mark the stream as failed.
    return static_cast<ssize_t>(done);
}

}  // namespace

FILE* JobOut() {
    return g_out.guarded != nullptr ? g_out.guarded : stdout;
}

void JobOutGuard() {
    if (g_out.guarded != nullptr) {
        return;
    }
    struct stat st {};
    g_out.pollable = fstat(STDOUT_FILENO, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    cookie_io_functions_t io{};
    io.write = GuardedWrite;
    g_out.guarded = fopencookie(nullptr, "w", io);
}
