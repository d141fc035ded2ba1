#include "spool.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "debugtool.h"
#include "jobfiles.h"
#include "pdeflate.h"
#include "send.h"

namespace {

constexpr size_t kChunk = 1024;          // compressor input and output block
constexpr size_t kFileBuffer = 1 << 20;  // stdio buffer of a page file
constexpr char kSyncWord[] = {'R', 'a', 'S', '2'};
constexpr int kFlushbackPartial = 3;  // inbuf holds a partial chunk, waiting for more
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kMemLevel = 8;
// Input per block of the parallel compressor. Blocks of 64 KiB to 1 MiB all stay within
// 0.05% of the single stream's size; the largest keep the most work queued for the workers
// while the main thread reads and encodes the next page (2 x threads blocks in flight).
constexpr size_t kParallelBlock = size_t{1} << 20;
// zlib's messages end in a yen sign and the letter n; the log readers expect exactly that.
#define VL_LOG_END \
    "\xC2\xA5"     \
    "n"

struct Spool {
    z_stream z{};
    unsigned char inbuf[kChunk];
    unsigned char outbuf[kChunk];
    int flush = Z_NO_FLUSH;
    int flushback = 0;
    int bFinishzip = 0;

    FILE* fin = nullptr;        // page file being written
    FILE* ffsrc = nullptr;      // page file being compressed
    char zzliblpbuf[300] = {};  // name of the page file being created
    char zliblpbuf[300] = {};   // name of page file lastFileNo
    long long lastFileNo = 0;   // newest page file not yet compressed, 0 when none
    int readErrno = 0;          // a failed read of the page file being compressed
    bool failed = false;        // a page file could not be written or read back
    // stdio takes a buffer size only together with the buffer; without one it uses the
    // file system's block size (4 KiB: a system call per 4 KiB of raster).
    char finBuffer[kFileBuffer];
    char srcBuffer[kFileBuffer];
    bool syncWritten = false;  // "RaS2" went into the first page file

    int threads = 0;           // compression threads asked for; 2 or more: parallel blocks
    bool parallel = false;     // this job's stream is made by the parallel compressor
    size_t outLen = 0;         // parallel: bytes waiting in outbuf
    bool writeFailed = false;  // parallel: standard output failed, the rest is dropped
};
Spool S;

const char* ZMessage() {
    return S.z.msg != nullptr ? S.z.msg : "???";
}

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

// A fresh name that nobody can guess: whatever is planted in /tmp, at any name, stays
// untouched, and nothing is written through a link.
FILE* CreatePageFile(long long n) {
    std::snprintf(S.zzliblpbuf, sizeof S.zzliblpbuf, "/tmp/ec_tmppage_%d_%lld.XXXXXX",
                  static_cast<int>(getpid()), n);
    const int fd = JobFileCreate(S.zzliblpbuf);
    FILE* fp = fd >= 0 ? WithBuffer(fd, "wb", S.finBuffer) : nullptr;
    if (fp == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            JobFileRemove(S.zzliblpbuf);
        }
        Fail("create", S.zzliblpbuf, error);
    }
    return fp;
}

FILE* ReopenPageFile(const char* name) {
    const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* fp = fd >= 0 ? WithBuffer(fd, "rb", S.srcBuffer) : nullptr;
    if (fp == nullptr) {
        Fail("reopen", name, errno);
    }
    return fp;
}

// The page file that was being written goes, with whatever it held.
void DropPageFile(const char* name, long long n) {
    if (S.fin != nullptr) {
        std::fclose(S.fin);
        S.fin = nullptr;
    }
    JobFileRemove(name);
    if (n == 1) {
        S.syncWritten = false;
    }
    if (S.lastFileNo == n) {
        S.lastFileNo = 0;
    }
}

size_t ReadSource(unsigned char* dst, size_t n) {
    if (S.ffsrc == nullptr) {
        return 0;
    }
    const size_t got = std::fread(dst, 1, n, S.ffsrc);
    if (got < n && std::ferror(S.ffsrc) != 0 && S.readErrno == 0) {
        S.readErrno = errno != 0 ? errno : EIO;
    }
    return got;
}

bool WriteOut(size_t n) {
    if (std::fwrite(S.outbuf, 1, n, stdout) != n) {
        Debug_printf("Write error" VL_LOG_END);
        return false;
    }
    return true;
}

// The parallel compressor's output leaves in the same 1024-byte blocks as the single stream's.
void EmitCompressed(const uint8_t* data, size_t n) {
    while (n > 0 && !S.writeFailed) {
        const size_t k = std::min(n, kChunk - S.outLen);
        std::memcpy(S.outbuf + S.outLen, data, k);
        S.outLen += k;
        data += k;
        n -= k;
        if (S.outLen == kChunk) {
            S.writeFailed = !WriteOut(kChunk);
            S.outLen = 0;
        }
    }
}

void ReportZlibError(const char* operation, const char* message) {
    Debug_printf("%s: %s" VL_LOG_END, operation, message != nullptr ? message : "???");
}

void StartParallel() {
    S.parallel = true;
    S.outLen = 0;
    S.writeFailed = false;
    PdeflateStart({S.threads, kParallelBlock, kLevel, kMemLevel, EmitCompressed, ReportZlibError});
}

