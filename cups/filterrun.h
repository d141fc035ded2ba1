// The print filter as a child process fed through a pipe, its temporary rc file, and the
// cancel that CUPS sends as SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "checkedio.h"

namespace vlcups {

using EnvList = std::vector<std::pair<std::string, std::string>>;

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

    // Starts path with args; standard input is a pipe, standard output and error are ours.
    // The environment is ours without kJobVariables, plus env. False with error set when the
    // pipe or process cannot be made; a program that cannot be run exits with status 127.
    bool Start(const std::string& path, const std::vector<std::string>& args, const EnvList& env,
               std::string& error);
    // False once the child stopped reading (or a cancel arrived).
    bool Write(const void* data, size_t size);
    void CloseInput();
    // Exit status, or 128 + signal number.
    int Wait();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
};

// A file in TMPDIR (or /tmp), mode 0600, removed when the object ends.
using TempFile = vlio::TempFile;

bool WriteAll(int fd, const void* data, size_t size);

// SIGTERM sets the cancel flag and is passed on to the print filter; SIGPIPE is ignored so
// that a print filter that ended shows up as a failed write.
void InstallCancelHandler();
void SetCancelTarget(pid_t pid);
bool Cancelled();

}  // namespace vlcups
