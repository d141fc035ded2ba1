#include "output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "filterrun.h"

namespace vllpd {
namespace {

// Small writes after each poll: a blocking write of more than the connection has room for
// could wait on a stalled printer past a cancel.
constexpr size_t kChunk = 4096;
constexpr int kPollMs = 200;
// How long a cancelled job waits for a printer that takes nothing (the print filter itself
// gives up its output 2 seconds after the cancel).
constexpr auto kGiveUpAfterCancel = std::chrono::seconds(3);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

}  // namespace

bool PrinterOutput::GivenUp() {
    if (!vldriver::Cancelled()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!cancelSeen_) {
        cancelSeen_ = now;
    }
    return now - *cancelSeen_ > kGiveUpAfterCancel;
}

bool PrinterOutput::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (GivenUp()) {
            return false;
        }
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        const int ready = poll(&out, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            closed_ = true;
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        // A peer that closed shows as POLLERR or POLLHUP: the write says which error it is.
        const ssize_t n = write(STDOUT_FILENO, p, std::min(size, kChunk));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            closed_ = true;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

CancelWatch::CancelWatch(std::function<void()> onCancel)
    : onCancel_(std::move(onCancel)), thread_(&CancelWatch::Run, this) {}

CancelWatch::~CancelWatch() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CancelWatch::Run() {
    std::unique_lock lock(mutex_);
    while (!done_) {
        if (vldriver::Cancelled()) {
            onCancel_();
            return;
        }
        changed_.wait_for(lock, kCancelPoll);
    }
}

}  // namespace vllpd
