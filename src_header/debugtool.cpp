#include "debugtool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

struct DebugLog {
    FILE* logfp = nullptr;  // opened on first use, closed by the process exit
};
DebugLog g_log;

[[noreturn]] void Fail(const char* format) {
    // Both failure messages go to stderr: stdout carries the printer job.
    std::fprintf(stderr, format, kDebugLogPath);
    std::exit(1);
}

FILE* OpenLog() {
    // A link planted at the fixed name in /tmp must not redirect the writes.
    int fd = open(kDebugLogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* fp = fdopen(fd, "a+");
    if (fp == nullptr) {
        close(fd);
    }
    return fp;
}

}  // namespace

int Debug_printf(const char* format, ...) {
    if (g_log.logfp == nullptr) {
        g_log.logfp = OpenLog();
        if (g_log.logfp == nullptr) {
            Fail("\n!!! log file open error.!!! [%s]\n");
        }
    }
    va_list args;
    va_start(args, format);
    int count = std::vfprintf(g_log.logfp, format, args);
    va_end(args);
    if (count < 0) {
        Fail("\n!!! log file write error.!!! [%s]\n");
    }
    std::fflush(g_log.logfp);
    return count;
}

int Debug_dummy(const char*, ...) {
    return 0;
}