void FinishParallel() {
    if (!PdeflateActive()) {
        return;
    }
    PdeflateFinish();
    if (S.outLen > 0 && !S.writeFailed) {
        WriteOut(S.outLen);
    }
    S.outLen = 0;
}

// The parallel form of do_compress: the whole page file goes into the blocks; a partial block
// waits for the next file unless the job is finishing.
void CompressParallel() {
    for (;;) {
        std::span<uint8_t> space = PdeflateInput();
        const size_t n = ReadSource(space.data(), space.size());
        if (n == 0) {
            break;
        }
        PdeflateCommit(n);
    }
    if (S.bFinishzip != 0) {
        FinishParallel();
    }
}

// Feeds the waiting page file (lastFileNo, named in zliblpbuf) into the stream and deletes it.
bool CompressPageFile() {
    const long long n = S.lastFileNo;
    S.lastFileNo = 0;
    S.ffsrc = ReopenPageFile(S.zliblpbuf);
    if (S.ffsrc == nullptr) {
        JobFileRemove(S.zliblpbuf);
        if (n == 1) {
            S.syncWritten = false;  // none of the file reached the stream
        }
        return false;
    }
    S.readErrno = 0;
    do_compress();
    std::fclose(S.ffsrc);
    S.ffsrc = nullptr;
    JobFileRemove(S.zliblpbuf);
    if (S.readErrno != 0) {
        Fail("read", S.zliblpbuf, S.readErrno);
        return false;
    }
    return true;
}

}  // namespace

void SpoolSetThreads(int threads) {
    S.threads = threads;
}

void do_compress_init() {
    // A new stream: nothing waits from an earlier one.
    S.flush = Z_NO_FLUSH;
    S.flushback = 0;
    S.bFinishzip = 0;
    S.lastFileNo = 0;
    S.syncWritten = false;
    S.parallel = false;
    if (S.threads >= 2) {
        StartParallel();
        return;
    }
    S.z = z_stream{};  // default allocators: zalloc, zfree and opaque null
    int rv = deflateInit2(&S.z, kLevel, Z_DEFLATED, 31, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rv != Z_OK) {
        Debug_printf("deflateInit: %s" VL_LOG_END, ZMessage());
        return;
    }
    S.z.next_out = S.outbuf;
    S.z.avail_out = kChunk;
    S.z.avail_in = 0;
}

void do_compress() {
    if (S.parallel) {
        CompressParallel();
        return;
    }
    S.flush = Z_NO_FLUSH;
    for (;;) {
        // Input still pending from the last deflate call is consumed first; otherwise the
        // chunk is filled: topped up when the previous page file left a partial one.
        if (S.z.avail_in == 0 || S.flushback == kFlushbackPartial) {
            S.z.next_in = S.inbuf;
            S.z.avail_in +=
                static_cast<uInt>(ReadSource(S.inbuf + S.z.avail_in, kChunk - S.z.avail_in));
            S.flushback = 0;
            if (S.z.avail_in < kChunk) {
                if (S.bFinishzip == 0) {
                    S.flushback = kFlushbackPartial;  // wait for the next page file
                    return;
                }
                S.flush = Z_FINISH;
                S.flushback = Z_FINISH;
            }
        }

        int rv = deflate(&S.z, S.flush);
        if (rv == Z_STREAM_END) {
            size_t n = kChunk - S.z.avail_out;
            if (n > 0) {
                WriteOut(n);
            }
            return;
        }
        if (rv != Z_OK) {
            Debug_printf("deflate: %s" VL_LOG_END, ZMessage());
            return;
        }
        if (S.z.avail_out == 0) {
            if (!WriteOut(kChunk)) {
                return;
            }
            S.z.next_out = S.outbuf;
            S.z.avail_out = kChunk;
        }
    }
}

void do_compress_finish() {
    if (S.parallel) {
        FinishParallel();  // already done unless the job end never reached do_compress
        return;
    }
    if (deflateEnd(&S.z) != Z_OK) {
        Debug_printf("deflateEnd: %s" VL_LOG_END, ZMessage());
    }
}

FILE* SpoolBeginPageFile(WinDevmode* dev) {
    if (S.failed) {
        return nullptr;  // the job already lost a page; it takes no more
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
    if (std::fclose(S.fin) != 0) {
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
    S.bFinishzip = 1;
    int rv = 0;
    if (S.parallel) {
        if (!S.syncWritten && S.lastFileNo == 0 && PdeflateBytesIn() == 0) {
            PdeflateWrite(kSyncWord, sizeof kSyncWord);  // as below
        }
    } else if (!S.syncWritten && S.lastFileNo == 0 && S.flushback != kFlushbackPartial &&
               S.z.avail_in == 0) {
        // No page file ever held the sync word: the stream still starts with it, so that
        // even a job without pages decodes as a valid raster stream.
        std::memcpy(S.inbuf, kSyncWord, sizeof kSyncWord);
        S.z.next_in = S.inbuf;
        S.z.avail_in = sizeof kSyncWord;
        S.flushback = kFlushbackPartial;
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
    JobFilesRemoveAll();
}
