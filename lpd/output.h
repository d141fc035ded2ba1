// The printer side of an input filter: the printer job written to standard output (the
// spooler's connection to the printer, or the device), and the cancel that reaches the job by a
// signal while it waits on something else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vllpd {

// Writes the printer job to standard output as the printer takes it. A closed connection (the
// printer went away, EPIPE) makes the write fail and is remembered; after a cancel, a printer
// that takes nothing more is given up after a few seconds, so that the job can end.
class PrinterOutput {
  public:
    // From one thread (the session's pump).
    bool Write(const void* data, size_t size);
    bool closed() const { return closed_; }

  private:
    bool GivenUp();

    std::atomic<bool> closed_{false};
    std::optional<std::chrono::steady_clock::time_point> cancelSeen_;
};

// Calls onCancel once a cancel signal has arrived (vldriver::Cancelled), from a thread of its
// own, while the job's own thread may be blocked reading the renderer's pages.
class CancelWatch {
  public:
    explicit CancelWatch(std::function<void()> onCancel);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

  private:
    void Run();

    std::function<void()> onCancel_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace vllpd
