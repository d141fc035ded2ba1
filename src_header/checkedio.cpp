/*
 * Small POSIX I/O helpers: temporary files created close-on-exec, loops that finish a read or
 * write across partial transfers and EINTR, and a decimal parser. The parser reports how much of
 * the text it used and caps large values instead of overflowing.
 */
#include "checkedio.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlio {

namespace {

constexpr long kSaturation = 100000000L;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

const char* TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int CreateUnique(char* pathTemplate) {
    return mkostemp(pathTemplate, O_CLOEXEC);
}

int CreateNew(const char* path) {
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

TempFile::~TempFile() {
    fd_.Reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

bool TempFile::Create(const char* prefix, bool keepName, std::string& error) {
    std::string pattern = std::string(TempDir()) + "/" + prefix + "XXXXXX";
    fd_.Reset(CreateUnique(pattern.data()));
    if (!fd_.valid()) {
        error = pattern + ": " + std::strerror(errno);
        return false;
    }
    // Without keepName the file is unlinked at once and lives only as the open descriptor; with
    // it, the destructor closes the file and then unlinks the path.
    if (keepName) {
        path_ = pattern;
    } else {
        ::unlink(pattern.c_str());
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write that moves nothing would loop forever, so it is reported as ENOSPC.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns the bytes read; fewer than n means end of file or an error, told apart by *error being
// zero or an errno value.
size_t ReadFull(int fd, void* dst, size_t n, int* error) {
    auto* p = static_cast<unsigned char*>(dst);
    size_t got = 0;
    *error = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            *error = errno;
            break;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

size_t ScanDecimal(std::string_view text, long& out) {
    size_t p = 0;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    if (p >= text.size() || !IsDigit(text[p])) {
        return 0;
    }
    long value = 0;
    for (; p < text.size() && IsDigit(text[p]); ++p) {
        // Once the value passes kSaturation it stops growing, so it is at most 1000000009 and
        // never overflows long.
        value = value > kSaturation ? value : value * 10 + (text[p] - '0');
    }
    out = negative ? -value : value;
    return p;
}

bool ParseDecimal(std::string_view text, long& out) {
    long value = 0;
    // The whole text must be the number: "12x" scans 2 of its 3 characters and fails, as does a
    // lone sign, which scans 0.
    if (text.empty() || ScanDecimal(text, value) != text.size()) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace vlio
