// Checked file and descriptor I/O shared by the programs: owned FILE handles and descriptors,
// private temporary files, complete reads and writes that report their error, and the decimal
// scanner of the model files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vlio {

struct FileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp.
const char* TempDir();

// mkstemp with close-on-exec: the template's "XXXXXX" tail gets the chosen name, the file is
// created exclusively with mode 0600. The descriptor, or -1 with errno set.
int CreateUnique(char* pathTemplate);

// Creates path exclusively with mode 0600, for reading and writing, never through a link.
// The descriptor, or -1 with errno set (EEXIST when the name is taken).
int CreateNew(const char* path);

// A file in TempDir(), mode 0600, removed when the object ends.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Creates <dir>/<prefix>XXXXXX; unlinked at once when keepName is false (only the
    // descriptor stays). False with error naming the file and the reason.
    bool Create(const char* prefix, bool keepName, std::string& error);
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

  private:
    std::string path_;
    Fd fd_;
};

// Writes all n bytes, resuming after signals. False with errno set on failure (ENOSPC when
// the device takes no more).
bool WriteFull(int fd, const void* data, size_t n);

// Reads until n bytes are in or the input ends; returns the bytes read. *error gets 0, or
// the errno of a failed read (the bytes before it are counted).
size_t ReadFull(int fd, void* dst, size_t n, int* error);

// A decimal number: optional sign, then digits only, the whole text. Values beyond a hundred
// million saturate, which keeps any sum or comparison of them well-defined.
bool ParseDecimal(std::string_view text, long& out);

// The longest decimal number at the start of text (after the sign, at least one digit);
// returns the characters it used, 0 when there is none.
size_t ScanDecimal(std::string_view text, long& out);

}  // namespace vlio
