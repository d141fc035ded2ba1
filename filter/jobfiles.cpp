#include "jobfiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checkedio.h"

namespace {

// At most two page files exist at once; a spare slot costs nothing.
constexpr int kSlots = 4;
constexpr size_t kNameSize = 300;

struct JobFiles {
    char names[kSlots][kNameSize] = {};
    // Set only after the name is complete and cleared only after the file is gone, so that a
    // signal arriving in between removes a file twice at worst, never leaves one behind.
    volatile sig_atomic_t used[kSlots] = {};
    bool installed = false;
} g_files;

sigset_t CleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void OnFatalSignal(int sig) {
    const int savedErrno = errno;
    JobFilesRemoveAll();
    // The handler was reset to the default on entry: once this handler returns, the signal
    // raised here ends the process with the status the sender expects.
    raise(sig);
    errno = savedErrno;
}

void RemoveAtExit() {
    JobFilesRemoveAll();
}

}  // namespace

void JobFilesInstall() {
    if (g_files.installed) {
        return;
    }
    g_files.installed = true;
    std::atexit(RemoveAtExit);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_mask = CleanupSignals();
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

JobFileSignalsBlocked::JobFileSignalsBlocked() {
    const sigset_t set = CleanupSignals();
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

JobFileSignalsBlocked::~JobFileSignalsBlocked() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

int JobFileCreate(char* pathTemplate) {
    if (std::strlen(pathTemplate) >= kNameSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    JobFileSignalsBlocked blocked;
    int slot = 0;
    while (slot < kSlots && g_files.used[slot] != 0) {
        ++slot;
    }
    if (slot == kSlots) {
        errno = EMFILE;
        return -1;
    }
    const int fd = vlio::CreateUnique(pathTemplate);
    if (fd < 0) {
        return -1;
    }
    std::memcpy(g_files.names[slot], pathTemplate, std::strlen(pathTemplate) + 1);
    g_files.used[slot] = 1;
    return fd;
}

void JobFileRemove(const char* path) {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (g_files.used[slot] != 0 && std::strcmp(g_files.names[slot], path) == 0) {
            unlink(g_files.names[slot]);
            g_files.used[slot] = 0;
        }
    }
}

void JobFilesRemoveAll() {
    for (int slot = 0; slot < kSlots; ++slot) {
        if (g_files.used[slot] != 0) {
            unlink(g_files.names[slot]);
            g_files.used[slot] = 0;
        }
    }
}
