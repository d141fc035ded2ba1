// The filter's raster stream read by libcups, a PWG reader written outside this project, and
// compared with the input pages and with our own decoder.
#include <cups/raster.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "filterjob.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

// RawHeader sizes its header by kPageHeaderSize, and ExpectHeader compares cups_page_header2_t
// structs byte for byte, so both rely on this equality.
static_assert(sizeof(cups_page_header2_t) == vljob::kPageHeaderSize,
              "libcups keeps the page header in its file layout");

// ---- libcups as the reader ----

struct MemoryInput {
    // The whole encoded stream, not owned, so it must outlive the MemoryInput.
    std::string_view data;
    // Offset of the next byte to hand to libcups; it never passes data.size().
    size_t pos = 0;
};

// Read callback for cupsRasterOpenIO: copies up to length bytes from the current position and
// advances it. Once the data is used up it returns 0, which ends libcups's reading.
ssize_t ReadMemory(void* ctx, unsigned char* buffer, size_t length) {
    auto* in = static_cast<MemoryInput*>(ctx);
    // Because pos never exceeds data.size(), the subtraction cannot wrap.
    const size_t n = std::min(length, in->data.size() - in->pos);
    std::memcpy(buffer, in->data.data() + in->pos, n);
    in->pos += n;
    return static_cast<ssize_t>(n);
}

// One page as libcups decoded it: the header it parsed and cupsBytesPerLine times cupsHeight bytes
// of pixels.
struct CupsPage {
    cups_page_header2_t header;
    std::vector<uint8_t> pixels;
};

struct CupsRead {
    std::vector<CupsPage> pages;
    std::string error;       // empty when libcups read the stream to its end
    size_t unreadBytes = 0;  // stream bytes libcups never asked for
};

using RasterPtr = std::unique_ptr<cups_raster_t, decltype(&cupsRasterClose)>;

// Reads every page of a PWG raster stream with libcups. The first line that fails stops the read
// and is named in error, while the pages read before it stay in pages. unreadBytes shows a caller
// that libcups stopped early without reporting an error.
CupsRead ReadWithCups(std::string_view stream) {
    CupsRead result;
    MemoryInput in{stream};
    // The unique_ptr closes the raster on every return path, the early error returns included.
    RasterPtr raster(cupsRasterOpenIO(ReadMemory, &in, CUPS_RASTER_READ), cupsRasterClose);
    if (!raster) {
        result.error = std::string("cupsRasterOpenIO: ") + cupsRasterErrorString();
        return result;
    }
    CupsPage page;
    // cupsRasterReadHeader2 returns 0 at the end of the stream and on a header it cannot read, so
    // the loop ends either way; an early stop without an error is caught by unreadBytes.
    while (cupsRasterReadHeader2(raster.get(), &page.header) != 0) {
        const unsigned bpl = page.header.cupsBytesPerLine;
        // assign also resets the vector that was moved from at the end of the previous pass, which
        // is left valid but unspecified.
        page.pixels.assign(size_t{bpl} * page.header.cupsHeight, 0);
        for (unsigned y = 0; y < page.header.cupsHeight; ++y) {
            // One line per call; a short count means libcups ran out of data or met a record it
            // could not decode.
            if (cupsRasterReadPixels(raster.get(), page.pixels.data() + size_t{y} * bpl, bpl) !=
                bpl) {
                result.error = "page " + std::to_string(result.pages.size() + 1) + ", line " +
                               std::to_string(y + 1) + ": " + cupsRasterErrorString();
                return result;
            }
        }
        result.pages.push_back(std::move(page));
    }
    // Bytes libcups never requested, such as data after the last page it recognised.
    result.unreadBytes = stream.size() - in.pos;
    return result;
}

// ---- input pages and what the printer must receive ----

