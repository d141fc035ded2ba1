#include "tempfile.h"

#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "checkedio.h"

namespace {

constexpr int kAttempts = 1000;

struct TempFileState {
    std::array<char, 1024> name{};  // used when the caller gives no buffer
} g_state;

}  // namespace

// Unlike vlio::TempDir(), a TMPDIR set but empty is taken as it is: the root directory.
const char* myTempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr ? dir : "/tmp";
}

int myTempFd(char* buf, size_t size) {
    size_t limit = g_state.name.size() - 1;
    if (buf == nullptr) {
        buf = g_state.name.data();
    } else {
        // Room for at least one character and the terminator, or the name would be garbage.
        if (size < 2) {
            return -1;
        }
        limit = size - 1;
    }
    const char* dir = myTempDir();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        timeval now{};
        gettimeofday(&now, nullptr);
        std::snprintf(buf, limit, "%s/%08lx%05lx", dir, static_cast<unsigned long>(now.tv_sec),
                      static_cast<unsigned long>(now.tv_usec));
        const int fd = vlio::CreateNew(buf);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}
