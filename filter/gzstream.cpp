#include "gzstream.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "debugtool.h"
#include "output.h"
#include "pdeflate.h"

namespace {

constexpr size_t kChunk = 1024;  // compressor input and output block
// Where the single stream's input stands between two page files.
constexpr int kFlushbackPartial = 3;        // inbuf holds a partial chunk, waiting for more
constexpr int kFlushbackFinish = Z_FINISH;  // the last chunk went in with Z_FINISH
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

struct Input {
    FILE* source = nullptr;
    int readErrno = 0;  // a failed read of the source
    bool finishing = false;
    int threads = 0;  // compression threads asked for; 2 or more: parallel blocks
};
Input g_input;

size_t ReadSource(unsigned char* dst, size_t n) {
    if (g_input.source == nullptr) {
        return 0;
    }
    const size_t got = std::fread(dst, 1, n, g_input.source);
    if (got < n && std::ferror(g_input.source) != 0 && g_input.readErrno == 0) {
        g_input.readErrno = errno != 0 ? errno : EIO;
    }
    return got;
}

bool WriteOut(const unsigned char* data, size_t n) {
    if (std::fwrite(data, 1, n, JobOut()) != n) {
        Debug_printf("Write error" VL_LOG_END);
        return false;
    }
    return true;
}

// What the stream asks of a compressor; one of them makes each job's stream.
class Compressor {
  public:
    virtual ~Compressor() = default;
    virtual void Start() = 0;
    // Takes the source to its end; with finishing set, ends the gzip member.
    virtual void Compress(bool finishing) = 0;
    virtual void Finish() = 0;
    virtual bool Untouched() const = 0;
    virtual void Prepend(const void* data, size_t n) = 0;
};

// One deflate stream on this thread, in 1024-byte chunks.
class SingleCompressor final : public Compressor {
  public:
    void Start() override {
        flush_ = Z_NO_FLUSH;
        flushback_ = 0;
        z_ = z_stream{};  // default allocators: zalloc, zfree and opaque null
        if (deflateInit2(&z_, kLevel, Z_DEFLATED, 31, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
            Debug_printf("deflateInit: %s" VL_LOG_END, Message());
            return;
        }
        z_.next_out = outbuf_;
        z_.avail_out = kChunk;
        z_.avail_in = 0;
    }

    void Compress(bool finishing) override {
        flush_ = Z_NO_FLUSH;
        for (;;) {
            // Input still pending from the last deflate call is consumed first; otherwise the
            // chunk is filled: topped up when the previous page file left a partial one.
            if (z_.avail_in == 0 || flushback_ == kFlushbackPartial) {
                z_.next_in = inbuf_;
                z_.avail_in +=
                    static_cast<uInt>(ReadSource(inbuf_ + z_.avail_in, kChunk - z_.avail_in));
                flushback_ = 0;
                if (z_.avail_in < kChunk) {
                    if (!finishing) {
                        flushback_ = kFlushbackPartial;  // wait for the next page file
                        return;
                    }
                    flush_ = Z_FINISH;
                    flushback_ = kFlushbackFinish;
                }
            }

            const int rv = deflate(&z_, flush_);
            if (rv == Z_STREAM_END) {
                const size_t n = kChunk - z_.avail_out;
                if (n > 0) {
                    WriteOut(outbuf_, n);
                }
                return;
            }
            if (rv != Z_OK) {
                Debug_printf("deflate: %s" VL_LOG_END, Message());
                return;
            }
            if (z_.avail_out == 0) {
                if (!WriteOut(outbuf_, kChunk)) {
                    return;
                }
                z_.next_out = outbuf_;
                z_.avail_out = kChunk;
            }
        }
    }

    void Finish() override {
        if (deflateEnd(&z_) != Z_OK) {
            Debug_printf("deflateEnd: %s" VL_LOG_END, Message());
        }
    }

    bool Untouched() const override { return flushback_ != kFlushbackPartial && z_.avail_in == 0; }

    void Prepend(const void* data, size_t n) override {
        std::memcpy(inbuf_, data, n);
        z_.next_in = inbuf_;
        z_.avail_in = static_cast<uInt>(n);
        flushback_ = kFlushbackPartial;
    }

  private:
    const char* Message() const { return z_.msg != nullptr ? z_.msg : "???"; }

    z_stream z_{};
    unsigned char inbuf_[kChunk];
    unsigned char outbuf_[kChunk];
    int flush_ = Z_NO_FLUSH;
    int flushback_ = 0;
};

// The parallel compressor (pdeflate): the blocks are deflated by worker threads and leave in
// the same 1024-byte writes as the single stream's.
class ParallelCompressor final : public Compressor {
  public:
    void Start() override {
        outLen_ = 0;
        writeFailed_ = false;
        PdeflateStart({g_input.threads, kParallelBlock, kLevel, kMemLevel, Emit, ReportZlibError});
    }