// Bands of identical lines (1 to 300 high), each line of segments of one colour (1 to 300
// pixels): runs beyond 128 pixels, literals, and repeated lines beyond 256 all occur.
Page BandPage(int width, int height, uint32_t seed) {
    // A fixed seed gives the same page on every run, so a failure can be reproduced.
    std::mt19937 rng(seed);
    const uint8_t palette[][3] = {{255, 255, 255}, {0, 0, 0},     {200, 30, 30},
                                  {23, 23, 23},    {30, 200, 30}, {30, 30, 200}};
    // Returns a value from 1 to most, inclusive.
    auto pick = [&](int most) { return 1 + static_cast<int>(rng() % static_cast<unsigned>(most)); };
    Page p{width, height, {}};
    // One line buffer serves every band; each band overwrites it from x 0 to width, so nothing of
    // the previous band survives.
    std::vector<uint8_t> line(static_cast<size_t>(width) * 3);
    int y = 0;
    while (y < height) {
        for (int x = 0; x < width;) {
            // Half the segments are a single pixel, which yields literal records; the others are 1
            // to 300 pixels, clipped to what is left of the line. Example: at x 290 of a 300-wide
            // line, a pick of 250 gives a 10-pixel segment.
            const int len = std::min(width - x, rng() % 2 ? 1 : pick(300));
            const auto& c = palette[rng() % std::size(palette)];
            for (int k = 0; k < len; ++k, ++x) {
                std::copy(c, c + 3, line.begin() + 3 * x);
            }
        }
        // Two bands in three are 1 to 3 lines high and the third is 1 to 300, each clipped to the
        // lines left.
        for (int n = std::min(height - y, pick(rng() % 3 ? 3 : 300)); n > 0; --n, ++y) {
            p.rgb.insert(p.rgb.end(), line.begin(), line.end());
        }
    }
    return p;
}

// Weights 0.3, 0.59 and 0.11 for red, green and blue, truncated toward zero. The sum is built
// green, then blue, then red; floating-point addition is not associative, so another order can
// change the truncated result.
uint8_t Gray(const uint8_t* px) {
    double t = px[1] * 0.59;
    t = px[2] * 0.11 + t;
    t = px[0] * 0.3 + t;
    return static_cast<uint8_t>(t);
}

// The page as sent: gray or colour, turned by 180 degrees for a back side.
std::vector<uint8_t> Expected(const Page& page, bool color, bool back) {
    std::vector<uint8_t> out;
    const size_t n = static_cast<size_t>(page.width) * page.height;
    for (size_t i = 0; i < n; ++i) {
        // For a back side, output pixel i takes input pixel n-1-i. Reversing the whole pixel order
        // flips rows and columns, a turn by 180 degrees: a 2x2 page A B / C D is sent as D C / B
        // A.
        const uint8_t* px = &page.rgb[(back ? n - 1 - i : i) * 3];
        if (color) {
            out.insert(out.end(), px, px + 3);
        } else {
            // Mono pages carry one byte per pixel.
            out.push_back(Gray(px));
        }
    }
    return out;
}

// Every field but those below is 0 in the file.
cups_page_header2_t ExpectedHeader(const Page& page, bool color) {
    cups_page_header2_t h;
    // Zeroing the whole struct, padding included, lets ExpectHeader compare every byte.
    std::memset(&h, 0, sizeof h);
    std::strcpy(h.MediaClass, "PwgRaster");
    std::strcpy(h.MediaType, "auto");
    h.HWResolution[0] = 600;
    h.HWResolution[1] = 600;
    h.PageSize[0] = 595;  // A4 in the bundled PaperDimension
    h.PageSize[1] = 842;
    h.cupsWidth = static_cast<unsigned>(page.width);
    h.cupsHeight = static_cast<unsigned>(page.height);
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = color ? 24 : 8;
    // Example: a 300-pixel line is 900 bytes in colour and 300 in mono.
    h.cupsBytesPerLine = static_cast<unsigned>(page.width * (color ? 3 : 1));
    h.cupsColorSpace = color ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
    h.cupsNumColors = color ? 3 : 1;
    return h;
}

// ---- comparisons ----

::testing::AssertionResult SamePixels(const std::vector<uint8_t>& got,
                                      const std::vector<uint8_t>& want, size_t bytesPerLine) {
    // Sizes are checked first, because std::mismatch below reads want as far as got is long.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << got.size() << " pixel bytes instead of " << want.size();
    }
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    if (diff.first == got.end()) {
        return ::testing::AssertionSuccess();
    }
    const size_t at = static_cast<size_t>(diff.first - got.begin());
    return ::testing::AssertionFailure()
           << "line " << at / bytesPerLine << ", byte " << at % bytesPerLine << " is "
           << int{*diff.first} << " instead of " << int{*diff.second};
}

