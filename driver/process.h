// Child processes of the driver (the print filter, the renderer, the image converter): started
// with everything prepared before fork, their messages read line by line on a thread of their
// own, their end waited for.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "checkedio.h"

namespace vldriver {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SpawnSpec {
    std::string path;
    std::vector<std::string> args;     // args[0] is the program's name
    EnvList env;                       // added to ours
    std::vector<std::string> dropEnv;  // our variables the child must not see
    int stdinFd = -1;                  // -1: /dev/null
    int stdoutFd = -1;                 // -1: ours
    int stderrFd = -1;                 // -1: ours
    int inheritFd = -1;                // given to the child as inheritTarget
    int inheritTarget = -1;
    int inheritFd2 = -1;  // a second one, as inheritTarget2
    int inheritTarget2 = -1;
    rlim_t memoryBytes = 0;  // address space limit, 0 for none
    rlim_t cpuSeconds = 0;   // processor time limit, 0 for none
};

// Starts the child; its pid, or -1 with error set. A program that cannot be run exits with
// status 127 (126 when it exists), after saying so on its standard error.
pid_t Spawn(const SpawnSpec& spec, std::string& error);

// Waits for the child: its exit status, or 128 + the signal that ended it.
int WaitChild(pid_t pid);

// Reads a child's standard error on a thread of its own and passes on every line (without its
// line end) as it comes; keeps the last "ERROR:" (or "Error:") line.
class LineReader {
  public:
    using Line = std::function<void(std::string_view line)>;

    LineReader() = default;
    ~LineReader() { Join(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    void Start(vlio::Fd fd, Line onLine);
    // Waits until the child closed its end.
    void Join();
    // Complete once Join returned.
    const std::string& lastError() const { return lastError_; }

  private:
    void Run(vlio::Fd fd);

    Line onLine_;
    std::thread thread_;
    std::string lastError_;
};

}  // namespace vldriver
