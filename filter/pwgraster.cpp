#include "pwgraster.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VL_X86 1
#endif

#include "jobrecord.h"

namespace {

// Page header offsets (PWG 5102.4).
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

// Zero bytes of x above its last non-zero byte (in memory order); x must not be 0.
size_t ZeroBytesAtTheTop(uint64_t x) {
    if constexpr (kLittleEndian) {
        return static_cast<size_t>(std::countl_zero(x)) >> 3;
    } else {
        return static_cast<size_t>(std::countr_zero(x)) >> 3;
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

// Number of bytes just below aEnd and bEnd in which they agree, at most n.
size_t EqualSuffix(const uint8_t* aEnd, const uint8_t* bEnd, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = Load64(aEnd - i - 8) ^ Load64(bEnd - i - 8);
        if (x != 0) {
            return i + ZeroBytesAtTheTop(x);
        }
    }
    while (i < n && aEnd[-1 - static_cast<ptrdiff_t>(i)] == bEnd[-1 - static_cast<ptrdiff_t>(i)]) {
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

// Pixels in reverse order; eight at a time as three words where the byte order allows.
void MirrorRgb(uint8_t* dst, const uint8_t* src, size_t width) {
    size_t k = 0;
    if constexpr (kLittleEndian) {
        constexpr uint64_t kPixel = 0xFFFFFF;
        for (; k + 8 <= width; k += 8) {
            const uint8_t* s = src + 3 * (width - 8 - k);
            const uint64_t w0 = Load64(s);
            const uint64_t w1 = Load64(s + 8);
            const uint64_t w2 = Load64(s + 16);
            const uint64_t p0 = w0 & kPixel;
            const uint64_t p1 = (w0 >> 24) & kPixel;
            const uint64_t p2 = (w0 >> 48) | ((w1 & 0xFF) << 16);
            const uint64_t p3 = (w1 >> 8) & kPixel;
            const uint64_t p4 = (w1 >> 32) & kPixel;
            const uint64_t p5 = (w1 >> 56) | ((w2 & 0xFFFF) << 8);
            const uint64_t p6 = (w2 >> 16) & kPixel;
            const uint64_t p7 = w2 >> 40;
            const uint64_t o[3] = {p7 | p6 << 24 | p5 << 48,
                                   p5 >> 16 | p4 << 8 | p3 << 32 | p2 << 56,
                                   p2 >> 8 | p1 << 16 | p0 << 40};
            std::memcpy(dst + 3 * k, o, sizeof o);
        }
    }
    for (; k < width; ++k) {
        std::memcpy(dst + 3 * k, src + 3 * (width - 1 - k), 3);
    }
}

// Greedy PackBits of one RGB line of n pixels; returns the bytes written to out. Reversed
// encodes the line mirrored, reading it from its end, so back sides need no mirrored copy.
template <bool Reversed>
size_t PackRgbLine(const uint8_t* line, size_t n, uint8_t* out) {
    // Output pixel i, and the pixel after it.
    auto px = [line, n](size_t i) { return line + 3 * (Reversed ? n - 1 - i : i); };
    constexpr ptrdiff_t kNext = Reversed ? -3 : 3;
    uint8_t* o = out;
    size_t p = 0;
    while (p < n) {
        const uint8_t* first = px(p);
        if (p + 1 == n) {
            *o++ = 0;
            std::memcpy(o, first, 3);
            o += 3;
            break;
        }
        const size_t lim = std::min(kMaxRecordPixels, n - p);
        // Equal neighbours over the whole stretch means a byte period of 3.
        const size_t matched = Reversed ? EqualSuffix(first, first + 3, 3 * (lim - 1))
                                        : EqualPrefix(first, first + 3, 3 * (lim - 1));
        const size_t run = matched / 3 + 1;
        if (run >= 2) {
            *o++ = static_cast<uint8_t>(run - 1);
            std::memcpy(o, first, 3);
            o += 3;
            p += run;
            continue;
        }
        // A literal stops before a pixel that starts a run; the last pixel always joins.
        const size_t end = std::min(p + lim, n - 1);
        size_t q = p + 1;
        for (const uint8_t* a = px(q); q < end && !SamePixel3(a, a + kNext); ++q, a += kNext) {
        }
        const size_t count = q < end ? q - p : lim;
        *o++ = static_cast<uint8_t>(257 - count);
        if constexpr (Reversed) {
            MirrorRgb(o, px(p + count - 1), count);
        } else {
            std::memcpy(o, first, 3 * count);
        }
        o += 3 * count;
        p += count;
    }
    return static_cast<size_t>(o - out);
}

// Bit i of eq: gray pixel i equals pixel i + 1 (i < n - 1); every later bit is 0. eq has
// EqualBitWords(n) words.
size_t EqualBitWords(size_t n) {
    return n / 64 + 3;
}

void EqualNeighbourBits(const uint8_t* x, size_t n, uint64_t* eq) {
    std::fill_n(eq, EqualBitWords(n), 0);
    const size_t pairs = n < 2 ? 0 : n - 1;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= pairs; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 1));
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        eq[i >> 6] |= uint64_t{mask} << (i & 63);
    }
#endif
    for (; i < pairs; ++i) {
        eq[i >> 6] |= uint64_t{x[i] == x[i + 1]} << (i & 63);
    }
}

// The 64 bits of eq from bit i on.
uint64_t BitsFrom(const uint64_t* eq, size_t i) {
    const size_t w = i >> 6;
    const unsigned s = i & 63;
    return (eq[w] >> s) | ((eq[w + 1] << 1) << (63 - s));
}

// Greedy PackBits of a gray line on precomputed neighbour bits. Gray lines of photos are
// mostly short runs and literals, where the cost per record dominates, so the common record
// is found and written without data-dependent branches.
size_t PackGrayLine(const uint8_t* x, size_t n, uint8_t* out, const uint64_t* eq) {
    constexpr size_t kCopy = 16;  // fixed-size copy for short payloads; out has room to spare
    constexpr uint64_t kStop = uint64_t{1} << 63;
    uint8_t* o = out;
    size_t p = 0;
    while (p < n) {
        const size_t lim = std::min(kMaxRecordPixels, n - p);
        const uint64_t bits = BitsFrom(eq, p);
        const bool run = (bits & 1) != 0;
        // A run covers p and its equal successors; a literal ends before the first later
        // pixel that starts a run. Each length is known within this window of 64 bits.
        size_t runLen = static_cast<size_t>(std::countr_one(bits)) + 1;
        size_t litLen = static_cast<size_t>(std::countr_zero((bits >> 1) | kStop)) + 1;
        if (run ? runLen > 64 : litLen == 64) {
            const uint64_t next = BitsFrom(eq, p + 64);
            if (run) {
                runLen += static_cast<size_t>(std::countr_one(next));
            } else {
                litLen =
                    next != 0 ? 64 + static_cast<size_t>(std::countr_zero(next)) : kMaxRecordPixels;
            }
        }
        const size_t count = std::min(run ? runLen : litLen, lim);
        const size_t payload = run ? 1 : count;
        o[0] = static_cast<uint8_t>(run ? count - 1 : 257 - count);
        if (payload <= kCopy && p + kCopy <= n) {
            std::memcpy(o + 1, x + p, kCopy);
        } else {
            std::memcpy(o + 1, x + p, payload);
        }
        o += 1 + payload;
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

uint8_t GrayOf(const uint8_t* px) {
    const unsigned r = px[0];
    const unsigned g = px[1];
    const unsigned b = px[2];
    // Away from whole numbers the double sum truncates like the exact one; at whole numbers
    // the double's rounding decides (23, 23, 23 gives 22), so compute the double sum itself.
    const unsigned s = 30 * r + 59 * g + 11 * b;
    const unsigned q = s / 100;
    if (q * 100 != s) {
        return static_cast<uint8_t>(q);
    }
    return static_cast<uint8_t>(kGrayR[r] + (kGrayB[b] + kGrayG[g]));
}

// Gray pixels (x, x, x) whose double sum falls just below x, so that they give x - 1.
constexpr std::array<uint8_t, 32> GrayBelowBitmap() {
    std::array<uint8_t, 32> bits{};
    for (int x = 0; x < 256; ++x) {
        if (kGrayR[x] + (kGrayB[x] + kGrayG[x]) < x) {
            bits[x >> 3] = static_cast<uint8_t>(bits[x >> 3] | 1 << (x & 7));
        }
    }
    return bits;
}

constexpr std::array<uint8_t, 32> kGrayBelow = GrayBelowBitmap();
static_assert((kGrayBelow[23 >> 3] >> (23 & 7) & 1) == 1);

#if defined(VL_X86)
// Eight pixels per step. The sum 30 R + 59 G + 11 B and its quotient by 100 are exact in
// 16-bit lanes; where the quotient has no remainder the double sum decides: for (x, x, x)
// through a bitmap of the pixels that fall below, for the few others through GrayOf.
// Returns the pixels done; the caller converts the rest.
__attribute__((target("ssse3"))) size_t GrayLineSsse3(uint8_t* gray, const uint8_t* rgb,
                                                      size_t width, bool reversed) {
    const __m128i toLanes = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i weights =
        _mm_setr_epi8(30, 59, 11, 0, 30, 59, 11, 0, 30, 59, 11, 0, 30, 59, 11, 0);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i lowWord = _mm_set1_epi32(0xFFFF);
    const __m128i below0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGrayBelow.data()));
    const __m128i below1 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGrayBelow.data() + 16));
    const __m128i bitOf = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i seven = _mm_set1_epi8(7);
    const __m128i fifteen = _mm_set1_epi8(15);
    const __m128i reverse8 = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);

    size_t k = 0;
    // Each step reads 28 bytes from its first pixel.
    for (; k + 10 <= width; k += 8) {
        const uint8_t* px = rgb + 3 * k;
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)), toLanes);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 12)), toLanes);
        const __m128i sumA = _mm_madd_epi16(_mm_maddubs_epi16(a, weights), ones);
        const __m128i sumB = _mm_madd_epi16(_mm_maddubs_epi16(b, weights), ones);
        const __m128i sum = _mm_packs_epi32(sumA, sumB);
        // floor(s / 100) for s <= 25500.
        const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(-23592)), 6);
        const __m128i whole = _mm_cmpeq_epi16(_mm_mullo_epi16(q, _mm_set1_epi16(100)), sum);
        // R == G == B: the 32-bit lane R | G << 8 | B << 16 agrees with itself shifted by 8.
        const __m128i sameA = _mm_cmpeq_epi32(
            _mm_and_si128(_mm_xor_si128(a, _mm_srli_epi32(a, 8)), lowWord), _mm_setzero_si128());
        const __m128i sameB = _mm_cmpeq_epi32(
            _mm_and_si128(_mm_xor_si128(b, _mm_srli_epi32(b, 8)), lowWord), _mm_setzero_si128());
        const __m128i same = _mm_packs_epi32(sameA, sameB);

        const __m128i q8 = _mm_packus_epi16(q, q);
        const __m128i index = _mm_packus_epi16(_mm_srli_epi16(q, 3), _mm_srli_epi16(q, 3));
        const __m128i high = _mm_cmpgt_epi8(index, fifteen);
        const __m128i byte = _mm_or_si128(_mm_and_si128(high, _mm_shuffle_epi8(below1, index)),
                                          _mm_andnot_si128(high, _mm_shuffle_epi8(below0, index)));
        const __m128i bit = _mm_shuffle_epi8(bitOf, _mm_and_si128(q8, seven));
        const __m128i isBelow = _mm_cmpeq_epi8(_mm_and_si128(byte, bit), bit);
        const __m128i grayWhole = _mm_and_si128(whole, same);
        const __m128i minusOne = _mm_and_si128(isBelow, _mm_packs_epi16(grayWhole, grayWhole));
        __m128i g = _mm_add_epi8(q8, minusOne);

        uint8_t* dst = gray + k;
        if (reversed) {
            g = _mm_shuffle_epi8(g, reverse8);
            dst = gray + (width - 8 - k);
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), g);

        const __m128i other = _mm_andnot_si128(same, whole);
        auto rest = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(other, other))) & 0xFF;
        while (rest != 0) {
            const auto i = static_cast<size_t>(std::countr_zero(rest));
            rest &= rest - 1;
            gray[reversed ? width - 1 - (k + i) : k + i] = GrayOf(px + 3 * i);
        }
    }
    return k;
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3") != 0;
    return has;
}
#endif

