#include "pdeflate.h"

#include <pthread.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr size_t kWindow = 32768;  // deflate's window: the most a dictionary can serve
// What zlib writes for its default gzip header (no name, time 0, level 6 flags, Unix).
constexpr uint8_t kGzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

struct Block {
    std::vector<uint8_t> in;
    size_t inLen = 0;
    std::vector<uint8_t> dict;  // the input just before this block, up to kWindow bytes
    std::vector<uint8_t> out;
    size_t outLen = 0;
    uLong crc = 0;
    bool last = false;
    bool done = false;              // guarded by Pool::m once the block is queued
    const char* failed = nullptr;   // the zlib operation that failed
    const char* message = nullptr;  // zlib's message, or null
};

// One raw deflate stream, reset for every block.
class Deflater {
  public:
    Deflater(int level, int memLevel) {
        ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ok_) {
            deflateEnd(&z_);
        }
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void Compress(Block& b) {
        b.crc = crc32(0, b.in.data(), static_cast<uInt>(b.inLen));
        b.outLen = 0;
        if (!ok_) {
            Fail(b, "deflateInit");
            return;
        }
        if (deflateReset(&z_) != Z_OK) {
            Fail(b, "deflateReset");
            return;
        }
        if (!b.dict.empty() &&
            deflateSetDictionary(&z_, b.dict.data(), static_cast<uInt>(b.dict.size())) != Z_OK) {
            Fail(b, "deflateSetDictionary");
            return;
        }
        // The sync flush marker and the block headers fit in the margin.
        const size_t bound = deflateBound(&z_, static_cast<uLong>(b.inLen)) + 64;
        if (b.out.size() < bound) {
            b.out.resize(bound);
        }
        z_.next_in = b.in.data();
        z_.avail_in = static_cast<uInt>(b.inLen);
        const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            z_.next_out = b.out.data() + b.outLen;
            z_.avail_out = static_cast<uInt>(b.out.size() - b.outLen);
            const int rv = deflate(&z_, flush);
            b.outLen = b.out.size() - z_.avail_out;
            if (rv == Z_STREAM_END) {
                return;
            }
            if (rv != Z_OK) {
                Fail(b, "deflate");
                return;
            }
            // A sync flush is complete once deflate leaves output space unused.
            if (flush == Z_SYNC_FLUSH && z_.avail_out != 0) {
                return;
            }
            if (z_.avail_out == 0) {
                b.out.resize(b.out.size() * 2);
            }
        }
    }

  private:
    void Fail(Block& b, const char* operation) {
        b.failed = operation;
        b.message = z_.msg;
    }

    z_stream z_{};
    bool ok_ = false;
};

struct Pool {
    std::mutex m;
    std::condition_variable work;  // workers wait for a block or the stop
    std::condition_variable done;  // the filling thread waits for a block to finish
    std::deque<Block*> queue;
    bool stop = false;
    std::vector<std::thread> threads;
};

struct State {
    bool active = false;
    PdeflateConfig config{};
    bool failed = false;  // a block failed: nothing more is written
    std::unique_ptr<Block> filling;
    std::deque<std::unique_ptr<Block>> inFlight;  // in stream order
    std::vector<std::unique_ptr<Block>> spare;
    size_t maxInFlight = 1;
    std::vector<uint8_t> history;  // the last kWindow bytes of input handed out
    uLong crc = 0;
    uint64_t bytesIn = 0;
    std::unique_ptr<Deflater> inlineDeflater;  // for blocks the workers did not take
    Pool pool;

    // A process may exit with the member unfinished (an error path): workers must not outlive
    // the objects they use.
    ~State() { PdeflateStopWorkers(); }
};
State S;

void Worker() {
    Deflater deflater(S.config.level, S.config.memLevel);
    std::unique_lock<std::mutex> lock(S.pool.m);
    for (;;) {
        S.pool.work.wait(lock, [] { return S.pool.stop || !S.pool.queue.empty(); });
        if (S.pool.stop) {
            return;
        }
        Block* b = S.pool.queue.front();
        S.pool.queue.pop_front();
        lock.unlock();
        deflater.Compress(*b);
        lock.lock();
        b->done = true;
        S.pool.done.notify_all();
    }
}

