// A cupsd of its own, for tests that print through CUPS: a temporary directory with its
// configuration, spool and logs, the system's filters, backends and helpers copied into a
// private ServerBin, a socket and a port on the loopback, run as lp when we are root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace vltest {

// A free port on 127.0.0.1, held for a minute for a server that binds it with SO_REUSEADDR.
int FreeLoopbackPort();

class PrivateCupsd {
  public:
    // Prepares the directory; throws when that fails, leaving nothing behind.
    PrivateCupsd();
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // Lines added to cups-files.conf (SetEnv, DataDir, FileDevice, ...); before Start.
    void AddFilesConf(const std::string& lines) { filesConf_ += lines; }
    // Hands the directory to lp (when root), starts cupsd and waits until it answers.
    bool Start();
    // A CUPS client program run against this cupsd.
    RunResult Client(const std::string& program, const std::vector<std::string>& args) const;

    const std::string& dir() const { return dir_; }  // ServerBin is dir()/bin
    std::string socket() const { return dir_ + "/cupsd.sock"; }
    std::string errorLog() const { return dir_ + "/log/error_log"; }
    int port() const { return port_; }

  private:
    void Prepare();

    std::string dir_;
    std::string filesConf_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vltest
