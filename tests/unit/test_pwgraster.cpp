/*
 * Tests the line run-length encoder, the RGB-to-gray conversion, the whole-page encoder and the
 * page header builder. Each is checked against hand-traced bytes and against slow reference
 * versions written here. Encode drives raster_write for a single line. ReferenceEncode restates
 * the greedy rule so that random lines can be compared byte for byte. Page tests write through
 * EncodePwgPage into a MemoryStream and build their expected output from Record, an encoded line
 * whose first byte is replaced by the count of extra equal lines. The header test reads each
 * listed big-endian field at its offset and then requires every remaining byte to be zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jobdecode.h"
#include "pwgraster.h"
#include "rastertovellmar.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Repeat(uint8_t value, size_t n) {
    return Bytes(n, value);
}

// Values wrap modulo 256 through the cast, so long sequences run from 255 back to 0.
Bytes Sequence(size_t from, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(from + i);
    }
    return out;
}

// Copies a multi-byte pixel n times; for example, 3-byte white times 4960 gives a 14880-byte line.
Bytes RepeatPixel(Bytes pixel, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        out.insert(out.end(), pixel.begin(), pixel.end());
    }
    return out;
}

// Encodes one line with a repeat of one; the returned n counts the bytes placed in w.pOutBuf,
// starting with the repeat byte. A non-positive n fails the test and yields an empty vector.
Bytes Encode(const Bytes& line, int pixelBytes) {
    RasterWriter w;
    w.nLineLength = static_cast<int>(line.size());
    w.nLineRepeat = 1;
    w.nPixelBytes = pixelBytes;
    const long n = raster_write(&w, line.data());
    EXPECT_GT(n, 0);
    return n > 0 ? Bytes(w.pOutBuf.get(), w.pOutBuf.get() + n) : Bytes{};
}

// The greedy rule word for word, as the oracle for the optimised encoder.
Bytes ReferenceEncode(const Bytes& line, size_t b) {
    // n counts whole pixels, so trailing bytes that do not fill a pixel are ignored.
    const size_t n = line.size() / b;
    auto eq = [&](size_t i, size_t j) {
        return std::memcmp(line.data() + b * i, line.data() + b * j, b) == 0;
    };
    auto put = [&](Bytes& out, size_t from, size_t count) {
        out.insert(out.end(), line.begin() + b * from, line.begin() + b * (from + count));
    };
    // The first byte is the line repeat byte, which is zero for a single line; Record overwrites
    // it.
    Bytes out{0};
    size_t p = 0;
    while (p < n) {
        size_t count = 1;
        // A lone last pixel is written as a run of one: code byte 0 followed by the pixel.
        if (p == n - 1) {
            out.push_back(0);
        } else if (eq(p + 1, p)) {
            // A run takes at most 128 equal pixels and is coded as count-1 (0 to 127) plus one
            // copy of the pixel; for example, {0A,0A,0A} gives 02 0A.
            while (count < 128 && p + count < n && eq(p + count, p)) {
                ++count;
            }
            out.push_back(static_cast<uint8_t>(count - 1));
            put(out, p, 1);
            p += count;
            continue;
        } else {
            // A literal grows while the next pixel does not begin a pair of equal pixels, so a run
            // is never swallowed, and the last pixel may always join. The code 257-count gives
            // 0xFF for two and 0x81 for 128, while a literal of one wraps to 0, the same byte as a
            // run of one. For example, {14,1E,28,28} stops after 1E and codes FF 14 1E.
            while (count < 128 && p + count < n &&
                   (p + count == n - 1 || !eq(p + count, p + count + 1))) {
                ++count;
            }
            out.push_back(static_cast<uint8_t>(257 - count));
        }
        put(out, p, count);
        p += count;
    }
    return out;
}

// One table row: the raw line, its pixel size in bytes, and the exact expected encoding including
// the leading repeat byte.
struct LineCase {
    const char* name;
    int pixelBytes;
    Bytes line;
    Bytes encoded;
};

const Bytes kRgb1{1, 2, 3};
const Bytes kRgb2{4, 5, 6};
const Bytes kWhite{0xFF, 0xFF, 0xFF};

// Worked cases: 300 white bytes split as 128+128+44, coded 7F 7F 2B. 130 distinct values give a
// 128-pixel literal (0x81) and a two-pixel literal (0xFF). The 4960-pixel RGB line is 38 runs of
// 128 plus one run of 96 (0x5F).
const LineCase kLineCases[] = {
    {"example_mixed",
     1,
     {0x0A, 0x0A, 0x0A, 0x14, 0x1E, 0x28, 0x28},
     {0x00, 0x02, 0x0A, 0xFF, 0x14, 0x1E, 0x01, 0x28}},
    {"example_one_pixel", 1, {0x05}, {0x00, 0x00, 0x05}},
    {"example_two_distinct", 1, {0x01, 0x02}, {0x00, 0xFF, 0x01, 0x02}},
    {"example_literal_of_one_before_run", 1, {0x01, 0x02, 0x02}, {0x00, 0x00, 0x01, 0x01, 0x02}},
    {"example_300_white", 1, Repeat(0xFF, 300), {0x00, 0x7F, 0xFF, 0x7F, 0xFF, 0x2B, 0xFF}},
    {"example_130_distinct", 1, Sequence(0, 130),
     Concat({{0x00, 0x81}, Sequence(0, 128), {0xFF, 0x80, 0x81}})},
    {"run_of_128", 1, Repeat(0x11, 128), {0x00, 0x7F, 0x11}},
    {"run_of_129", 1, Repeat(0x11, 129), {0x00, 0x7F, 0x11, 0x00, 0x11}},
    {"run_of_130", 1, Repeat(0x11, 130), {0x00, 0x7F, 0x11, 0x01, 0x11}},
    {"literal_of_128", 1, Sequence(7, 128), Concat({{0x00, 0x81}, Sequence(7, 128)})},
    {"literal_of_129", 1, Sequence(7, 129), Concat({{0x00, 0x81}, Sequence(7, 128), {0, 135}})},
    {"literal_ends_at_last_pixel",
     1,
     {0x01, 0x02, 0x02, 0x03, 0x04},
     {0x00, 0x00, 0x01, 0x01, 0x02, 0xFF, 0x03, 0x04}},
    {"literal_stops_before_run", 1, {0x01, 0x02, 0x03, 0x03}, {0x00, 0xFF, 0x01, 0x02, 0x01, 0x03}},
    {"run_then_last_pixel", 1, {0x05, 0x05, 0x07}, {0x00, 0x01, 0x05, 0x00, 0x07}},
    {"empty_line", 1, {}, {0x00}},
    {"rgb_one_pixel", 3, kRgb1, {0x00, 0x00, 1, 2, 3}},
    {"rgb_run_then_last", 3, Concat({kRgb1, kRgb1, kRgb2}), {0x00, 0x01, 1, 2, 3, 0x00, 4, 5, 6}},
    {"rgb_differs_in_last_byte", 3, {1, 1, 1, 1, 1, 2}, {0x00, 0xFF, 1, 1, 1, 1, 1, 2}},
    {"rgb_differs_in_first_byte", 3, {1, 1, 1, 2, 1, 1}, {0x00, 0xFF, 1, 1, 1, 2, 1, 1}},
    {"rgb_run_of_129", 3, RepeatPixel(kRgb2, 129), {0x00, 0x7F, 4, 5, 6, 0x00, 4, 5, 6}},
    {"rgb_white_a4_line", 3, RepeatPixel(kWhite, 4960),
     Concat({{0x00}, RepeatPixel({0x7F, 0xFF, 0xFF, 0xFF}, 38), {0x5F, 0xFF, 0xFF, 0xFF}})},
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LineEncoding : public ::testing::TestWithParam<LineCase> {};

// Both the encoder and the reference must reproduce the table, so the table also checks the
// reference.
TEST_P(LineEncoding, MatchesExpectedBytes) {
    const LineCase& c = GetParam();
    EXPECT_EQ(Encode(c.line, c.pixelBytes), c.encoded);
    EXPECT_EQ(ReferenceEncode(c.line, static_cast<size_t>(c.pixelBytes)), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineEncoding, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One repeat byte plus 39 runs of four bytes (code byte and one RGB pixel) gives 157.
TEST(LineEncoding, WhiteA4LineIs157Bytes) {
    EXPECT_EQ(Encode(RepeatPixel(kWhite, 4960), 3).size(), 157u);
}

// Random lines over small alphabets give runs, literals and near-miss pixels in all
// positions; widths past 7200 pixels must work as well.
TEST(LineEncoding, RandomLinesMatchTheGreedyRule) {
    // A fixed seed makes any failure reproducible from its round number.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        // Even rounds use 1-byte pixels and odd rounds use 3-byte pixels.
        const int pixelBytes = round % 2 == 0 ? 1 : 3;
        // One round in 100 uses 7201 to 10200 pixels; all other rounds use 1 to 400.
        const size_t width = round % 100 == 0 ? 7201 + rng() % 3000 : 1 + rng() % 400;
        // Alphabets of 1 to 4 values make equal neighbours frequent.
        const unsigned alphabet = 1 + rng() % 4;
        Bytes line(width * static_cast<size_t>(pixelBytes));
        for (auto& byte : line) {
            byte = static_cast<uint8_t>(rng() % alphabet);
        }
        // Stretches of one value make long runs.
        const size_t from = rng() % line.size();
        // The fill length is random from zero to the rest of the line, so the stretch may be empty
        // or reach the end. It is counted in bytes, so with 3-byte pixels it can start mid-pixel.
        std::fill(line.begin() + from, line.begin() + from + (rng() % (line.size() - from + 1)),
                  0xAB);
        ASSERT_EQ(Encode(line, pixelBytes), ReferenceEncode(line, pixelBytes)) << "round " << round;
    }
}

// Round-trips each line through vljob::DecodeLineRecord instead of the reference, with alphabets
// of up to 256 values.
TEST(LineEncoding, RandomLinesDecodeBack) {
    std::mt19937 rng(77);
    for (int round = 0; round < 2000; ++round) {
        const size_t pixelBytes = round % 2 == 0 ? 1 : 3;
        // Every 50th round allows widths up to 9000; the others allow up to 300.
        const size_t width = 1 + rng() % (round % 50 == 0 ? 9000 : 300);
        const unsigned alphabet = 1 + rng() % 256;
        Bytes line(width * pixelBytes);
        // Each stretch is clipped to the pixels left, so i lands exactly on the line end and the
        // loop stops there.
        for (size_t i = 0; i < line.size();) {
            // Stretches of repeated pixels between random ones.
            const size_t stretch =
                std::min<size_t>(1 + rng() % 200, (line.size() - i) / pixelBytes);
            // With 1-byte pixels only px[0] is used.
            const Bytes px = {static_cast<uint8_t>(rng() % alphabet),
                              static_cast<uint8_t>(rng() % alphabet),
                              static_cast<uint8_t>(rng() % alphabet)};
            const bool run = rng() % 2 == 0;
            for (size_t k = 0; k < stretch; ++k, i += pixelBytes) {
                for (size_t c = 0; c < pixelBytes; ++c) {
                    line[i + c] = run ? px[c] : static_cast<uint8_t>(rng() % alphabet);
                }
            }
        }
        const Bytes encoded = Encode(line, static_cast<int>(pixelBytes));
        // The 0x5A fill exposes any byte the decoder fails to write.
        Bytes decoded(line.size(), 0x5A);
        const vljob::LineDecode d = vljob::DecodeLineRecord(encoded, pixelBytes, decoded);
        ASSERT_EQ(d.status, vljob::LineStatus::kOk) << "round " << round;
        // The whole record must be consumed as exactly one line, since the repeat byte is 0.
        EXPECT_EQ(d.consumed, encoded.size());
        EXPECT_EQ(d.lines, 1u);
        ASSERT_EQ(decoded, line) << "round " << round;
    }
}

TEST(LineEncoding, BufferSizedToTheLine) {
    for (int length : {1, 40000}) {
        RasterWriter w;
        w.nLineLength = length;
        w.nLineRepeat = 1;
        w.nPixelBytes = 1;
        const Bytes line(static_cast<size_t>(length), 0x42);
        ASSERT_GT(raster_write(&w, line.data()), 0);
        // The buffer is 65536 bytes or twice the line length, whichever is larger: a length of 1
        // gives 65536 and 40000 gives 80000.
        EXPECT_EQ(w.nOutBufSize, std::max<uint64_t>(65536, 2 * static_cast<uint64_t>(length)));
    }
}

// The double formula in its order (G, then B, then R), each step forced through memory so
// nothing can be fused.
uint8_t ReferenceGray(unsigned r, unsigned g, unsigned b) {
    // Each volatile store rounds that product or sum to a double before the next step, so a fused
    // multiply-add cannot change the last bit.
    volatile double t = g * 0.59;
    volatile double pb = b * 0.11;
    t = pb + t;
    volatile double pr = r * 0.3;
    t = pr + t;
    // Truncated, not rounded: red 255*0.3 = 76.5 gives 76.
    return static_cast<uint8_t>(static_cast<int>(t));
}

// Green 150.45 gives 150 and blue 28.05 gives 28. (23,23,23) gives 22 because the double sum lands
// just under 23 and truncation drops it.
TEST(Gray, KnownValues) {
    const struct {
        uint8_t r, g, b, gray;
    } cases[] = {{255, 255, 255, 255}, {255, 0, 0, 76},  {0, 255, 0, 150},
                 {0, 0, 255, 28},      {23, 23, 23, 22}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        const uint8_t rgb[3] = {c.r, c.g, c.b};
        uint8_t gray = 0xAA;
        makegray(&gray, rgb, 1);
        EXPECT_EQ(gray, c.gray) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    }
}

// 256 batches of 65536 colours cover all 16,777,216 RGB values; within a batch the high byte of i
// is G and the low byte is B.
TEST(Gray, EveryColourMatchesTheDoubleFormula) {
    Bytes rgb(3 * 65536);
    Bytes gray(65536);
    for (unsigned r = 0; r < 256; ++r) {
        for (unsigned i = 0; i < 65536; ++i) {
            rgb[3 * i] = static_cast<uint8_t>(r);
            rgb[3 * i + 1] = static_cast<uint8_t>(i >> 8);
            rgb[3 * i + 2] = static_cast<uint8_t>(i);
        }
        makegray(gray.data(), rgb.data(), 65536);
        for (unsigned i = 0; i < 65536; ++i) {
            // ASSERT stops at the first mismatch instead of reporting millions of failures.
            ASSERT_EQ(gray[i], ReferenceGray(r, i >> 8, i & 0xFF))
                << r << "," << (i >> 8) << "," << (i & 0xFF);
        }
    }
}

// Zero and negative widths must both leave the sentinel 0xAA untouched.
TEST(Gray, NonPositiveWidthWritesNothing) {
    const uint8_t rgb[3] = {1, 2, 3};
    uint8_t gray = 0xAA;
    makegray(&gray, rgb, 0);
    makegray(&gray, rgb, -1);
    EXPECT_EQ(gray, 0xAA);
}

// Captures what a function writes into a FILE*.
class MemoryStream {
  public:
    // data_ and size_ are declared before fp_, so their default initialisers have run before
    // open_memstream receives their addresses.
    MemoryStream() : fp_(open_memstream(&data_, &size_)) {}
    // Closes the stream if it is still open, then frees the buffer that open_memstream allocated.
    ~MemoryStream() {
        Close();
        std::free(data_);
    }
    FILE* fp() const { return fp_; }
    // open_memstream only guarantees data_ and size_ after a flush or close, so Contents closes
    // first. After that fp() returns null, and a second call returns the same bytes.
    Bytes Contents() {
        Close();
        return Bytes(data_, data_ + size_);
    }

  private:
    void Close() {
        if (fp_ != nullptr) {
            std::fclose(fp_);
            fp_ = nullptr;
        }
    }
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* fp_;
};

struct Page {
    int width;
    int height;
    Bytes rgb;
};

// A page whose lines are given as one RGB pixel value each, repeated across the width.
Page PageOfLines(int width, const std::vector<Bytes>& linePixels) {
    // The height is the number of listed lines; each line is its pixel repeated width times.
    Page page{width, static_cast<int>(linePixels.size()), {}};
    for (const Bytes& px : linePixels) {
        const Bytes line = RepeatPixel(px, static_cast<size_t>(width));
        page.rgb.insert(page.rgb.end(), line.begin(), line.end());
    }
    return page;
}

Bytes EncodePage(const Page& page, bool color, bool backSide, int* status = nullptr,
                 bool (*stop)() = nullptr) {
    MemoryStream out;
    // The status goes to the caller only when one is asked for; the bytes are read after
    // EncodePwgPage has returned.
    const int rc =
        EncodePwgPage(out.fp(), page.rgb.data(), page.width, page.height, color, backSide, stop);
    if (status != nullptr) {
        *status = rc;
    }
    return out.Contents();
}

// The repeat byte counts extra lines: 0 means one line and 255 means 256.
Bytes Record(uint8_t repeat, const Bytes& line, int pixelBytes) {
    Bytes r = Encode(line, pixelBytes);
    r[0] = repeat;
    return r;
}

const Bytes kRed{255, 0, 0};
const Bytes kGreen{0, 255, 0};

// 257 lines need a second record (256+1), and 513 lines need three (256+256+1).
TEST(PageMerging, RecordsHoldAtMost256Lines) {
    const Bytes line = RepeatPixel(kRed, 3);
    const struct {
        size_t lines;
        Bytes expected;
    } cases[] = {
        {1, Record(0, line, 3)},
        {255, Record(254, line, 3)},
        {256, Record(255, line, 3)},
        {257, Concat({Record(255, line, 3), Record(0, line, 3)})},
        {513, Concat({Record(255, line, 3), Record(255, line, 3), Record(0, line, 3)})},
    };
    for (const auto& c : cases) {
        const Page page = PageOfLines(3, std::vector<Bytes>(c.lines, kRed));
        EXPECT_EQ(EncodePage(page, true, false), c.expected) << c.lines << " lines";
    }
}

// 7016 = 27×256 + 104, so there are 27 full records and a final one coded 103; a width of 2 keeps
// each record short.
TEST(PageMerging, WhiteA4HeightGives28Records) {
    const Bytes page = EncodePage(PageOfLines(2, std::vector<Bytes>(7016, kWhite)), true, false);
    const Bytes line = RepeatPixel(kWhite, 2);
    Bytes expected;
    for (int i = 0; i < 27; ++i) {
        expected = Concat({expected, Record(255, line, 3)});
    }
    expected = Concat({expected, Record(103, line, 3)});
    EXPECT_EQ(page, expected);
}

// The last two red lines merge into repeat 1, but the first and third, though equal, are not
// adjacent and stay apart.
TEST(PageMerging, OnlyAdjacentEqualLinesMerge) {
    const Page page = PageOfLines(2, {kRed, kGreen, kRed, kRed});
    EXPECT_EQ(EncodePage(page, true, false),
              Concat({Record(0, RepeatPixel(kRed, 2), 3), Record(0, RepeatPixel(kGreen, 2), 3),
                      Record(1, RepeatPixel(kRed, 2), 3)}));
}

// The page's last byte is the blue of the second line's last pixel, so only that one byte differs.
TEST(PageMerging, OnePixelDifferenceIsNotMerged) {
    Page page = PageOfLines(4, {kWhite, kWhite});
    page.rgb.back() = 0xFE;
    const Bytes second = Concat({RepeatPixel(kWhite, 3), {0xFF, 0xFF, 0xFE}});
    EXPECT_EQ(EncodePage(page, true, false),
              Concat({Record(0, RepeatPixel(kWhite, 4), 3), Record(0, second, 3)}));
}

TEST(PageMerging, GrayLinesMergeOnTheirGrayValues) {
    // Different colours with the same gray (76) make equal gray lines.
    const Page page = PageOfLines(3, {kRed, {0, 129, 0}, kGreen});
    // (0,129,0) gives 129*0.59 = 76.11, which truncates to 76, the same as red's 76.5.
    EXPECT_EQ(EncodePage(page, false, false),
              Concat({Record(1, Repeat(76, 3), 1), Record(0, Repeat(150, 3), 1)}));
}

TEST(PageSides, BackSideIsTurned180Degrees) {
    // Two lines of two distinct pixels each.
    const Page page{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    EXPECT_EQ(EncodePage(page, true, false),
              Concat({Record(0, {1, 2, 3, 4, 5, 6}, 3), Record(0, {7, 8, 9, 10, 11, 12}, 3)}));
    // The back side reverses the line order and the pixel order within each line, keeping each
    // pixel's three bytes in order.
    EXPECT_EQ(EncodePage(page, true, true),
              Concat({Record(0, {10, 11, 12, 7, 8, 9}, 3), Record(0, {4, 5, 6, 1, 2, 3}, 3)}));
}

TEST(PageSides, GrayBackSideIsTurnedAndMerged) {
    // Gray 76 150 / 28 0 / 28 0: the back side starts with the repeated bottom line.
    const Page page{2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0}};
    EXPECT_EQ(EncodePage(page, false, false),
              Concat({Record(0, {76, 150}, 1), Record(1, {28, 0}, 1)}));
    // Merging happens after turning, so the repeat is carried by the first back-side record.
    EXPECT_EQ(EncodePage(page, false, true),
              Concat({Record(1, {0, 28}, 1), Record(0, {150, 76}, 1)}));
}

TEST(PageSides, RandomPagesMatchLineByLineEncoding) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const bool color = round % 2 == 0;
        const bool back = round % 4 >= 2;
        // Widths 1 to 40 and heights 1 to 30 keep runs of equal lines below 256, so no record has
        // to split.
        Page page{1 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 30), {}};
        const size_t stride = 3 * static_cast<size_t>(page.width);
        // Lines drawn from a few patterns so that equal neighbours occur; the byte values make
        // gray sums that are whole numbers, some of which the double sum misses (23, 23, 23).
        const uint8_t values[] = {0, 23, 100, 200, 255};
        // Three random patterns per page make equal neighbouring lines likely.
        std::vector<Bytes> patterns(3, Bytes(stride));
        for (auto& p : patterns) {
            for (auto& byte : p) {
                byte = values[rng() % std::size(values)];
            }
        }
        for (int y = 0; y < page.height; ++y) {
            const Bytes& p = patterns[rng() % patterns.size()];
            page.rgb.insert(page.rgb.end(), p.begin(), p.end());
        }
        // Expected: turn, convert and encode each line, then merge neighbours.
        Bytes expected;
        Bytes prev;
        size_t prevAt = 0;
        for (int j = 0; j < page.height; ++j) {
            // Back sides read the lines from the bottom.
            const int y = back ? page.height - 1 - j : j;
            Bytes line(page.rgb.begin() + y * stride, page.rgb.begin() + (y + 1) * stride);
            if (back) {
                Bytes mirrored;
                for (int x = page.width - 1; x >= 0; --x) {
                    mirrored.insert(mirrored.end(), line.begin() + 3 * x, line.begin() + 3 * x + 3);
                }
                line = mirrored;
            }
            if (!color) {
                Bytes gray(static_cast<size_t>(page.width));
                makegray(gray.data(), line.data(), page.width);
                line = gray;
            }
            // An equal neighbour only increments the repeat byte of the record that prevAt marks.
            if (!prev.empty() && line == prev) {
                ++expected[prevAt];
                continue;
            }
            prevAt = expected.size();
            expected = Concat({expected, Record(0, line, color ? 3 : 1)});
            prev = line;
        }
        ASSERT_EQ(EncodePage(page, color, back), expected) << "round " << round;
    }
}

// Back sides are encoded reading each line from its end: check that walk on wide random lines.
TEST(PageSides, TurnedLinesMatchTheGreedyRuleMirrored) {
    std::mt19937 rng(4321);
    for (int round = 0; round < 1000; ++round) {
        const size_t width = 1 + rng() % (round % 50 == 0 ? 9000 : 400);
        const unsigned alphabet = 1 + rng() % 4;
        Page page{static_cast<int>(width), 1, Bytes(3 * width)};
        for (auto& byte : page.rgb) {
            byte = static_cast<uint8_t>(rng() % alphabet);
        }
        const size_t from = rng() % page.rgb.size();
        std::fill(page.rgb.begin() + from,
                  page.rgb.begin() + from + (rng() % (page.rgb.size() - from + 1)), 0xAB);
        Bytes mirrored;
        // x-- > 0 counts down without wrapping the unsigned index below zero.
        for (size_t x = width; x-- > 0;) {
            mirrored.insert(mirrored.end(), page.rgb.begin() + 3 * x, page.rgb.begin() + 3 * x + 3);
        }
        // A one-line back page is a single record with repeat 0, which ReferenceEncode also begins
        // with.
        ASSERT_EQ(EncodePage(page, true, true), ReferenceEncode(mirrored, 3)) << "round " << round;
    }
}

// A global counter is used because stop takes no arguments; the test resets it before each use.
int g_stopCalls = 0;
bool StopOnSecondCall() {
    return ++g_stopCalls >= 2;
}

// 40 distinct one-pixel lines rule out merging. With stop true on its second call, the page must
// end with exactly the first 32 lines, report kPageStopped, and poll stop no more.
TEST(PageEncoding, StopEndsThePageAfterTheLinesSoFar) {
    std::vector<Bytes> lines;
    for (int y = 0; y < 40; ++y) {
        lines.push_back({static_cast<uint8_t>(y), 0, 0});
    }
    const Page page = PageOfLines(1, lines);
    g_stopCalls = 0;
    int status = 0;
    const Bytes out = EncodePage(page, true, false, &status, StopOnSecondCall);
    EXPECT_EQ(status, kPageStopped);
    EXPECT_EQ(g_stopCalls, 2);
    Bytes expected;
    for (int y = 0; y < 32; ++y) {
        expected = Concat({expected, Record(0, lines[static_cast<size_t>(y)], 3)});
    }
    EXPECT_EQ(out, expected);
}

TEST(PageEncoding, WriteFailureIsReported) {
    // The stream is open only for reading, so writes fail and the page must report kPageFailed.
    FILE* readOnly = std::fopen("/dev/null", "rb");
    ASSERT_NE(readOnly, nullptr);
    const Page page = PageOfLines(2, {kRed, kGreen});
    EXPECT_EQ(EncodePwgPage(readOnly, page.rgb.data(), 2, 2, true, false, nullptr), kPageFailed);
    std::fclose(readOnly);
}

TEST(PageEncoding, EmptyPageWritesNothing) {
    const Page page{0, 0, {}};
    // The -5 preset proves that the status is written; a zero-sized page writes no bytes at all.
    int status = -5;
    EXPECT_TRUE(EncodePage(page, true, false, &status).empty());
    EXPECT_EQ(status, kPageEncoded);
}

// Reads four header bytes as one big-endian value.
uint32_t Be32(const std::array<uint8_t, kPwgHeaderSize>& h, size_t off) {
    return uint32_t{h[off]} << 24 | uint32_t{h[off + 1]} << 16 | uint32_t{h[off + 2]} << 8 |
           h[off + 3];
}

TEST(PageHeader, ListedFieldsAtTheirOffsetsAndZeroElsewhere) {
    PjpInfo job{};
    job.nPaperWidth = 595;
    job.nPaperHeight = -2;  // sign-extended like every 16-bit field
    job.nPixelWidth = 4960;
    job.nPixelHeight = 7016;
    job.nBytesPerLine = 0x100000000LL + 3 * 4960;  // only the low 32 bits travel

    // Colour uses 24 bits per pixel and three bytes per pixel in a line; gray uses 8 bits and one
    // byte.
    const struct {
        bool color;
        uint32_t bitsPerPixel, bytesPerLine, colorSpace, numColors;
    } modes[] = {{true, 24, 3 * 4960, 19, 3}, {false, 8, 4960, 18, 1}};
    for (const auto& m : modes) {
        const auto h = MakePwgPageHeader(job, m.color);
        // Each checked region is zeroed in this copy, so any byte left non-zero belongs to a field
        // not listed.
        std::array<uint8_t, kPwgHeaderSize> rest = h;
        auto take = [&](size_t off, size_t len) { std::fill_n(rest.begin() + off, len, 0); };
        // A std::string built from a char pointer stops at the first NUL, so these checks also
        // confirm the terminator after the text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data())), "PwgRaster");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 128)), "auto");
        take(0, 64);
        take(128, 64);
        // Offset 356 holds -2 sign-extended to 32 bits, and 392 holds only the low 32 bits of
        // nBytesPerLine.
        const std::pair<size_t, uint32_t> fields[] = {{276, 600},
                                                      {280, 600},
                                                      {352, 595},
                                                      {356, 0xFFFFFFFE},
                                                      {372, 4960},
                                                      {376, 7016},
                                                      {384, 8},
                                                      {388, m.bitsPerPixel},
                                                      {392, m.bytesPerLine},
                                                      {400, m.colorSpace},
                                                      {420, m.numColors}};
        for (const auto& [off, value] : fields) {
            EXPECT_EQ(Be32(h, off), value) << "offset " << off << " color " << m.color;
            take(off, 4);
        }
        EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));

        MemoryStream out;
        // The writer must return 0 and emit exactly the bytes MakePwgPageHeader built.
        EXPECT_EQ(WritePwgPageHeader(out.fp(), job, m.color), 0);
        EXPECT_EQ(out.Contents(), Bytes(h.begin(), h.end()));
    }
}

}  // namespace
