// vldeflate: the compression floor of a job. Deflates stdin with the filter's settings (level
// -1, gzip wrapper, 32 KiB window, memLevel 8) in large chunks and discards the result.
// vldeflate --chunk N: the same with N-byte input and output chunks (the filter uses 1024).
// vldeflate --threads N [--block BYTES]: the same through the filter's parallel compressor with
// N workers (blocks of 1 MiB unless given), for choosing the block size.
// vldeflate --extract: reads a printer job on stdin and writes its inflated raster stream to
// stdout, to give the floor the same input the filter compresses.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pdeflate.h"

namespace {

constexpr size_t kChunk = size_t{1} << 20;
constexpr std::string_view kEnterLanguage = "@PJL ENTER LANGUAGE=PWGRASTER\n";

// Up to n bytes; fewer only at the end of the input.
size_t ReadFull(int fd, unsigned char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, dst + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0 || errno != EINTR) {
            break;
        }
    }
    return got;
}

// Input is read in large blocks whatever the chunk size, so that only deflate's share of the
// chunking is measured.
int DeflateStdin(size_t chunk) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fputs("vldeflate: deflateInit2 failed\n", stderr);
        return 1;
    }
    std::vector<unsigned char> in(std::max(kChunk, chunk));
    std::vector<unsigned char> out(chunk);
    unsigned long long total = 0;
    bool end = false;
    while (!end) {
        const size_t got = ReadFull(STDIN_FILENO, in.data(), in.size());
        end = got < in.size();
        size_t used = 0;
        do {
            const size_t n = std::min(chunk, got - used);
            const int flush = end && used + n == got ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = in.data() + used;
            z.avail_in = static_cast<uInt>(n);
            used += n;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                if (deflate(&z, flush) == Z_STREAM_ERROR) {
                    std::fputs("vldeflate: deflate failed\n", stderr);
                    deflateEnd(&z);
                    return 1;
                }
                total += out.size() - z.avail_out;  // counted, then dropped
            } while (z.avail_out == 0);
        } while (used < got);
    }
    deflateEnd(&z);
    std::fprintf(stderr, "vldeflate: %llu bytes in, %llu out\n",
                 static_cast<unsigned long long>(z.total_in), total);
    return 0;
}

unsigned long long g_parallelOut = 0;

int DeflateParallel(int threads, size_t block) {
    static bool failed = false;
    PdeflateStart({threads, block, Z_DEFAULT_COMPRESSION, 8,
                   [](const uint8_t*, size_t n) { g_parallelOut += n; },
                   [](const char*, const char*) { failed = true; }});
    for (;;) {
        const std::span<uint8_t> space = PdeflateInput();
        const size_t got = ReadFull(STDIN_FILENO, space.data(), space.size());
        if (got == 0) {
            break;
        }
        PdeflateCommit(got);
    }
    const unsigned long long in = PdeflateBytesIn();
    PdeflateFinish();
    if (failed) {
        std::fputs("vldeflate: deflate failed\n", stderr);
        return 1;
    }
    std::fprintf(stderr, "vldeflate: %llu bytes in, %llu out\n", in, g_parallelOut);
    return 0;
}

int ExtractStream() {
    std::string job;
    std::vector<unsigned char> buf(kChunk);
    for (size_t got; (got = ReadFull(STDIN_FILENO, buf.data(), buf.size())) > 0;) {
        job.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    const size_t at = job.find(kEnterLanguage);
    if (at == std::string::npos) {
        std::fputs("vldeflate: no raster stream in the job\n", stderr);
        return 1;
    }
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) {
        std::fputs("vldeflate: inflateInit2 failed\n", stderr);
        return 1;
    }
    z.next_in = reinterpret_cast<Bytef*>(job.data() + at + kEnterLanguage.size());
    z.avail_in = static_cast<uInt>(job.size() - at - kEnterLanguage.size());
    int rv = Z_OK;
    while (rv == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rv = inflate(&z, Z_NO_FLUSH);
        const size_t n = buf.size() - z.avail_out;
        if (n > 0 && std::fwrite(buf.data(), 1, n, stdout) != n) {
            std::fputs("vldeflate: write error\n", stderr);
            inflateEnd(&z);
            return 1;
        }
    }
    inflateEnd(&z);
    if (rv != Z_STREAM_END) {
        std::fprintf(stderr, "vldeflate: the gzip member is damaged (%s)\n",
                     z.msg != nullptr ? z.msg : "truncated");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return DeflateStdin(kChunk);
    }
    if (argc == 3 && std::strcmp(argv[1], "--chunk") == 0) {
        const long chunk = std::atol(argv[2]);
        if (chunk > 0 && chunk <= 1L << 30) {
            return DeflateStdin(static_cast<size_t>(chunk));
        }
    }
    if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "--threads") == 0) {
        const int threads = std::atoi(argv[2]);
        const long block = argc == 5 && std::strcmp(argv[3], "--block") == 0
                               ? std::atol(argv[4])
                               : (argc == 3 ? 1L << 20 : 0);
        if (threads >= 1 && threads <= 64 && block > 0 && block <= 1L << 30) {
            return DeflateParallel(threads, static_cast<size_t>(block));
        }
    }
    if (argc == 2 && std::strcmp(argv[1], "--extract") == 0) {
        return ExtractStream();
    }
    std::fputs(
        "usage: vldeflate [--chunk BYTES | --threads N [--block BYTES] | --extract] < input\n",
        stderr);
    return 2;
}
