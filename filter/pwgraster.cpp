#include "pwgraster.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "rastertovellmar.h"

namespace {

// Page header offsets (PWG 5102.4; CUPS names where they differ).
constexpr size_t kOffMediaClass = 0;
constexpr size_t kOffMediaType = 128;
constexpr size_t kOffHwResolution = 276;
constexpr size_t kOffPageSize = 352;
constexpr size_t kOffWidth = 372;
constexpr size_t kOffHeight = 376;
constexpr size_t kOffBitsPerColor = 384;
constexpr size_t kOffBitsPerPixel = 388;
constexpr size_t kOffBytesPerLine = 392;
constexpr size_t kOffColorSpace = 400;
constexpr size_t kOffNumColors = 420;

constexpr uint32_t kColorSpaceSGray = 18;
constexpr uint32_t kColorSpaceSRgb = 19;
constexpr uint32_t kResolution = 600;

constexpr size_t kMaxRecordPixels = 128;  // one PackBits run or literal
constexpr int kMaxRepeat = 255;           // repeat byte: 256 lines per record
constexpr int kStopCheckLines = 32;
constexpr size_t kSinkSize = size_t{256} * 1024;

void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// 16-bit job fields are signed: sign-extend, then write the 32-bit pattern.
uint32_t FromInt16(int16_t v) {
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

void PutString(uint8_t* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
}

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Index of the first byte (in memory order) that is non-zero in x; x must not be 0.
size_t FirstNonZeroByte(uint64_t x) {
    if constexpr (kLittleEndian) {
        return static_cast<size_t>(std::countr_zero(x)) >> 3;
    } else {
        return static_cast<size_t>(std::countl_zero(x)) >> 3;
    }
}

// Number of leading bytes in which a and b agree, at most n.
size_t EqualPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = Load64(a + i) ^ Load64(b + i);
        if (x != 0) {
            return i + FirstNonZeroByte(x);
        }
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

bool SamePixel3(const uint8_t* a, const uint8_t* b) {
    uint16_t a01;
    uint16_t b01;
    std::memcpy(&a01, a, 2);
    std::memcpy(&b01, b, 2);
    return ((a01 ^ b01) | (a[2] ^ b[2])) == 0;
}

// First q in [from, to) with pixel q equal to pixel q + 1, or to; pixel to exists.
template <size_t B>
size_t FindPairStart(const uint8_t* line, size_t from, size_t to) {
    size_t q = from;
    if constexpr (B == 1) {
        if constexpr (kLittleEndian) {
            constexpr uint64_t kOnes = 0x0101010101010101u;
            constexpr uint64_t kHighs = 0x8080808080808080u;
            // Eight neighbour pairs per step: a zero byte in x marks an equal pair. The lowest
            // flagged byte is exact; borrows only add flags above a real zero byte.
            for (; q + 8 <= to; q += 8) {
                const uint64_t x = Load64(line + q) ^ Load64(line + q + 1);
                const uint64_t zero = (x - kOnes) & ~x & kHighs;
                if (zero != 0) {
                    return q + FirstNonZeroByte(zero);
                }
            }
        }
        while (q < to && line[q] != line[q + 1]) {
            ++q;
        }
    } else {
        while (q < to && !SamePixel3(line + B * q, line + B * (q + 1))) {
            ++q;
        }
    }
    return q;
}

// Greedy PackBits of one line of n pixels of B bytes; returns the bytes written to out.
template <size_t B>
size_t PackLine(const uint8_t* line, size_t n, uint8_t* out) {
    uint8_t* o = out;
    size_t p = 0;
    while (p < n) {
        const uint8_t* px = line + B * p;
        if (p + 1 == n) {
            *o++ = 0;
            std::memcpy(o, px, B);
            o += B;
            break;
        }
        const size_t lim = std::min(kMaxRecordPixels, n - p);
        // Equal neighbours over the whole stretch means a byte period of B.
        const size_t run = EqualPrefix(px, px + B, B * (lim - 1)) / B + 1;
        if (run >= 2) {
            *o++ = static_cast<uint8_t>(run - 1);
            std::memcpy(o, px, B);
            o += B;
            p += run;
            continue;
        }
        // A literal stops before a pixel that starts a run; the last pixel always joins.
        const size_t end = std::min(p + lim, n - 1);
        const size_t q = FindPairStart<B>(line, p + 1, end);
        const size_t count = q < end ? q - p : lim;
        *o++ = static_cast<uint8_t>(257 - count);
        std::memcpy(o, px, B * count);
        o += B * count;
        p += count;
    }
    return static_cast<size_t>(o - out);
}

// The products of the gray formula, each rounded to double exactly as computed at run time.
template <int Percent>
constexpr std::array<double, 256> ProductTable() {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[i] = i * (Percent / 100.0);
    }
    return t;
}

constexpr std::array<double, 256> kGrayR = ProductTable<30>();
constexpr std::array<double, 256> kGrayG = ProductTable<59>();
constexpr std::array<double, 256> kGrayB = ProductTable<11>();

static_assert(kGrayG[1] == 0.59 && kGrayB[1] == 0.11 && kGrayR[1] == 0.3);

// Buffers line records and hands them to the stream in large blocks.
class RecordSink {
  public:
    explicit RecordSink(FILE* out)
        : out_(out), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSinkSize)) {}

    bool Put(const uint8_t* data, size_t len) {
        if (!ok_) {
            return false;
        }
        if (len > kSinkSize - used_) {
            if (!Flush()) {
                return false;
            }
            if (len > kSinkSize) {
                ok_ = std::fwrite(data, 1, len, out_) == len;
                return ok_;
            }
        }
        std::memcpy(buf_.get() + used_, data, len);
        used_ += len;
        return true;
    }

    bool Flush() {
        if (ok_ && used_ != 0) {
            ok_ = std::fwrite(buf_.get(), 1, used_, out_) == used_;
        }
        used_ = 0;
        return ok_;
    }

  private:
    FILE* out_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t used_ = 0;
    bool ok_ = true;
};