// Named fields first for readable failures, then every byte of the header.
void ExpectHeader(const cups_page_header2_t& got, const cups_page_header2_t& want) {
    EXPECT_STREQ(got.MediaClass, want.MediaClass);
    EXPECT_STREQ(got.MediaType, want.MediaType);
    EXPECT_EQ(got.HWResolution[0], want.HWResolution[0]);
    EXPECT_EQ(got.HWResolution[1], want.HWResolution[1]);
    EXPECT_EQ(got.PageSize[0], want.PageSize[0]);
    EXPECT_EQ(got.PageSize[1], want.PageSize[1]);
    EXPECT_EQ(got.cupsWidth, want.cupsWidth);
    EXPECT_EQ(got.cupsHeight, want.cupsHeight);
    EXPECT_EQ(got.cupsBitsPerColor, want.cupsBitsPerColor);
    EXPECT_EQ(got.cupsBitsPerPixel, want.cupsBitsPerPixel);
    EXPECT_EQ(got.cupsBytesPerLine, want.cupsBytesPerLine);
    EXPECT_EQ(got.cupsColorSpace, want.cupsColorSpace);
    EXPECT_EQ(got.cupsNumColors, want.cupsNumColors);
    // Comparing raw bytes makes fields not named above, and padding, match too; ExpectedHeader's
    // memset keeps the wanted side zero there.
    const auto* g = reinterpret_cast<const uint8_t*>(&got);
    const auto* w = reinterpret_cast<const uint8_t*>(&want);
    const auto diff = std::mismatch(g, g + sizeof got, w);
    EXPECT_EQ(diff.first, g + sizeof got) << "header byte " << diff.first - g << " differs";
}

// Our decoder's header against libcups's reading of the same bytes.
void ExpectSameHeader(const vljob::PageHeader& ours, const cups_page_header2_t& cups) {
    EXPECT_EQ(ours.mediaClass, cups.MediaClass);
    EXPECT_EQ(ours.mediaType, cups.MediaType);
    EXPECT_EQ(ours.hwResolution[0], cups.HWResolution[0]);
    EXPECT_EQ(ours.hwResolution[1], cups.HWResolution[1]);
    EXPECT_EQ(ours.pageSize[0], cups.PageSize[0]);
    EXPECT_EQ(ours.pageSize[1], cups.PageSize[1]);
    EXPECT_EQ(ours.width, cups.cupsWidth);
    EXPECT_EQ(ours.height, cups.cupsHeight);
    EXPECT_EQ(ours.bitsPerColor, cups.cupsBitsPerColor);
    EXPECT_EQ(ours.bitsPerPixel, cups.cupsBitsPerPixel);
    EXPECT_EQ(ours.bytesPerLine, cups.cupsBytesPerLine);
    // The cast turns the libcups enum into a plain number to compare with the decoder's field.
    EXPECT_EQ(ours.colorSpace, static_cast<uint32_t>(cups.cupsColorSpace));
    EXPECT_EQ(ours.numColors, cups.cupsNumColors);
}

// ---- jobs ----

struct Printed {
    int input;  // index of the input page
    bool back;  // sent turned, as a long-edge back side
};

// One filter run: the canvas size, the settings, the input pages and the output pages in print
// order, each naming its input page. color chooses three bytes or one per pixel in the expected
// pixels.
struct JobCase {
    const char* name;
    int width;
    int height;
    // Newline-ended settings lines, handed to FilterSandbox::SetSettings before the run.
    const char* settings;
    std::vector<Page> input;
    std::vector<Printed> printed;
    bool color;
};

Page White(int width, int height) {
    return SolidPage(width, height, 255, 255, 255);
}

Page WhiteButLastByte(int width, int height) {
    Page p = White(width, height);
    // The last byte is the blue of the bottom-right pixel. At 254 the page is no longer all white,
    // so blank skipping must still print it.
    p.rgb.back() = 254;
    return p;
}

