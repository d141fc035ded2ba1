// The job decoder: PackBits lines, PWG pages, the gzip member and the PJL envelope.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobbuild.h"
#include "jobdecode.h"

namespace {

using vljob::JobError;
using vljob::LineStatus;

// Views the string's bytes as unsigned bytes without copying, so the span is valid only while the
// string's storage lives and is unchanged.
std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives the bytes from, from+1, ..., to-1, each cast to uint8_t, so Range(0, 128) is 0x00 to 0x7F
// and an empty range gives an empty vector.
std::vector<uint8_t> Range(int from, int to) {
    std::vector<uint8_t> v;
    for (int i = from; i < to; ++i)
        v.push_back(static_cast<uint8_t>(i));
    return v;
}

// Joins the parts in order into one byte vector, which builds inputs such as a control byte
// followed by a literal's pixels.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Runs f and returns the JobError message, or "" when nothing was thrown.
template <class F>
std::string ErrorOf(F&& f) {
    // Only JobError is caught; any other exception passes through and fails the test that called
    // ErrorOf.
    try {
        f();
    } catch (const JobError& e) {
        return e.what();
    }
    return "";
}

// ---- PackBits lines ----

struct PackBitsCase {
    // Also the suffix of the generated test name, so every case needs a distinct name made of
    // letters and digits.
    const char* name;
    size_t bytesPerPixel;
    size_t lineBytes;
    std::vector<uint8_t> in;
    LineStatus status;
    // For kOk, the input bytes the decoder used; for a failure, the offset where decoding stopped,
    // which is the failing control byte or the end of the input.
    size_t consumed;
    std::vector<uint8_t> line;  // expected line when the status is kOk
};

// Two white RGB pixels: 6 bytes of 0xFF, the line a fill-white control produces at 3 bytes per
// pixel.
const std::vector<uint8_t> kWhite6(6, 0xFF);

// Control bytes 0x00 to 0x7F repeat the next pixel c+1 times, 0x81 to 0xFF copy 257-c literal
// pixels, and 0x80 fills the rest of the line with 0xFF. In RunLiteralRun, 0x02 gives three 0x0A,
// 0xFF gives the literals 0x14 and 0x1E, and 0x01 gives two 0x28: 7 bytes read, 7 pixels.
// RunsOf128 is 128 + 128 + 44 = 300 pixels, and LiteralOf128 reads 1 + 128 + 3 = 132 bytes.
// Decoding stops once the line is full, so trailing bytes such as the 0x33 in FillWhiteAfterPixels
// are left unread.
const PackBitsCase kPackBitsCases[] = {
    {"RunLiteralRun",
     1,
     7,
     {0x02, 0x0A, 0xFF, 0x14, 0x1E, 0x01, 0x28},
     LineStatus::kOk,
     7,
     {0x0A, 0x0A, 0x0A, 0x14, 0x1E, 0x28, 0x28}},
    {"SinglePixel", 1, 1, {0x00, 0x05}, LineStatus::kOk, 2, {0x05}},
    {"StopsAtTheLineEnd", 1, 2, {0x01, 0x07, 0x00, 0x09}, LineStatus::kOk, 2, {0x07, 0x07}},
    {"ColourLiteralAndRun",
     3,
     12,
     {0xFF, 1, 2, 3, 4, 5, 6, 0x01, 7, 8, 9},
     LineStatus::kOk,
     11,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 9}},
    {"RunsOf128",
     1,
     300,
     {0x7F, 0xFF, 0x7F, 0xFF, 0x2B, 0xFF},
     LineStatus::kOk,
     6,
     std::vector<uint8_t>(300, 0xFF)},
    {"LiteralOf128", 1, 130, Concat({{0x81}, Range(0, 128), {0xFF, 0x80, 0x81}}), LineStatus::kOk,
     132, Range(0, 130)},
    {"FillWhiteWholeLine", 3, 6, {0x80}, LineStatus::kOk, 1, kWhite6},
    {"FillWhiteAfterPixels",
     1,
     4,
     {0x00, 0x05, 0x80, 0x33},
     LineStatus::kOk,
     3,
     {0x05, 0xFF, 0xFF, 0xFF}},
    {"EmptyInput", 1, 4, {}, LineStatus::kTruncated, 0, {}},
    {"RunWithoutPixel", 1, 2, {0x01}, LineStatus::kTruncated, 0, {}},
    {"ShortLiteral", 1, 3, {0xFE, 0x01, 0x02}, LineStatus::kTruncated, 0, {}},
    {"PartialColourPixel", 3, 3, {0x00, 0x01, 0x02}, LineStatus::kTruncated, 0, {}},
    {"EndsAfterAGoodRun", 1, 4, {0x01, 0x05}, LineStatus::kTruncated, 2, {}},
    {"RunPastTheLine", 1, 2, {0x02, 0x05}, LineStatus::kOverrun, 0, {}},
    {"LiteralPastTheLine", 1, 2, {0x00, 0x01, 0xFE, 1, 2, 3}, LineStatus::kOverrun, 2, {}},
    {"ColourRunPastTheLine", 3, 6, {0x02, 1, 2, 3}, LineStatus::kOverrun, 0, {}},
    {"LineNotWholePixels", 3, 4, {0x00, 1, 2, 3}, LineStatus::kBadArguments, 0, {}},
    {"ZeroBytesPerPixel", 0, 4, {0x00, 1}, LineStatus::kBadArguments, 0, {}},
};