    // The whole page file goes into the blocks; a partial block waits for the next file
    // unless the job is finishing.
    void Compress(bool finishing) override {
        while (!writeFailed_) {  // a failed output takes no more of the source
            std::span<uint8_t> space = PdeflateInput();
            const size_t n = ReadSource(space.data(), space.size());
            if (n == 0) {
                break;
            }
            PdeflateCommit(n);
        }
        if (finishing) {
            Finish();
        }
    }

    // Already done unless the job end never reached Compress.
    void Finish() override {
        if (!PdeflateActive()) {
            return;
        }
        PdeflateFinish();
        if (outLen_ > 0 && !writeFailed_) {
            WriteOut(outbuf_, outLen_);
        }
        outLen_ = 0;
    }

    bool Untouched() const override { return PdeflateBytesIn() == 0; }

    void Prepend(const void* data, size_t n) override { PdeflateWrite(data, n); }

  private:
    static void Emit(const uint8_t* data, size_t n);
    static void ReportZlibError(const char* operation, const char* message) {
        Debug_printf("%s: %s" VL_LOG_END, operation, message != nullptr ? message : "???");
    }

    unsigned char outbuf_[kChunk];
    size_t outLen_ = 0;         // bytes waiting in outbuf_
    bool writeFailed_ = false;  // standard output failed, the rest is dropped
};

struct Compressors {
    SingleCompressor single;
    ParallelCompressor parallel;
    Compressor* active = &single;
};
Compressors g_compressors;

void ParallelCompressor::Emit(const uint8_t* data, size_t n) {
    ParallelCompressor& self = g_compressors.parallel;
    while (n > 0 && !self.writeFailed_) {
        const size_t k = std::min(n, kChunk - self.outLen_);
        std::memcpy(self.outbuf_ + self.outLen_, data, k);
        self.outLen_ += k;
        data += k;
        n -= k;
        if (self.outLen_ == kChunk) {
            self.writeFailed_ = !WriteOut(self.outbuf_, kChunk);
            self.outLen_ = 0;
            if (self.writeFailed_) {
                PdeflateAbandon();  // the workers' queue goes with the output
            }
        }
    }
}

}  // namespace

void GzSetThreads(int threads) {
    g_input.threads = threads;
}

void GzSetSource(FILE* source) {
    g_input.source = source;
    g_input.readErrno = 0;
}

int GzSourceError() {
    return g_input.readErrno;
}

void GzSetFinishing() {
    g_input.finishing = true;
}

bool GzUntouched() {
    return g_compressors.active->Untouched();
}

void GzPrepend(const void* data, size_t n) {
    g_compressors.active->Prepend(data, n);
}

void do_compress_init() {
    // A new stream: nothing waits from an earlier one.
    g_input.finishing = false;
    g_compressors.active = g_input.threads >= 2 ? static_cast<Compressor*>(&g_compressors.parallel)
                                                : static_cast<Compressor*>(&g_compressors.single);
    g_compressors.active->Start();
}

void do_compress() {
    g_compressors.active->Compress(g_input.finishing);
}

void do_compress_finish() {
    g_compressors.active->Finish();
}