// Pages are built once with fixed seeds and shared by several cases.
std::vector<JobCase> JobCases() {
    // 300 by 300 leaves room for BandPage's runs of up to 300 pixels and bands of up to 300 lines.
    const int w = 300;
    const int h = 300;
    const Page a = BandPage(w, h, 1);
    const Page b = RandomPage(w, h, 2);
    const Page c = BandPage(w, h, 3);
    const Page d = BandPage(w, h, 4);
    // A line of 8000 pixels is 24000 bytes in colour; 6 lines keep the job small.
    const int ww = 8000;
    const int wh = 6;
    return {
        {"Colour", w, h, "", {a, b}, {{0, false}, {1, false}}, true},
        {"Mono", w, h, "VLMonoColor=Mono\n", {a, b}, {{0, false}, {1, false}}, false},
        {"LongEdgeBackSides",
         w,
         h,
         "VLDuplex=DuplexNoTumble\n",
         {a, b, c, d},
         {{0, false}, {1, true}, {2, false}, {3, true}},
         true},
        {"LongEdgeBackSidesMono",
         w,
         h,
         "VLDuplex=DuplexNoTumble\nVLMonoColor=Mono\n",
         {a, c, d},
         {{0, false}, {1, true}, {2, false}},
         false},
        {"UncollatedCopies",
         w,
         h,
         "Collate=OFF\nCopies=3\nVLDuplex=DuplexNoTumble\n",
         {a, c},
         {{0, false}, {0, true}, {0, false}, {1, true}, {1, false}, {1, true}},
         true},
        // Duplex skips whole blank sheets only: the blank fronts of a and of the nearly white
        // page print, and so does the blank back of c; the last sheet, all blank, goes.
        {"BlankPagesSkipped",
         w,
         h,
         "VLSkipBlank=ON\nVLDuplex=DuplexNoTumble\n",
         {White(w, h), a, White(w, h), WhiteButLastByte(w, h), c, White(w, h), White(w, h),
          White(w, h)},
         {{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, true}},
         true},
        {"WidePage",
         ww,
         wh,
         "",
         {BandPage(ww, wh, 5), RandomPage(ww, wh, 6)},
         {{0, false}, {1, false}},
         true},
        {"WidePageMonoBackSide",
         ww,
         wh,
         "VLDuplex=DuplexNoTumble\nVLMonoColor=Mono\n",
         {BandPage(ww, wh, 7), RandomPage(ww, wh, 8)},
         {{0, false}, {1, true}},
         false},
    };
}

// Each job with the single deflate stream (threads 0) and with parallel compression.
class CupsReadsJob : public ::testing::TestWithParam<std::tuple<JobCase, int>> {};

TEST_P(CupsReadsJob, AsTheInputSaysAndAsOurDecoderReads) {
    const JobCase& job = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    // The sandbox takes the job's size so that the filter's canvas matches the input pages.
    FilterSandbox box(job.width, job.height);
    box.SetSettings(job.settings);
    std::string input;
    for (const Page& page : job.input) {
        // All pages go into a single input, one PPM after another.
        input += Ppm(page);
    }
    std::vector<std::string> args;
    // With threads 0, no -j is passed at all and the filter keeps its default.
    if (threads > 0) {
        args = {"-j", std::to_string(threads)};
    }
    const RunResult r = box.RunWithArgs(args, input);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string stream;
    // The filter's output is an envelope whose body is a compressed member. Inflating it yields
    // the PWG raster stream that both readers take.
    ASSERT_NO_THROW(stream = vljob::InflateMember(vljob::ReadEnvelope(r.out).body));
    std::vector<vljob::DecodedPage> ours;
    ASSERT_NO_THROW(ours = vljob::DecodePwgStream(stream));
    const CupsRead cups = ReadWithCups(stream);
    ASSERT_EQ(cups.error, "");
    EXPECT_EQ(cups.unreadBytes, 0u) << "libcups stopped before the end of the stream";
    ASSERT_EQ(cups.pages.size(), job.printed.size());
    ASSERT_EQ(ours.size(), job.printed.size());

    for (size_t i = 0; i < job.printed.size(); ++i) {
        SCOPED_TRACE("output page " + std::to_string(i + 1));
        // printed[i].input picks the input page that output page i must equal, so repeated and
        // skipped pages pass through the same loop.
        const Page& page = job.input[static_cast<size_t>(job.printed[i].input)];
        const CupsPage& got = cups.pages[i];
        ExpectHeader(got.header, ExpectedHeader(page, job.color));
        ExpectSameHeader(ours[i].header, got.header);
        const size_t bpl = got.header.cupsBytesPerLine;
        EXPECT_TRUE(SamePixels(got.pixels, Expected(page, job.color, job.printed[i].back), bpl))
            << "libcups against the input";
        // Comparing with libcups's pixels rather than the input keeps a fault in our decoder apart
        // from a fault in the filter.
        EXPECT_TRUE(SamePixels(ours[i].pixels, got.pixels, bpl)) << "our decoder against libcups";
    }
}