class PackBitsTest : public testing::TestWithParam<PackBitsCase> {};

TEST_P(PackBitsTest, DecodesOrReportsWhereItStopped) {
    const PackBitsCase& c = GetParam();
    // The line is prefilled with 0x11 rather than white, so any byte the decoder fails to write
    // shows up as a mismatch.
    std::vector<uint8_t> line(c.lineBytes, 0x11);
    const vljob::LineDecode r = vljob::DecodePackBitsLine(c.in, c.bytesPerPixel, line);
    EXPECT_EQ(r.status, c.status) << vljob::LineStatusText(r.status);
    EXPECT_EQ(r.consumed, c.consumed);
    // Only a kOk result has a defined line, so the contents are compared just in that case.
    if (c.status == LineStatus::kOk) {
        EXPECT_EQ(line, c.line);
    }
}

// The name generator reuses each case's name, so a failure reports as, for example,
// Cases/PackBitsTest.DecodesOrReportsWhereItStopped/RunPastTheLine.
INSTANTIATE_TEST_SUITE_P(Cases, PackBitsTest, testing::ValuesIn(kPackBitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record is one repeat byte followed by the PackBits line, and the line stands for repeat+1
// lines: 0x05 gives 6 and 0xFF gives 256. Consumed counts the repeat byte too, so it is 1 + 7 = 8,
// and the trailing 0x99 is left unread.
TEST(LineRecordTest, RepeatByteGivesTheLineCountAndCountsAsConsumed) {
    std::vector<uint8_t> line(7);
    const std::vector<uint8_t> record = {0x05, 0x02, 0x0A, 0xFF, 0x14, 0x1E, 0x01, 0x28, 0x99};
    auto r = vljob::DecodeLineRecord(record, 1, line);
    EXPECT_EQ(r.status, LineStatus::kOk);
    EXPECT_EQ(r.consumed, 8u);
    EXPECT_EQ(r.lines, 6u);
    EXPECT_EQ(line, (std::vector<uint8_t>{0x0A, 0x0A, 0x0A, 0x14, 0x1E, 0x28, 0x28}));

    r = vljob::DecodeLineRecord(std::vector<uint8_t>{0xFF, 0x80}, 1, line);
    EXPECT_EQ(r.status, LineStatus::kOk);
    EXPECT_EQ(r.lines, 256u);
    EXPECT_EQ(line, std::vector<uint8_t>(7, 0xFF));

    r = vljob::DecodeLineRecord(std::vector<uint8_t>{}, 1, line);
    EXPECT_EQ(r.status, LineStatus::kTruncated);
    // A record holding only its repeat byte is truncated after that one byte.
    r = vljob::DecodeLineRecord(std::vector<uint8_t>{0x00}, 1, line);
    EXPECT_EQ(r.status, LineStatus::kTruncated);
    EXPECT_EQ(r.consumed, 1u);
    // Repeat 0 means one line. The control 0x00 with pixel 0x01 fills one of the 7 pixels, and
    // then 0x7F asks for 128 more. The reported offset 3 counts the repeat byte, so it is an
    // offset within the whole record rather than within the line data.
    r = vljob::DecodeLineRecord(std::vector<uint8_t>{0x00, 0x00, 0x01, 0x7F, 0x02}, 1, line);
    EXPECT_EQ(r.status, LineStatus::kOverrun);
    EXPECT_EQ(r.consumed, 3u);  // offset of the failing control byte within the record
}

// Round-trips the test encoder's output. Widths of 127, 128 and 129 sit on the 128-pixel limit of
// a single run or literal, and both 1 and 3 bytes per pixel are tried.
TEST(LineRecordTest, DecodesWhatTheTestEncoderWrites) {
    for (bool color : {false, true}) {
        for (uint32_t width : {1u, 2u, 127u, 128u, 129u, 300u}) {
            const vltest::JobPage page = vltest::PatternPage(width, 12, color, width);
            const size_t bpp = color ? 3 : 1;
            const size_t lineBytes = width * bpp;
            for (uint32_t y = 0; y < page.height; ++y) {
                // The page's pixels are stored row after row, lineBytes per row, so row y starts
                // at y * lineBytes.
                const auto src = std::span(page.pixels).subspan(y * lineBytes, lineBytes);
                // The encoder is asked for a record standing for 3 lines, which the decoder must
                // report back as r.lines.
                const std::string record = vltest::PackBitsRecord(src, bpp, 3);
                std::vector<uint8_t> line(lineBytes);
                const auto r = vljob::DecodeLineRecord(AsBytes(record), bpp, line);
                ASSERT_EQ(r.status, LineStatus::kOk) << "width " << width << " line " << y;
                EXPECT_EQ(r.consumed, record.size());
                EXPECT_EQ(r.lines, 3u);
                EXPECT_TRUE(std::ranges::equal(line, src)) << "width " << width << " line " << y;
            }
        }
    }
}

// ---- PWG pages ----

std::string GrayHeader(uint32_t width, uint32_t height) {
    // Builds a gray page header whose BytesPerLine equals the width, one byte per pixel.
    return vltest::PageHeaderBytes({width, height, false, {}});
}

// Overwrites the 4 bytes at offset at with v most significant byte first, so 0x01020304 becomes 01
// 02 03 04. The string must already hold at + 4 bytes.
void PutBe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// For colour, BitsPerPixel is 24 and BytesPerLine is the width times 3: 4960 * 3 = 14880. An empty
// string from CheckPageHeader means the header is accepted.
TEST(PageHeaderTest, ReadsTheFieldsOfColourAndGrayPages) {
    auto h = vljob::ParsePageHeader(AsBytes(vltest::PageHeaderBytes({4960, 7016, true, {}})));
    EXPECT_EQ(h.mediaClass, "PwgRaster");
    EXPECT_EQ(h.mediaType, "auto");
    EXPECT_EQ(h.hwResolution, (std::array<uint32_t, 2>{600, 600}));
    EXPECT_EQ(h.pageSize, (std::array<uint32_t, 2>{595, 842}));
    EXPECT_EQ(h.width, 4960u);
    EXPECT_EQ(h.height, 7016u);
    EXPECT_EQ(h.bitsPerColor, 8u);
    EXPECT_EQ(h.bitsPerPixel, 24u);
    EXPECT_EQ(h.bytesPerLine, 14880u);
    EXPECT_EQ(h.colorSpace, 19u);
    EXPECT_EQ(h.numColors, 3u);
    EXPECT_TRUE(h.IsColor());
    EXPECT_EQ(vljob::CheckPageHeader(h), "");

    h = vljob::ParsePageHeader(AsBytes(GrayHeader(17, 3)));
    EXPECT_EQ(h.bitsPerPixel, 8u);
    EXPECT_EQ(h.bytesPerLine, 17u);
    EXPECT_EQ(h.colorSpace, 18u);
    EXPECT_FALSE(h.IsColor());
    EXPECT_EQ(vljob::CheckPageHeader(h), "");

    // Dropping the first byte leaves fewer bytes than a whole header, so parsing throws instead of
    // returning a header.
    EXPECT_NE(ErrorOf([] { vljob::ParsePageHeader(AsBytes(GrayHeader(1, 1).substr(1))); }), "");
}

// Patches a valid 50 x 10 gray header at the listed offsets and expects the message as a substring
// of CheckPageHeader's report.
struct HeaderDamage {
    const char* name;
    // Each offset is a header field's position, written big-endian by PutBe32.
    std::vector<std::pair<size_t, uint32_t>> fields;  // offset, value
    const char* message;
};

// The fields touched are width at 372, height at 376, BitsPerColor at 384, BitsPerPixel at 388,
// BytesPerLine at 392 and the colour space at 400. Each side must be 1 to 20400, and the page must
// fit 14032 x 20400 either way round. In WideAndTall, 14033 x 14033 passes the side limits but has
// no side that fits 14032. WiderThanLedger also raises BytesPerLine, so that only the width is out
// of range.
const HeaderDamage kHeaderDamage[] = {
    {"ZeroWidth", {{372, 0}}, "width of 0 pixels is out of range"},
    {"AbsurdWidth", {{372, 4000000000u}}, "width of 4000000000 pixels is out of range"},
    {"ZeroHeight", {{376, 0}}, "height of 0 lines"},
    {"TallPage", {{376, 65536}}, "height of 65536 lines"},
    {"SixteenBitColour", {{384, 16}}, "describe neither"},
    {"GrayWithRgbBits", {{388, 24}}, "describe neither"},
    {"OtherColourSpace", {{400, 1}}, "describe neither"},
    {"ShortLines", {{392, 40}}, "BytesPerLine is 40, but a line of 50 pixels takes 50"},
    {"WideAndTall",
     {{372, 14033}, {376, 14033}, {392, 14033}},
     "the page of 14033 x 14033 pixels is larger than any paper at 1200 dpi (at most 14032 x "
     "20400, either way round)"},
    {"LongerThanLedger", {{376, 20401}}, "height of 20401 lines is out of range (1 to 20400)"},
    {"WiderThanLedger", {{372, 20401}, {392, 20401}}, "width of 20401 pixels is out of range"},
    {"NotPwgRaster", {{0, 0x58777452}}, "does not start with \"PwgRaster\""},
};

class PageHeaderDamageTest : public testing::TestWithParam<HeaderDamage> {};

// GrayHeader(50, 10) has BytesPerLine 50, which is why ShortLines' value of 40 is reported against
// 50.
TEST_P(PageHeaderDamageTest, SaysWhatIsWrong) {
    std::string raw = GrayHeader(50, 10);
    for (const auto& [at, value] : GetParam().fields)
        PutBe32(raw, at, value);
    const std::string problem = vljob::CheckPageHeader(vljob::ParsePageHeader(AsBytes(raw)));
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(Cases, PageHeaderDamageTest, testing::ValuesIn(kHeaderDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// The third page is 600 lines of one gray value: records of 256, 256 and 88 lines, each made of a
// repeat byte, control byte 0x02 and the pixel, 3 bytes each. That gives a streamBytes of
// kPageHeaderSize + 9.
TEST(PwgStreamTest, DecodesEveryPixelOfEveryPage) {
    std::vector<vltest::JobPage> pages = {
        vltest::PatternPage(37, 9, true, 1),
        vltest::PatternPage(130, 20, false, 2),
        {3, 600, false, std::vector<uint8_t>(1800, 0x42)},  // records of 256, 256 and 88 lines
    };
    const std::string stream = vltest::PwgStream(pages);
    const auto decoded = vljob::DecodePwgStream(stream);
    ASSERT_EQ(decoded.size(), pages.size());
    // The sync word belongs to no page, so it is added once and the per-page streamBytes are
    // summed onto it to make the whole stream.
    uint64_t total = vljob::kSyncWord.size();
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(decoded[i].header.width, pages[i].width);
        EXPECT_EQ(decoded[i].header.height, pages[i].height);
        EXPECT_EQ(decoded[i].header.IsColor(), pages[i].color);
        EXPECT_EQ(decoded[i].pixels, pages[i].pixels) << "page " << i + 1;
        total += decoded[i].streamBytes;
    }
    EXPECT_EQ(total, stream.size());
    EXPECT_EQ(decoded[2].streamBytes, vljob::kPageHeaderSize + 3 * 3);

    // A stream of just the sync word is read as a job with zero pages, not as an error.
    EXPECT_TRUE(vljob::DecodePwgStream("RaS2").empty());
}

// The limit is tested at its exact corners, in portrait and in landscape.
TEST(PageHeaderTest, TakesTheLargestPaperAt1200DpiEitherWayRound) {
    for (const auto& [width, height] : {std::pair{14032u, 20400u}, std::pair{20400u, 14032u}}) {
        std::string raw = GrayHeader(width, height);
        EXPECT_EQ(vljob::CheckPageHeader(vljob::ParsePageHeader(AsBytes(raw))), "")
            << width << " x " << height;
    }
}

TEST(PwgStreamTest, HoldsNoMorePixelsThanAllowed) {
    // 160 bytes of records stand for a 160 MiB page: white lines, 256 to a record.
    std::string stream = "RaS2" + GrayHeader(8192, 20400);
    // Records 1 to 79 are 0xFF 0x80, meaning 256 white lines each, which makes 20224 lines. The
    // last is 0xAF 0x80, meaning 176 lines, bringing the total to 20400. At 8192 bytes per line
    // the page holds about 160 MiB of pixels.
    for (int i = 0; i < 80; ++i)
        stream += i < 79 ? "\xFF\x80" : "\xAF\x80";
    // Decoding in memory with a cap of 1 << 20 bytes must refuse this page rather than allocate
    // it.
    const std::string message = ErrorOf([&] { vljob::DecodePwgStream(stream, 1 << 20); });
    EXPECT_EQ(message,
              "the pages hold more than 1048576 bytes of pixels, more than is decoded "
              "in memory");

    // PwgReader streams the same page as runs, each one line of pixels with a repeat count, so
    // memory stays at one line. firstLine must continue where the previous run ended.
    vljob::MemorySource src(stream);
    vljob::PwgReader reader(src);
    ASSERT_TRUE(reader.NextPage());
    vljob::LineRun run;
    uint64_t lines = 0;
    while (reader.NextLines(run)) {
        EXPECT_EQ(run.firstLine, lines);
        EXPECT_EQ(run.pixels.size(), 8192u);
        EXPECT_EQ(run.pixels.front(), 0xFF);
        lines += run.count;
    }
    EXPECT_EQ(lines, 20400u);
    EXPECT_FALSE(reader.NextPage());
}

struct StreamDamage {
    const char* name;
    std::string stream;
    const char* message;
};

// Builds raw bytes from ints, each truncated to a char, so 0xFF becomes the byte 0xFF.
std::string Rec(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// The sync word and a 2 x 2 gray header with no line records; the damage cases append records to
// it.
const std::string kTwoLineGray = "RaS2" + GrayHeader(2, 2);

// The header occupies stream offsets 4 to 1799, so the first record starts at 1800. In
// RunPastTheLine, record {1, 2, 7} has its control byte at 1801, and 0x02 asks for 3 pixels on a
// 2-pixel line. Record {1, 1, 7} makes two lines of two 7s, completing page 1 at offset 1803,
// where BadSecondHeader's zero-width header begins. In GarbageAfterLastPage, the 4 junk bytes are
// read as the start of a second header.
const StreamDamage kStreamDamage[] = {
    {"Empty", "", "the raster stream is empty"},
    {"BadSyncWord", "RaS3" + GrayHeader(1, 1) + Rec({0, 0, 1}),
     "does not start with the PWG sync word \"RaS2\" (it starts with \"RaS3\")"},
    {"CutInPageHeader", kTwoLineGray.substr(0, 104),
     "page 1: the raster stream ends inside the page header, after 100 of its 1796 bytes "
     "(stream offset 4)"},
    {"NoLines", kTwoLineGray,
     "page 1, line 1: the raster stream ends after 0 of the page's 2 lines"},
    {"CutInRecord", kTwoLineGray + Rec({0, 0xFF, 1}),
     "page 1, line 1: the raster stream ends inside the line record (stream offset 1800)"},
    {"MissingLastLine", kTwoLineGray + Rec({0, 1, 7}), "line 2: the raster stream ends after 1"},
    {"RepeatPastTheHeight", kTwoLineGray + Rec({5, 1, 7}),
     "page 1, line 1: the line record stands for 6 lines, but only 2 of the page's 2 lines "
     "remain"},
    {"RunPastTheLine", kTwoLineGray + Rec({1, 2, 7}),
     "page 1, line 1: the PackBits run or literal at stream offset 1801 reaches past the end of "
     "the 2-pixel line"},
    {"BadSecondHeader", kTwoLineGray + Rec({1, 1, 7}) + GrayHeader(0, 1),
     "page 2: the width of 0 pixels is out of range (1 to 20400) (stream offset 1803)"},
    {"GarbageAfterLastPage", kTwoLineGray + Rec({1, 1, 7}) + "junk",
     "page 2: the raster stream ends inside the page header, after 4 of"},
};

class PwgStreamDamageTest : public testing::TestWithParam<StreamDamage> {};

TEST_P(PwgStreamDamageTest, SaysWhatAndWhere) {
    const std::string message = ErrorOf([] { vljob::DecodePwgStream(GetParam().stream); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, PwgStreamDamageTest, testing::ValuesIn(kStreamDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the gzip member ----

const std::string& SampleStream() {
    // Built once and shared by the gzip tests: a 300 x 200 colour page and a 200 x 100 gray page.
    static const std::string stream = vltest::PwgStream(
        {vltest::PatternPage(300, 200, true, 7), vltest::PatternPage(200, 100, false, 8)});
    return stream;
}

TEST(GzipTest, InflatesOneMemberAndAccountsForItsBytes) {
    const std::string member = vltest::GzipMember(SampleStream());
    EXPECT_EQ(vljob::InflateMember(member), SampleStream());

    // Reads the inflated data in 1000-byte pieces. After each read, CompressedUpTo maps the amount
    // produced so far to the compressed bytes behind it; the marks must never decrease and must
    // end at the member's size.
    vljob::GzipMemberSource src(member);
    std::vector<uint8_t> buf(1000);
    std::vector<uint64_t> marks;
    while (src.Read(buf.data(), buf.size()) > 0)
        marks.push_back(src.CompressedUpTo(src.produced()));
    EXPECT_TRUE(src.finished());
    // The source's running CRC must equal zlib's CRC-32 of the whole inflated stream.
    EXPECT_EQ(src.crc(), crc32(0, reinterpret_cast<const Bytef*>(SampleStream().data()),
                               static_cast<uInt>(SampleStream().size())));
    EXPECT_EQ(src.CompressedUpTo(0), 0u);
    EXPECT_EQ(src.CompressedUpTo(src.produced()), member.size());
    EXPECT_TRUE(std::ranges::is_sorted(marks));
    EXPECT_LE(marks.back(), member.size());
}

TEST(GzipTest, SkipsOptionalHeaderFields) {
    const std::string data = "RaS2 and some more bytes";
    z_stream z{};
    // A windowBits of 31, which is 15 + 16, makes zlib write a gzip wrapper instead of a zlib one.
    ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string extra = "xy", name = "job.pwg", comment = "a comment";
    // Setting extra, name, comment and hcrc puts every optional gzip header field into the member,
    // and InflateMember has to skip each one to reach the deflate data.
    gz_header head{};
    head.extra = reinterpret_cast<Bytef*>(extra.data());
    head.extra_len = static_cast<uInt>(extra.size());
    head.name = reinterpret_cast<Bytef*>(name.data());
    head.comment = reinterpret_cast<Bytef*>(comment.data());
    head.hcrc = 1;
    ASSERT_EQ(deflateSetHeader(&z, &head), Z_OK);
    // A single deflate call with Z_FINISH must end the stream, so the output buffer has to be
    // large enough for this short input in one go.
    std::string out(1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(vljob::InflateMember(out), data);
}

struct GzipDamage {
    const char* name;
    std::string (*damage)(std::string member);
    const char* message;
};

// Toggles the lowest bit of one byte, enough to break a checksum or a stored length.
std::string FlipAt(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

// The gzip trailer is the CRC-32 then the length, 4 bytes each, so size-8 and size-4 are their
// first bytes. Byte 2 is the method and byte 3 the flags. With no optional fields the deflate data
// starts at byte 10. There, 0x07 sets the final-block bit and block type 3, which deflate
// reserves, so the error is found at file offset 11. The comma expressions change the copy and
// then return it.
const GzipDamage kGzipDamage[] = {
    {"FlippedCrcByte", [](std::string m) { return FlipAt(m, m.size() - 8); },
     "the gzip member's CRC-32 does not match its data: the trailer says 0x"},
    {"FlippedLengthByte", [](std::string m) { return FlipAt(m, m.size() - 4); },
     "the gzip member's length does not match its data"},
    {"TwoMembers", [](std::string m) { return m + m; }, "a second gzip member follows the first"},
    {"GarbageAfter", [](std::string m) { return m + "xyz"; },
     "3 bytes of garbage follow the gzip member"},
    {"CutInHeader", [](std::string m) { return m.substr(0, 5); },
     "truncated inside its header (file offset 5)"},
    {"CutInData", [](std::string m) { return m.substr(0, m.size() / 2); },
     "the gzip member is truncated: its compressed data ends before the end of the deflate "
     "stream"},
    {"CutInTrailer", [](std::string m) { return m.substr(0, m.size() - 3); },
     "its 8-byte trailer (CRC-32 and length) is incomplete"},
    {"NotGzip", [](std::string) { return std::string("PK\x03\x04 zip file"); },
     "not a gzip member: it starts with 50 4B instead of 1F 8B (file offset 0)"},
    {"OtherMethod", [](std::string m) { return (m[2] = 7, m); }, "compression method 7"},
    {"ReservedFlag", [](std::string m) { return (m[3] = 0x20, m); }, "reserved flag bits"},
    {"BadBlockType", [](std::string m) { return (m[10] = 0x07, m); },
     "compressed data is damaged: invalid block type (file offset 11)"},
    {"Empty", [](std::string) { return std::string(); }, "the gzip member is missing"},
};

class GzipDamageTest : public testing::TestWithParam<GzipDamage> {};

TEST_P(GzipDamageTest, SaysWhatIsWrong) {
    // Each case damages a fresh, valid member of the shared sample stream.
    const std::string member = GetParam().damage(vltest::GzipMember(SampleStream()));
    const std::string message = ErrorOf([&] { vljob::InflateMember(member); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, GzipDamageTest, testing::ValuesIn(kGzipDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the PJL envelope ----

TEST(EnvelopeTest, SplitsAndReadsHeaderAndTrailer) {
    // The quote and the newline in the title check that the name survives being written into PJL
    // and read back, both in the header and in the trailer's EOJ line.
    const std::string title = "Q\"4 report\nsecond line";
    const auto job = vltest::BuildJob({vltest::PatternPage(4, 3, true, 1)}, {"ann", title});
    const std::string bytes = job.Bytes();
    const vljob::Envelope env = vljob::ReadEnvelope(bytes);
    EXPECT_EQ(env.header.userName, "ann");
    EXPECT_EQ(env.header.jobName, title);
    EXPECT_EQ(env.eojName, title);
    // Find returns a pointer to the value, or nullptr when the key never appears among the
    // header's settings.
    ASSERT_NE(env.header.Find("JOBNAME"), nullptr);
    EXPECT_EQ(*env.header.Find("JOBNAME"), title);
    ASSERT_NE(env.header.Find("PAPER"), nullptr);
    EXPECT_EQ(*env.header.Find("PAPER"), "A4");
    EXPECT_EQ(env.header.Find("OUTBIN"), nullptr);
    // Settings keep the order of their lines, so front and back are the first and last SET lines
    // BuildJob writes.
    EXPECT_EQ(env.header.settings.front(), (std::pair<std::string, std::string>{"HOLD", "OFF"}));
    EXPECT_EQ(env.header.settings.back().first, "FIDELITY");
    EXPECT_EQ(env.body, job.member);
    // The body starts right after the PJL header, so its offset is the header's length.
    EXPECT_EQ(env.bodyOffset, job.header.size());

    // Built without names, the optional user name, job name and EOJ name are all empty.
    const auto plain = vltest::BuildJob({vltest::PatternPage(4, 3, true, 1)});
    const vljob::Envelope anon = vljob::ReadEnvelope(plain.Bytes());
    EXPECT_FALSE(anon.header.userName);
    EXPECT_FALSE(anon.header.jobName);
    EXPECT_FALSE(anon.eojName);
    EXPECT_EQ(vljob::SplitPjl(plain.Bytes()).trailer, plain.trailer);
}

struct EnvelopeDamage {
    const char* name;
    std::string (*make)(const vltest::BuiltJob& job);
    const char* message;
};

// Replaces only the first occurrence, which puts a change at a chosen spot in the header.
std::string ReplaceFirst(std::string s, std::string_view what, std::string_view with) {
    return s.replace(s.find(what), what.size(), with);
}

// Each case edits a job built with user ann and job name Report. Truncated drops the last byte, so
// the file no longer ends with the trailer. EojLineMissing writes a trailer without a name, which
// the message shows as (none). NoCompressedData puts the trailer directly after the header.
const EnvelopeDamage kEnvelopeDamage[] = {
    {"EmptyFile", [](const vltest::BuiltJob&) { return std::string(); }, "the job file is empty"},
    {"NoUel", [](const vltest::BuiltJob& j) { return j.Bytes().substr(1); },
     "does not start with the PJL universal exit language sequence"},
    {"NoEnterLanguage",
     [](const vltest::BuiltJob& j) {
         return ReplaceFirst(j.header, "@PJL ENTER LANGUAGE=PWGRASTER\n", "") + j.member +
                j.trailer;
     },
     "the PJL header has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line"},
    {"Truncated",
     [](const vltest::BuiltJob& j) { return j.Bytes().substr(0, j.Bytes().size() - 1); },
     "does not end with the PJL trailer"},
    {"LineWithoutPjl",
     [](const vltest::BuiltJob& j) {
         return ReplaceFirst(j.header, "@PJL SET HOLD", "HELLO\n@PJL SET HOLD") + j.member +
                j.trailer;
     },
     "line 2 of the PJL header does not start with @PJL: \"HELLO\" (file offset 15)"},
    {"UnknownCommand",
     [](const vltest::BuiltJob& j) {
         return ReplaceFirst(j.header, "@PJL SET HOLD",
                             "@PJL RDYMSG DISPLAY=\"x\"\n@PJL SET HOLD") +
                j.member + j.trailer;
     },
     "is not a PJL command of a PWG raster job"},
    {"SettingWithoutKey",
     [](const vltest::BuiltJob& j) {
         return ReplaceFirst(j.header, "@PJL SET HOLD=OFF", "@PJL SET =OFF") + j.member + j.trailer;
     },
     "is not a KEY=VALUE setting"},
    {"OtherLanguageFirst",
     [](const vltest::BuiltJob& j) {
         return ReplaceFirst(j.header, "@PJL ENTER", "@PJL ENTER LANGUAGE=PCL\n@PJL ENTER") +
                j.member + j.trailer;
     },
     "switches to the language \"PCL\", not PWGRASTER"},
    {"EojNameDiffers",
     [](const vltest::BuiltJob& j) {
         return j.header + j.member + vltest::PjlTrailer({{}, "Other"});
     },
     "the job name of the PJL header (\"Report\") does not match the EOJ name of the trailer "
     "(\"Other\")"},
    {"EojLineMissing",
     [](const vltest::BuiltJob& j) { return j.header + j.member + vltest::PjlTrailer({}); },
     "(\"Report\") does not match the EOJ name of the trailer (none)"},
    {"DamagedTrailer",
     [](const vltest::BuiltJob& j) {
         return j.header + j.member + "\x1b%-12345Xjunk\n\x1b%-12345X\n";
     },
     "the PJL trailer is damaged"},
    {"NoCompressedData", [](const vltest::BuiltJob& j) { return j.header + j.trailer; },
     "there is no compressed data between the PJL header and the trailer"},
};

// Hands out at most chunk bytes a read, as a pipe may.
class TrickleSource : public vljob::ByteSource {
  public:
    // Wraps a MemorySource, so reads continue where the previous read stopped.
    TrickleSource(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
    // Each read returns no more than chunk bytes, however much room the caller offers.
    size_t Read(uint8_t* dst, size_t n) override { return data_.Read(dst, std::min(n, chunk_)); }

  private:
    vljob::MemorySource data_;
    size_t chunk_;
};

// Reads a whole job front to back as vljobinfo does; returns the pages' pixels.
std::vector<std::vector<uint8_t>> ReadWhole(vljob::JobReader& reader) {
    std::vector<std::vector<uint8_t>> pages;
    while (reader.NextPage()) {
        // Each run stands for count identical lines, so its line is appended count times to
        // rebuild the full page.
        auto& pixels = pages.emplace_back();
        vljob::LineRun run;
        while (reader.NextLines(run)) {
            for (uint32_t i = 0; i < run.count; ++i)
                pixels.insert(pixels.end(), run.pixels.begin(), run.pixels.end());
        }
    }
    return pages;
}

class EnvelopeDamageTest : public testing::TestWithParam<EnvelopeDamage> {};

TEST_P(EnvelopeDamageTest, SaysWhatIsWrong) {
    const auto job = vltest::BuildJob({vltest::PatternPage(4, 3, true, 1)}, {"ann", "Report"});
    const std::string bytes = GetParam().make(job);
    const std::string message = ErrorOf([&] { vljob::ReadEnvelope(bytes); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Read front to back, a byte at a time, the job is found damaged all the same; only a job
// without compressed data is told from the member's side.
TEST_P(EnvelopeDamageTest, SaysWhatIsWrongWhenReadAsAStream) {
    const auto job = vltest::BuildJob({vltest::PatternPage(4, 3, true, 1)}, {"ann", "Report"});
    const std::string bytes = GetParam().make(job);
    const std::string message = ErrorOf([&] {
        TrickleSource src(bytes, 1);
        vljob::JobReader reader(src);
        ReadWhole(reader);
    });
    // Only for NoCompressedData does the streaming reader report the problem while reading the
    // member, so it gets its own expected message.
    const std::string want = std::string(GetParam().name) == "NoCompressedData"
                                 ? "the gzip member is missing: there is no compressed data"
                                 : GetParam().message;
    EXPECT_NE(message.find(want), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeDamageTest, testing::ValuesIn(kEnvelopeDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrintableTest, KeepsUtf8AndEscapesTheRest) {
    EXPECT_EQ(vljob::Printable("Bericht M\xC3\xBCller \xE2\x82\xAC"),
              "Bericht M\xC3\xBCller \xE2\x82\xAC");
    // Newline, ESC, backslash and NUL become \x escapes in upper-case hex. The backslash itself is
    // escaped, so an escape in the output can't be mistaken for input text. The string is built
    // with an explicit length of 6 so that the NUL is part of it.
    EXPECT_EQ(vljob::Printable(std::string("a\nb\x1B\\\0", 6)), "a\\x0Ab\\x1B\\x5C\\x00");
    // A lone lead byte, a stray continuation byte, an overlong form, a surrogate.
    EXPECT_EQ(vljob::Printable("\xC3x\x80\xC0\xAF\xED\xA0\x80"),
              "\\xC3x\\x80\\xC0\\xAF\\xED\\xA0\\x80");
    // C1 controls (CSI among them) are escaped like C0 ones; U+00A0 just past them stays.
    EXPECT_EQ(vljob::Printable("a\xC2\x80\xC2\x9B"
                               "31m\xC2\x9F\xC2\xA0"),
              "a\\xC2\\x80\\xC2\\x9B31m\\xC2\\x9F\xC2\xA0");
}

// ---- whole jobs ----

// Whatever the reads a pipe hands over, the job reads the same: the trailer held back at the
// end of the file is never taken for member data, also when it is longer than a read.
TEST(JobReaderTest, ReadsTheSameJobThroughAnyReadSize) {
    // A 5000-character title makes the trailer longer than the reader holds back. The test checks
    // that the trailer's bytes are still never passed to the gzip member as data.
    const std::vector<vltest::JobPage> pages = {vltest::PatternPage(300, 120, true, 3),
                                                vltest::PatternPage(64, 64, false, 4)};
    const std::string title(5000, 'T');  // a trailer longer than the least the reader holds back
    const auto job = vltest::BuildJob(pages, {"ann", title});
    const std::string bytes = job.Bytes();
    // The member has to be larger than several 4096-byte reads, so that the chunked runs really
    // split it.
    ASSERT_GT(job.member.size(), 20000u);
    // The chunk sizes are 1, an odd 7, 4096 and the whole file in one read, and each must decode
    // the same pixels.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
        TrickleSource src(bytes, chunk);
        vljob::JobReader reader(src);
        EXPECT_EQ(reader.pjl().userName, "ann");
        uint64_t shares = 0;
        std::vector<std::vector<uint8_t>> pixels;
        while (reader.NextPage()) {
            // Once the second page has started, lastExtent describes the previous page, so each
            // page's compressed share is counted once. The last page's share is added after the
            // loop, and together the shares must cover the whole member.
            if (reader.pageNumber() > 1)
                shares += reader.lastExtent().compressedBytes;
            auto& page = pixels.emplace_back();
            vljob::LineRun run;
            while (reader.NextLines(run)) {
                for (uint32_t i = 0; i < run.count; ++i)
                    page.insert(page.end(), run.pixels.begin(), run.pixels.end());
            }
        }
        shares += reader.lastExtent().compressedBytes;
        ASSERT_EQ(pixels.size(), pages.size()) << "reads of " << chunk;
        for (size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(pixels[i], pages[i].pixels) << "reads of " << chunk << ", page " << i + 1;
        EXPECT_EQ(reader.eojName(), title);
        EXPECT_EQ(reader.memberBytes(), job.member.size());
        EXPECT_EQ(shares, job.member.size());
    }
}

struct TurnCase {
    const char* settings;  // "@PJL SET" lines
    int page;
    vljob::PageTurn turn;
};

// With DUPLEX=ON and no binding, even pages are kTurnedIfLong; LONGEDGE gives kTurned and
// SHORTEDGE gives kNotTurned. Odd pages are always upright, and with DUPLEX off the binding is
// ignored.
const TurnCase kTurnCases[] = {
    {"", 2, vljob::PageTurn::kUpright},
    {"DUPLEX=OFF", 2, vljob::PageTurn::kUpright},
    {"DUPLEX=ON", 1, vljob::PageTurn::kUpright},
    {"DUPLEX=ON", 2, vljob::PageTurn::kTurnedIfLong},
    {"DUPLEX=ON", 7, vljob::PageTurn::kUpright},
    {"DUPLEX=ON", 8, vljob::PageTurn::kTurnedIfLong},
    {"DUPLEX=ON\n@PJL SET BINDING=LONGEDGE", 2, vljob::PageTurn::kTurned},
    {"DUPLEX=ON\n@PJL SET BINDING=LONGEDGE", 3, vljob::PageTurn::kUpright},
    {"DUPLEX=ON\n@PJL SET BINDING=SHORTEDGE", 4, vljob::PageTurn::kNotTurned},
    {"DUPLEX=OFF\n@PJL SET BINDING=LONGEDGE", 2, vljob::PageTurn::kUpright},
};

TEST(PageTurnTest, FollowsTheDuplexAndBindingSettings) {
    for (const TurnCase& c : kTurnCases) {
        // Builds a minimal header of the UEL, an empty @PJL line, the optional SET lines and the
        // enter-language line. A setting string that holds "\n@PJL SET" yields two SET lines.
        std::string header = std::string(vljob::kUel) + "@PJL \n";
        if (*c.settings != '\0')
            header += "@PJL SET " + std::string(c.settings) + "\n";
        header += vljob::kEnterLanguage;
        EXPECT_EQ(vljob::TurnOfPage(vljob::ParsePjlHeader(header), c.page), c.turn)
            << c.settings << ", page " << c.page;
    }
}

TEST(DecodeJobTest, GivesPagesAndTheirShareOfTheMember) {
    // The middle page is 500 x 400 white gray pixels, 200000 bytes, which compresses to far less
    // than the pattern pages around it.
    const std::vector<vltest::JobPage> pages = {
        vltest::PatternPage(300, 120, true, 3),
        {500, 400, false, std::vector<uint8_t>(200000, 0xFF)},
        vltest::PatternPage(64, 64, false, 4),
    };
    const auto job = vltest::BuildJob(pages, {"ann", "Report"});
    const vljob::DecodedJob d = vljob::DecodeJob(job.Bytes());
    ASSERT_EQ(d.pages.size(), pages.size());
    uint64_t compressed = 0;
    // As in the stream test, the sync word is counted once before adding each page's streamBytes,
    // so the sum must equal the job's whole stream.
    uint64_t stream = vljob::kSyncWord.size();
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(d.pages[i].pixels, pages[i].pixels) << "page " << i + 1;
        compressed += d.pages[i].compressedBytes;
        stream += d.pages[i].streamBytes;
    }
    EXPECT_EQ(compressed, job.member.size());
    EXPECT_EQ(stream, d.streamBytes);
    EXPECT_EQ(d.memberBytes, job.member.size());
    // A blank page compresses to almost nothing; the pattern pages carry the weight.
    EXPECT_LT(d.pages[1].compressedBytes, d.pages[0].compressedBytes / 4);
    EXPECT_EQ(d.eojName, "Report");
}

}  // namespace
