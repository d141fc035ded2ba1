// The print filter as a child process fed through a pipe, its temporary rc file, and the
// cancel that a spooler sends as SIGTERM.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "checkedio.h"
#include "process.h"

namespace vldriver {

// The job's variables that the print filter reads; a value left over in the environment must
// not leak into a job that does not set it.
inline constexpr const char* kJobVariables[] = {"OWNER", "TITLE", "PASSWORD", "OUTPUTTRAY",
                                                "VLREDVAL"};

class PrintFilterProcess {
  public:
    PrintFilterProcess() = default;
    ~PrintFilterProcess();
    PrintFilterProcess(const PrintFilterProcess&) = delete;
    PrintFilterProcess& operator=(const PrintFilterProcess&) = delete;

    // Starts path with args; standard input is a pipe, standard output is ours, and what it
    // says on standard error is passed on to ours line by line. The environment is ours
    // without kJobVariables, plus env. False with error set when the pipe or process cannot
    // be made; a program that cannot be run exits with status 127.
    bool Start(const std::string& path, const std::vector<std::string>& args, const EnvList& env,
               std::string& error);
    // Before Start, for a program whose own standard output and error are not the print
    // filter's: the printer job goes to outFd (-1: our standard output), and each message line
    // (without its line end) to onMessage, on a thread of its own, instead of our standard
    // error.
    void RedirectOutput(int outFd, std::function<void(std::string_view line)> onMessage);
    // Before Start: the child gets fd as descriptor target (and no other of ours).
    void Inherit(int fd, int target);
    // False once the child stopped reading (or a cancel arrived).
    bool Write(const iovec* parts, int count);
    bool Write(const void* data, size_t size);
    void CloseInput();
    // Asks the print filter to end the job early (it finishes it with its trailer); nothing is
    // written to it after that. From any thread.
    void Cancel();
    // Exit status, or 128 + signal number.
    int Wait();
    // The last "ERROR:" (or "Error:") line the print filter wrote, without its line end;
    // complete once Wait returned.
    const std::string& LastError() const { return messages_.lastError(); }

  private:
    std::atomic<pid_t> pid_{-1};
    vlio::Fd in_;
    LineReader messages_;
    int out_ = -1;
    int inheritFd_ = -1;
    int inheritTarget_ = -1;
    std::atomic<bool> cancelled_{false};
    std::function<void(std::string_view)> onMessage_;
};

// A file in TMPDIR (or /tmp), mode 0600, removed when the object ends.
using TempFile = vlio::TempFile;

// Writes all parts, resuming after partial writes; false with errno set on failure, or when
// a cancel interrupted it.
bool WriteParts(int fd, const iovec* parts, int count);

// SIGTERM (and SIGINT, SIGHUP, SIGQUIT) sets the cancel flag and is passed on to the print filter;
// SIGPIPE is ignored so that a print filter that ended shows up as a failed write.
void InstallCancelHandler();
void SetCancelTarget(pid_t pid);
bool Cancelled();

}  // namespace vldriver