// Each job runs with threads 0 and 3; only the second gets a suffix, as in "Mono" and "Mono_j3".
INSTANTIATE_TEST_SUITE_P(Jobs, CupsReadsJob,
                         ::testing::Combine(::testing::ValuesIn(JobCases()),
                                            ::testing::Values(0, 3)),
                         [](const auto& info) {
                             const int threads = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (threads > 0 ? "_j" + std::to_string(threads) : "");
                         });

// ---- records the filter never writes ----

std::string RawHeader(unsigned width, unsigned height, bool color) {
    // A zeroed header of kPageHeaderSize bytes; only the fields set below are non-zero.
    std::string h(vljob::kPageHeaderSize, '\0');
    // Writes v with its most significant byte first, since k 0 takes bits 24 to 31. Example: 3 is
    // written as 00 00 00 03.
    auto put = [&h](size_t at, unsigned v) {
        for (int k = 0; k < 4; ++k) {
            h[at + static_cast<size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
        }
    };
    // Nine characters need no terminator because the rest of the header is already zero.
    h.replace(0, 9, "PwgRaster");
    put(372, width);
    put(376, height);
    put(384, 8);
    put(388, color ? 24 : 8);
    put(392, width * (color ? 3 : 1));
    put(400, color ? 19 : 18);
    put(420, color ? 3 : 1);
    return h;
}

// One hand-made page: its size and kind, the encoded records that follow the header, and the
// pixels both readers must produce from them.
struct StreamCase {
    const char* name;
    unsigned width;
    unsigned height;
    bool color;
    std::string records;
    std::vector<uint8_t> pixels;
};

// Our decoder must read the control byte 128 (white to the end of the line) as libcups does,
// though only other writers produce it.
const StreamCase kStreamCases[] = {
    {"FillWhiteAfterRunGray",
     4,
     1,
     false,
     std::string("\x00\x00\x11\x80", 4),
     {0x11, 0xFF, 0xFF, 0xFF}},
    {"FillWhiteWholeLineRepeated",
     3,
     2,
     false,
     std::string("\x01\x80", 2),
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"FillWhiteAfterLiteralColour",
     3,
     1,
     true,
     std::string("\x00\xFF\x01\x02\x03\x04\x05\x06\x80", 9),
     {1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF}},
};

class CupsReadsStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CupsReadsStream, AsOurDecoderReads) {
    const StreamCase& c = GetParam();
    // One page: the four-byte sync word, the header from RawHeader, then the records.
    const std::string stream = "RaS2" + RawHeader(c.width, c.height, c.color) + c.records;
    const CupsRead cups = ReadWithCups(stream);
    ASSERT_EQ(cups.error, "");
    ASSERT_EQ(cups.pages.size(), 1u);
    // libcups sets the reference; the check below then holds our decoder to what libcups produced.
    EXPECT_EQ(cups.pages[0].pixels, c.pixels);
    std::vector<vljob::DecodedPage> ours;
    ASSERT_NO_THROW(ours = vljob::DecodePwgStream(stream));
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].pixels, cups.pages[0].pixels);
}

// Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(Records, CupsReadsStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vltest
