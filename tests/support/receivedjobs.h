// What a test printer has received: each ended connection's data as a job, and the data of the
// connection in progress. The printer's serving thread fills it under mutex_ and notifies
// changed_; tests wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vltest {

class ReceivedJobs {
  public:
    // Waits until `count` connections have ended; false on timeout.
    bool WaitForJobs(size_t count, int timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return jobs_.size() >= count; });
    }
    // Waits until the connection in progress has delivered at least `bytes`.
    bool WaitForBytes(size_t bytes, int timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return current_.size() >= bytes; });
    }
    std::vector<std::string> jobs() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

  protected:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> jobs_;
    std::string current_;
};

}  // namespace vltest
