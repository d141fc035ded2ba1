#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gzstream.h"
#include "jobfiles.h"
#include "send.h"

namespace {

constexpr size_t kFileBuffer = 1 << 20;  // stdio buffer of a page file
constexpr char kSyncWord[] = {'R', 'a', 'S', '2'};

struct Spool {
    FILE* fin = nullptr;        // page file being written
    char zzliblpbuf[300] = {};  // name of the page file being created
    char zliblpbuf[300] = {};   // name of page file lastFileNo
    long long lastFileNo = 0;   // newest page file not yet compressed, 0 when none
    int lastFd = -1;            // page file lastFileNo, once written: read back through it
    bool failed = false;        // a page file could not be written or read back
    // stdio takes a buffer size only together with the buffer; without one it uses the
    // file system's block size (4 KiB: a system call per 4 KiB of raster).
    char finBuffer[kFileBuffer];
    char srcBuffer[kFileBuffer];
    bool syncWritten = false;  // "RaS2" went into the first page file
};
Spool S;

// The job's pages cannot all reach the printer: say so once; the job ends with a failure.
void Fail(const char* what, const char* name, int error) {
    std::fprintf(stderr, "ERROR: Cannot %s page spool file %s: %s\n", what, name,
                 std::strerror(error));
    S.failed = true;
}

FILE* WithBuffer(int fd, const char* mode, char* buffer) {
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    std::setvbuf(fp, buffer, _IOFBF, kFileBuffer);
    return fp;
}

void CloseLastFd() {
    if (S.lastFd >= 0) {
        close(S.lastFd);
        S.lastFd = -1;
    }
}

// A fresh name that nobody can guess: whatever is planted in /tmp, at any name, stays
// untouched, and nothing is written through a link. The name goes as soon as the file is
// open: the file lives only as long as its descriptors, so not even a SIGKILL leaves it.
FILE* CreatePageFile(long long n) {
    std::snprintf(S.zzliblpbuf, sizeof S.zzliblpbuf, "/tmp/ec_tmppage_%d_%lld.XXXXXX",
                  static_cast<int>(getpid()), n);
    const int fd = JobFileCreate(S.zzliblpbuf);
    if (fd >= 0) {
        JobFileRemove(S.zzliblpbuf);
    }
    FILE* fp = fd >= 0 ? WithBuffer(fd, "w+b", S.finBuffer) : nullptr;
    if (fp == nullptr) {
        Fail("create", S.zzliblpbuf, errno);
    }
    return fp;
}

// The written page file lastFileNo, from its start.
FILE* ReadBackPageFile(const char* name) {
    const int fd = S.lastFd;
    S.lastFd = -1;
    if (fd < 0) {
        Fail("read", name, EBADF);
        return nullptr;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(fd);
        Fail("read", name, error);
        return nullptr;
    }
    FILE* fp = WithBuffer(fd, "rb", S.srcBuffer);
    if (fp == nullptr) {
        Fail("read", name, errno);
    }
    return fp;
}

// The page file that was being written goes, with whatever it held.
void DropPageFile(const char* name, long long n) {
    if (S.fin != nullptr) {
        std::fclose(S.fin);
        S.fin = nullptr;
    }
    (void)name;
    if (n == 1) {
        S.syncWritten = false;
    }
    if (S.lastFileNo == n) {
        S.lastFileNo = 0;
        CloseLastFd();
    }
}

// Feeds the waiting page file (lastFileNo, named in zliblpbuf) into the stream and closes it.
bool CompressPageFile() {
    const long long n = S.lastFileNo;
    S.lastFileNo = 0;
    FILE* source = ReadBackPageFile(S.zliblpbuf);
    if (source == nullptr) {
        if (n == 1) {
            S.syncWritten = false;  // none of the file reached the stream
        }
        return false;
    }
    GzSetSource(source);
    do_compress();
    const int readError = GzSourceError();
    GzSetSource(nullptr);
    std::fclose(source);
    if (readError != 0) {
        Fail("read", S.zliblpbuf, readError);
        return false;
    }
    return true;
}

}  // namespace

void SpoolBeginJob() {
    S.lastFileNo = 0;
    CloseLastFd();
    S.syncWritten = false;
}

FILE* SpoolBeginPageFile(WinDevmode* dev) {
    if (S.failed) {
        return nullptr;  // the job already lost a page; it takes no more
    }
    if (S.fin != nullptr && SpoolClosePageFile() != 0) {
        return nullptr;
    }
    long long n = ++dev->nPageFileNo;
    S.fin = CreatePageFile(n);
    if (S.fin == nullptr) {
        return nullptr;
    }
    if (S.lastFileNo != 0 && !CompressPageFile()) {
        DropPageFile(S.zzliblpbuf, n);
        return nullptr;
    }
    std::memcpy(S.zliblpbuf, S.zzliblpbuf, sizeof S.zliblpbuf);
    S.lastFileNo = n;
    if (n == 1) {
        // A failed write shows when the file is closed.
        S.syncWritten = std::fwrite(kSyncWord, 1, sizeof kSyncWord, S.fin) == sizeof kSyncWord;
    }
    return S.fin;
}

FILE* SpoolCurrentPageFile() {
    return S.fin;
}

int SpoolClosePageFile() {
    if (S.fin == nullptr) {
        return 0;
    }
    int error = std::ferror(S.fin) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (error == 0 && std::fflush(S.fin) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    // The file has no name: a second descriptor keeps it for the read back.
    CloseLastFd();
    if (error == 0) {
        S.lastFd = fcntl(fileno(S.fin), F_DUPFD_CLOEXEC, 0);
        if (S.lastFd < 0) {
            error = errno;
        }
    }
    if (std::fclose(S.fin) != 0 && error == 0) {
        error = errno;
    }
    S.fin = nullptr;
    if (error == 0) {
        return 0;
    }
    // A page with bytes missing would print garbled or not at all: it is dropped.
    Fail("write", S.zliblpbuf, error);
    DropPageFile(S.zliblpbuf, S.lastFileNo);
    return -1;
}

bool SpoolFailed() {
    return S.failed;
}

int SpoolEndJob(WinDevmode* dev) {
    (void)dev;
    SpoolClosePageFile();
    GzSetFinishing();
    int rv = 0;
    if (!S.syncWritten && S.lastFileNo == 0 && GzUntouched()) {
        // No page file ever held the sync word: the stream still starts with it, so that
        // even a job without pages decodes as a valid raster stream.
        GzPrepend(kSyncWord, sizeof kSyncWord);
    }
    if (S.lastFileNo != 0) {
        if (!CompressPageFile()) {
            rv = 1;
            do_compress();  // still end the stream with what it has
        }
    } else {
        do_compress();
    }
    do_compress_finish();
    return rv;
}

void SpoolRemoveAll() {
    if (S.fin != nullptr) {
        std::fclose(S.fin);
        S.fin = nullptr;
    }
    S.lastFileNo = 0;
    CloseLastFd();
    JobFilesRemoveAll();
}
