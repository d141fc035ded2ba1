// Parallel gzip compression: one gzip member whose blocks are deflated by worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The stream is cut into blocks of blockSize bytes. Each block is deflated on its own, with
// the 32 KiB of input before it as the dictionary, and ends with a sync flush (the last one
// ends the deflate stream), so the blocks joined in order form one deflate stream. The caller's
// thread fills the blocks and writes the finished ones in order; the workers only compress.
struct PdeflateConfig {
    int threads;       // worker threads; fewer when the system refuses, none means inline
    size_t blockSize;  // uncompressed bytes per block, at least 1
    int level;         // deflate level, as for deflateInit2
    int memLevel;      // deflate memory level, as for deflateInit2
    // Receives the member's bytes in order, always on the caller's thread.
    void (*write)(const uint8_t* data, size_t n);
    // Reports a zlib failure: the operation ("deflate") and zlib's message or null. After it
    // nothing more of the member is written.
    void (*error)(const char* operation, const char* message);
};

// Begins a member: writes the gzip header and starts the workers. Workers keep every signal
// blocked, so signals reach only the calling thread.
void PdeflateStart(const PdeflateConfig& config);
// True between PdeflateStart and PdeflateFinish.
bool PdeflateActive();
// Free space at the end of the block being filled (never empty while active).
std::span<uint8_t> PdeflateInput();
// The first n bytes of PdeflateInput() now hold input. A full block goes to the workers; the
// caller waits only while 2 x threads blocks are in flight. Finished blocks are written.
void PdeflateCommit(size_t n);
// Copies data into the stream (PdeflateInput and PdeflateCommit in a loop).
void PdeflateWrite(const void* data, size_t n);
// Bytes of input taken since PdeflateStart.
uint64_t PdeflateBytesIn();
// Ends the member: the rest is the last block, every block is written, then the CRC-32 and
// length of the whole stream; the workers stop and the buffers are released.
void PdeflateFinish();
// The member cannot be written on (its output failed): from now on nothing more is written,
// blocks still queued are dropped uncompressed, new input is discarded, and PdeflateFinish
// waits only for the blocks the workers are busy with. Caller's thread, also from write.
void PdeflateAbandon();
// Stops the workers once their current block is done; blocks not yet compressed stay queued
// and PdeflateFinish compresses them on the calling thread. Safe to call at any time.
void PdeflateStopWorkers();