// makegray, optionally writing the pixels in reverse order (a mirrored gray line).
void GrayLine(uint8_t* gray, const uint8_t* rgb, size_t width, bool reversed) {
    size_t k = 0;
#if defined(VL_X86)
    if (HasSsse3()) {
        k = GrayLineSsse3(gray, rgb, width, reversed);
    }
#endif
    for (; k < width; ++k) {
        gray[reversed ? width - 1 - k : k] = GrayOf(rgb + 3 * k);
    }
}

// One write per record: a page has at most one record per line, and the page file is
// buffered, so no byte-level stdio calls are made.
bool PutRecord(FILE* out, const RasterWriter& w, long len) {
    const auto n = static_cast<size_t>(len);
    return std::fwrite(w.pOutBuf.get(), 1, n, out) == n;
}

// Line comparison from the end: back sides walk the page downwards in memory, and keeping
// every access descending lets the prefetcher follow.
bool SameBytesBackward(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = n;
    while (i >= 32) {
        i -= 32;
        const uint64_t x =
            (Load64(a + i) ^ Load64(b + i)) | (Load64(a + i + 8) ^ Load64(b + i + 8)) |
            (Load64(a + i + 16) ^ Load64(b + i + 16)) | (Load64(a + i + 24) ^ Load64(b + i + 24));
        if (x != 0) {
            return false;
        }
    }
    while (i > 0) {
        --i;
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// raster_write, with the line mirrored when reversed (colour lines only).
long EncodeLine(RasterWriter* w, const uint8_t* line, bool reversed) {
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
    const size_t pixels = static_cast<size_t>(w->nLineLength / w->nPixelBytes);
    if (w->nPixelBytes == 1 && w->nEqWords < EqualBitWords(pixels)) {
        w->pEqBits.reset();
        w->nEqWords = 0;
        try {
            w->pEqBits = std::make_unique_for_overwrite<uint64_t[]>(EqualBitWords(pixels));
        } catch (const std::bad_alloc&) {
            return -1;
        }
        w->nEqWords = EqualBitWords(pixels);
    }
    uint8_t* out = w->pOutBuf.get();
    out[0] = static_cast<uint8_t>(w->nLineRepeat - 1);
    size_t packed = 0;
    if (w->nPixelBytes == 3) {
        packed = reversed ? PackRgbLine<true>(line, pixels, out + 1)
                          : PackRgbLine<false>(line, pixels, out + 1);
    } else {
        EqualNeighbourBits(line, pixels, w->pEqBits.get());
        packed = PackGrayLine(line, pixels, out + 1, w->pEqBits.get());
    }
    return static_cast<long>(packed + 1);
}

// lineStep: bytes from one image line to the next (0 repeats a single line).
int EncodeLines(FILE* out, const uint8_t* image, size_t lineStep, int width, int height, bool color,
                bool backSide, bool (*stop)()) {
    const size_t w = static_cast<size_t>(width);
    const size_t stride = 3 * w;
    const size_t outLen = color ? stride : w;

    RasterWriter writer;
    writer.nLineLength = static_cast<int>(outLen);
    writer.nLineRepeat = 1;
    writer.nPixelBytes = color ? 3 : 1;

    // Gray lines alternate between two buffers so that the previous one can be compared.
    std::vector<uint8_t> gray(color ? 0 : 2 * w);
    uint8_t* grayCur = gray.data();
    uint8_t* grayPrev = color ? nullptr : gray.data() + w;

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
        const uint8_t* src = image + lineStep * static_cast<size_t>(srcLine);

        // A line equal to the one before encodes identically; turning keeps that true.
        bool same = prevSrc != nullptr && (backSide ? SameBytesBackward(src, prevSrc, stride)
                                                    : std::memcmp(src, prevSrc, stride) == 0);
        const uint8_t* line = src;
        if (!same && !color) {
            // Different colours can still give the same gray line.
            GrayLine(grayCur, src, w, backSide);
            same = prevSrc != nullptr && std::memcmp(grayCur, grayPrev, w) == 0;
            line = grayCur;
            std::swap(grayCur, grayPrev);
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
                if (!PutRecord(out, writer, pendingLen)) {
                    return kPageFailed;
                }
            } else {
                ++writer.pOutBuf[0];
            }
            continue;
        }
        if (pending && !PutRecord(out, writer, pendingLen)) {
            return kPageFailed;
        }
        pending = false;
        pendingLen = EncodeLine(&writer, line, color && backSide);
        if (pendingLen < 0) {
            status = kPageFailed;
            break;
        }
        pending = true;
    }
    if (status != kPageFailed && pending && !PutRecord(out, writer, pendingLen)) {
        return kPageFailed;
    }
    return status;
}

}  // namespace

long raster_write(RasterWriter* w, const uint8_t* line) {
    return EncodeLine(w, line, false);
}

void makegray(uint8_t* gray, const uint8_t* rgb, int width) {
    if (width > 0) {
        GrayLine(gray, rgb, static_cast<size_t>(width), false);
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
        return EncodeLines(out, image, 3 * static_cast<size_t>(width), width, height, color,
                           backSide, stop);
    } catch (const std::bad_alloc&) {
        return kPageFailed;
    }
}

int EncodePwgWhitePage(FILE* out, int width, int height, bool color, bool (*stop)()) {
    if (width <= 0 || height <= 0) {
        return kPageEncoded;
    }
    try {
        const std::vector<uint8_t> white(3 * static_cast<size_t>(width), 0xFF);
        return EncodeLines(out, white.data(), 0, width, height, color, false, stop);
    } catch (const std::bad_alloc&) {
        return kPageFailed;
    }
}