void StartWorkers(int count) {
    // Threads inherit the signal mask: with every signal blocked they never run a handler.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    S.pool.stop = false;
    for (int i = 0; i < count; ++i) {
        try {
            S.pool.threads.emplace_back(Worker);
        } catch (const std::system_error&) {
            break;  // fewer workers; with none the filling thread compresses
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::unique_ptr<Block> NewBlock() {
    std::unique_ptr<Block> b;
    if (!S.spare.empty()) {
        b = std::move(S.spare.back());
        S.spare.pop_back();
    } else {
        b = std::make_unique<Block>();
        b->in.resize(S.config.blockSize);
    }
    b->inLen = 0;
    b->last = false;
    b->done = false;
    b->failed = nullptr;
    b->message = nullptr;
    return b;
}

void CompressInline(Block& b) {
    if (!S.inlineDeflater) {
        S.inlineDeflater = std::make_unique<Deflater>(S.config.level, S.config.memLevel);
    }
    S.inlineDeflater->Compress(b);
    b.done = true;
}

// True once b is compressed. Without workers a block still queued is compressed right here.
bool Finished(Block& b, bool wait) {
    std::unique_lock<std::mutex> lock(S.pool.m);
    if (b.done) {
        return true;
    }
    if (S.pool.threads.empty()) {
        auto at = std::find(S.pool.queue.begin(), S.pool.queue.end(), &b);
        if (at != S.pool.queue.end()) {
            S.pool.queue.erase(at);
        }
        lock.unlock();
        CompressInline(b);
        return true;
    }
    if (!wait) {
        return false;
    }
    S.pool.done.wait(lock, [&b] { return b.done; });
    return true;
}

void Emit(const Block& b) {
    if (S.failed) {
        return;
    }
    if (b.failed != nullptr) {
        S.failed = true;
        S.config.error(b.failed, b.message);
        return;
    }
    S.crc = crc32_combine(S.crc, b.crc, static_cast<z_off_t>(b.inLen));
    if (b.outLen > 0) {
        S.config.write(b.out.data(), b.outLen);
    }
}

// Writes the finished blocks at the head of the stream; with `wait`, waits for the first.
void WriteFinished(bool wait) {
    while (!S.inFlight.empty() && Finished(*S.inFlight.front(), wait)) {
        Emit(*S.inFlight.front());
        S.spare.push_back(std::move(S.inFlight.front()));
        S.inFlight.pop_front();
        wait = false;
    }
}

void Submit(bool last) {
    std::unique_ptr<Block> b = std::move(S.filling);
    b->last = last;
    b->dict = S.history;
    const uint8_t* data = b->in.data();
    const size_t n = b->inLen;
    if (n >= kWindow) {
        S.history.assign(data + n - kWindow, data + n);
    } else {
        S.history.insert(S.history.end(), data, data + n);
        if (S.history.size() > kWindow) {
            S.history.erase(S.history.begin(), S.history.end() - kWindow);
        }
    }
    Block* raw = b.get();
    S.inFlight.push_back(std::move(b));
    {
        std::lock_guard<std::mutex> lock(S.pool.m);
        S.pool.queue.push_back(raw);
    }
    S.pool.work.notify_one();
    WriteFinished(S.inFlight.size() >= S.maxInFlight);
}

}  // namespace

void PdeflateStart(const PdeflateConfig& config) {
    PdeflateStopWorkers();
    S.config = config;
    S.config.blockSize = std::max<size_t>(config.blockSize, 1);
    S.active = true;
    S.failed = false;
    S.crc = crc32(0, nullptr, 0);
    S.bytesIn = 0;
    S.history.clear();
    S.pool.queue.clear();
    S.inFlight.clear();
    S.spare.clear();
    S.inlineDeflater.reset();
    S.maxInFlight = 2 * static_cast<size_t>(std::max(config.threads, 1));
    S.filling = NewBlock();
    StartWorkers(config.threads);
    S.config.write(kGzipHeader, sizeof kGzipHeader);
}

bool PdeflateActive() {
    return S.active;
}

std::span<uint8_t> PdeflateInput() {
    Block& b = *S.filling;
    return {b.in.data() + b.inLen, b.in.size() - b.inLen};
}

void PdeflateCommit(size_t n) {
    Block& b = *S.filling;
    n = std::min(n, b.in.size() - b.inLen);
    b.inLen += n;
    S.bytesIn += n;
    if (S.failed) {
        b.inLen = 0;  // nothing more is written: the input goes nowhere
        return;
    }
    if (b.inLen == b.in.size()) {
        Submit(false);
        S.filling = NewBlock();
    }
}

void PdeflateWrite(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        std::span<uint8_t> space = PdeflateInput();
        const size_t k = std::min(n, space.size());
        std::memcpy(space.data(), p, k);
        PdeflateCommit(k);
        p += k;
        n -= k;
    }
}

uint64_t PdeflateBytesIn() {
    return S.bytesIn;
}

void PdeflateFinish() {
    if (!S.active) {
        return;
    }
    if (!S.failed) {
        Submit(true);
    }
    while (!S.inFlight.empty()) {
        WriteFinished(true);
    }
    if (!S.failed) {
        uint8_t trailer[8];
        const uint32_t words[2] = {static_cast<uint32_t>(S.crc), static_cast<uint32_t>(S.bytesIn)};
        for (int w = 0; w < 2; ++w) {
            for (int k = 0; k < 4; ++k) {
                trailer[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
            }
        }
        S.config.write(trailer, sizeof trailer);
    }
    PdeflateStopWorkers();
    S.active = false;
    S.spare.clear();
    S.spare.shrink_to_fit();
    S.history = {};
    S.inlineDeflater.reset();
}

void PdeflateAbandon() {
    S.failed = true;
    std::lock_guard<std::mutex> lock(S.pool.m);
    // Blocks no worker took are never compressed; blocks being compressed finish on their own.
    for (Block* b : S.pool.queue) {
        b->done = true;
    }
    S.pool.queue.clear();
}

void PdeflateStopWorkers() {
    {
        std::lock_guard<std::mutex> lock(S.pool.m);
        S.pool.stop = true;
    }
    S.pool.work.notify_all();
    for (std::thread& t : S.pool.threads) {
        t.join();
    }
    S.pool.threads.clear();
    // Blocks still queued are compressed inline when their turn comes.
}
