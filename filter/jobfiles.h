// The files a job keeps in /tmp, removed on every way out: the normal end, exit(), SIGINT,
// SIGHUP and a closed output pipe.
#pragma once

#include <signal.h>

// Once, before the job creates anything: removal at exit, SIGINT and SIGHUP remove the files
// and then end the process as the signal would, and SIGPIPE is ignored so that a closed
// output shows as a write error.
void JobFilesInstall();

// SIGINT and SIGHUP wait while a file is created and not yet known to this unit.
class JobFileSignalsBlocked {
  public:
    JobFileSignalsBlocked();
    ~JobFileSignalsBlocked();
    JobFileSignalsBlocked(const JobFileSignalsBlocked&) = delete;
    JobFileSignalsBlocked& operator=(const JobFileSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

// mkstemp on pathTemplate (ending in "XXXXXX", which gets the chosen name), mode 0600, and
// remembered for removal. The descriptor, or -1 with errno set.
int JobFileCreate(char* pathTemplate);
// Deletes a remembered file now.
void JobFileRemove(const char* path);
// Deletes every remembered file; safe inside a signal handler.
void JobFilesRemoveAll();