void MirrorRgb(uint8_t* dst, const uint8_t* src, size_t width) {
    const uint8_t* s = src + 3 * width;
    for (size_t k = 0; k < width; ++k) {
        s -= 3;
        std::memcpy(dst + 3 * k, s, 3);
    }
}

int EncodeLines(FILE* out, const uint8_t* image, int width, int height, bool color, bool backSide,
                bool (*stop)()) {
    const size_t w = static_cast<size_t>(width);
    const size_t stride = 3 * w;
    const size_t outLen = color ? stride : w;

    RasterWriter writer;
    writer.nLineLength = static_cast<int>(outLen);
    writer.nLineRepeat = 1;
    writer.nPixelBytes = color ? 3 : 1;

    RecordSink sink(out);
    std::vector<uint8_t> mirror(color && backSide ? stride : 0);
    // Gray lines alternate between two buffers so that the previous one can be compared.
    std::vector<uint8_t> gray(color ? 0 : 2 * w);
    uint8_t* grayCur = gray.data();
    uint8_t* grayPrev = gray.data() + w;

    const uint8_t* prevSrc = nullptr;
    long pendingLen = 0;
    bool pending = false;
    int status = kPageEncoded;

    for (int j = 0; j < height; ++j) {
        if (stop != nullptr && j % kStopCheckLines == 0 && stop()) {
            status = kPageStopped;
            break;
        }
        const int srcLine = backSide ? height - 1 - j : j;
        const uint8_t* src = image + stride * static_cast<size_t>(srcLine);

        // A line equal to the one before encodes identically; turning keeps that true.
        bool same = prevSrc != nullptr && std::memcmp(src, prevSrc, stride) == 0;
        const uint8_t* line = src;
        if (!same) {
            if (!color) {
                makegray(grayCur, src, width);
                if (backSide) {
                    std::reverse(grayCur, grayCur + w);
                }
                same = prevSrc != nullptr && std::memcmp(grayCur, grayPrev, w) == 0;
                line = grayCur;
                std::swap(grayCur, grayPrev);
            } else if (backSide) {
                MirrorRgb(mirror.data(), src, w);
                line = mirror.data();
            }
        }
        prevSrc = src;

        if (same) {
            // pOutBuf still holds this line's encoding, whether or not it is pending.
            if (!pending) {
                writer.pOutBuf[0] = 0;
                pending = true;
            } else if (writer.pOutBuf[0] + 1 == kMaxRepeat) {
                writer.pOutBuf[0] = kMaxRepeat;
                pending = false;
                if (!sink.Put(writer.pOutBuf.get(), static_cast<size_t>(pendingLen))) {
                    return kPageFailed;
                }
            } else {
                ++writer.pOutBuf[0];
            }
            continue;
        }
        if (pending && !sink.Put(writer.pOutBuf.get(), static_cast<size_t>(pendingLen))) {
            return kPageFailed;
        }
        pending = false;
        pendingLen = raster_write(&writer, line);
        if (pendingLen < 0) {
            status = kPageFailed;
            break;
        }
        pending = true;
    }
    if (status != kPageFailed && pending &&
        !sink.Put(writer.pOutBuf.get(), static_cast<size_t>(pendingLen))) {
        return kPageFailed;
    }
    if (!sink.Flush()) {
        return kPageFailed;
    }
    return status;
}

}  // namespace

