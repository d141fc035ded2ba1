// Running the built programs as child processes, and scratch directories for their files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vltest {

std::string SourceDir();   // repository root
std::string BinDir();      // build/bin
std::string FilterBin();   // build/bin/rastertovellmar
std::string ToolBin();     // build/bin/vlprintconf
std::string JobInfoBin();  // build/bin/vljobinfo

struct RunResult {
    int pid = 0;         // the child's process id (names of its spool files)
    int status = -1;     // exit status, or -1 when killed by a signal
    int termSignal = 0;  // the signal that ended the process, or 0
    std::string out;
    std::string err;
};

struct RunOptions {
    std::optional<std::string> argv0;  // program name as the child sees it
    std::string stdinData;             // written to the child's stdin, then closed
    // Environment changes on top of the current environment: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdoutFile;  // when set, stdout goes to this file instead of a pipe
};

// A child with pipes on all three standard streams, for tests that act while it runs.
class Child {
  public:
    Child(const std::string& path, const std::vector<std::string>& args, const RunOptions& opt);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to stdin (blocking while also draining stdout and stderr); false on a broken pipe.
    bool Write(const std::string& data);
    void CloseStdin();
    // Reads output until stdout holds at least n bytes or the child ends.
    void PumpUntilStdout(size_t n, int timeoutMs);
    void Signal(int sig);
    RunResult Wait();
    const std::string& out() const { return result_.out; }

  private:
    bool Pump(int timeoutMs, const std::string* pending, size_t* written);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    RunResult result_;
};

// Waits until the process sits in the given system call (SYS_read, SYS_ppoll, ...), so that a
// test can act while a child blocks at a known point. False when that does not happen in time.
bool WaitForSyscall(pid_t pid, long syscallNumber, int timeoutMs = 20000);

RunResult Run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& opt = {});

// A fresh directory under $TMPDIR or /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
// Names in a directory (not "." or ".."), sorted.
std::vector<std::string> ListDir(const std::string& path);
// The permission bits of a file (07777), or -1 when it cannot be read.
int FileMode(const std::string& path);

// Sets the process's umask for the guard's lifetime (the children it starts inherit it).
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t old_;
};

}  // namespace vltest