long raster_write(RasterWriter* w, const uint8_t* line) {
    if (w->nLineLength < 0 || (w->nPixelBytes != 1 && w->nPixelBytes != 3) ||
        w->nLineLength % w->nPixelBytes != 0) {
        return -1;
    }
    const uint64_t need = std::max<uint64_t>(65536, 2 * static_cast<uint64_t>(w->nLineLength));
    if (w->nOutBufSize < need) {
        w->pOutBuf.reset();
        w->nOutBufSize = 0;
        try {
            w->pOutBuf = std::make_unique_for_overwrite<uint8_t[]>(need);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        w->nOutBufSize = need;
    }
    uint8_t* out = w->pOutBuf.get();
    out[0] = static_cast<uint8_t>(w->nLineRepeat - 1);
    const size_t pixels = static_cast<size_t>(w->nLineLength / w->nPixelBytes);
    const size_t packed = w->nPixelBytes == 3 ? PackLine<3>(line, pixels, out + 1)
                                              : PackLine<1>(line, pixels, out + 1);
    return static_cast<long>(packed + 1);
}

void makegray(uint8_t* gray, const uint8_t* rgb, int width) {
    for (int k = 0; k < width; ++k, rgb += 3) {
        const unsigned r = rgb[0];
        const unsigned g = rgb[1];
        const unsigned b = rgb[2];
        // Away from whole numbers the double sum truncates like the exact one; at whole numbers
        // the double's rounding decides (23, 23, 23 gives 22), so compute it as specified.
        const unsigned s = 30 * r + 59 * g + 11 * b;
        const unsigned q = s / 100;
        if (q * 100 != s) {
            gray[k] = static_cast<uint8_t>(q);
        } else {
            gray[k] = static_cast<uint8_t>(kGrayR[r] + (kGrayB[b] + kGrayG[g]));
        }
    }
}

std::array<uint8_t, kPwgHeaderSize> MakePwgPageHeader(const PjpInfo& job, bool color) {
    std::array<uint8_t, kPwgHeaderSize> h{};
    uint8_t* p = h.data();
    PutString(p + kOffMediaClass, "PwgRaster");
    PutString(p + kOffMediaType, "auto");
    PutBe32(p + kOffHwResolution, kResolution);
    PutBe32(p + kOffHwResolution + 4, kResolution);
    PutBe32(p + kOffPageSize, FromInt16(job.nPaperWidth));
    PutBe32(p + kOffPageSize + 4, FromInt16(job.nPaperHeight));
    PutBe32(p + kOffWidth, FromInt16(job.nPixelWidth));
    PutBe32(p + kOffHeight, FromInt16(job.nPixelHeight));
    PutBe32(p + kOffBitsPerColor, 8);
    PutBe32(p + kOffBitsPerPixel, color ? 24 : 8);
    PutBe32(p + kOffBytesPerLine,
            color ? static_cast<uint32_t>(job.nBytesPerLine) : FromInt16(job.nPixelWidth));
    PutBe32(p + kOffColorSpace, color ? kColorSpaceSRgb : kColorSpaceSGray);
    PutBe32(p + kOffNumColors, color ? 3 : 1);
    return h;
}

int WritePwgPageHeader(FILE* out, const PjpInfo& job, bool color) {
    const auto h = MakePwgPageHeader(job, color);
    return std::fwrite(h.data(), 1, h.size(), out) == h.size() ? 0 : -1;
}

int EncodePwgPage(FILE* out, const uint8_t* image, int width, int height, bool color, bool backSide,
                  bool (*stop)()) {
    if (width <= 0 || height <= 0) {
        return kPageEncoded;
    }
    try {
        return EncodeLines(out, image, width, height, color, backSide, stop);
    } catch (const std::bad_alloc&) {
        return kPageFailed;
    }
}
