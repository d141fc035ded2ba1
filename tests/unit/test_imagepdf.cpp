// The image converter (vlimagetopdf) on small real images: the EXIF orientation and resolution
// of a JPEG decide the page's size and how the image is drawn on it; damaged or missing EXIF
// data leaves the image upright.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "faultdocs.h"
#include "process.h"

namespace vltest {
namespace {

using namespace std::string_literals;

// ---- EXIF blocks, byte by byte ----

struct Tiff {
    bool big;  // "MM" (big-endian) or "II"
    std::string bytes;

    void U16(uint32_t v) {
        const char hi = static_cast<char>(v >> 8 & 0xFF);
        const char lo = static_cast<char>(v & 0xFF);
        bytes += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    void U32(uint32_t v) {
        if (big) {
            U16(v >> 16);
            U16(v & 0xFFFF);
        } else {
            U16(v & 0xFFFF);
            U16(v >> 16);
        }
    }
};

struct Entry {
    uint16_t tag;
    uint16_t type;   // 3 SHORT, 5 RATIONAL
    uint32_t value;  // SHORT: the value; RATIONAL: numerator (the denominator follows)
    uint32_t denominator = 1;
};

// A TIFF-structured EXIF block: header, IFD0 with the entries, then the rationals' data.
std::string ExifBlock(bool big, const std::vector<Entry>& entries) {
    Tiff t{big, big ? "MM"s : "II"s};
    t.U16(42);
    t.U32(8);
    t.U16(static_cast<uint32_t>(entries.size()));
    uint32_t data = 8 + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
    std::vector<Entry> rationals;
    for (const Entry& e : entries) {
        t.U16(e.tag);
        t.U16(e.type);
        t.U32(1);
        if (e.type == 5) {
            t.U32(data);
            data += 8;
            rationals.push_back(e);
        } else {
            t.U16(e.value);
            t.U16(0);
        }
    }
    t.U32(0);  // no next IFD
    for (const Entry& e : rationals) {
        t.U32(e.value);
        t.U32(e.denominator);
    }
    return t.bytes;
}

std::string Orientation(bool big, uint16_t o) {
    return ExifBlock(big, {{0x0112, 3, o}});
}

// A JPEG segment with its length.
std::string Segment(uint8_t marker, const std::string& body) {
    const size_t n = body.size() + 2;
    return "\xFF"s + static_cast<char>(marker) + static_cast<char>(n >> 8) +
           static_cast<char>(n & 0xFF) + body;
}

// A 64 x 48 gray JPEG (JFIF, 72 dpi) with the segments after its start of image.
std::string Jpeg(const std::string& segments) {
    const std::string j = GrayJpeg(64, 48);
    return j.substr(0, 2) + segments + j.substr(2);
}

std::string App1(const std::string& tiff) {
    return Segment(0xE1, "Exif\0\0"s + tiff);
}

// ---- the converter's page ----

struct Converted {
    int status = -1;
    std::string err;
    double width = 0;
    double height = 0;
    double cm[6] = {};
};

Converted Convert(const std::string& image) {
    RunOptions opt;
    opt.stdinData = image;
    const RunResult r = Run(BinDir() + "/vlimagetopdf", {}, opt);
    Converted c;
    c.status = r.status;
    c.err = r.err;
    const size_t box = r.out.find("/MediaBox [0 0 ");
    if (box != std::string::npos) {
        std::sscanf(r.out.c_str() + box, "/MediaBox [0 0 %lf %lf]", &c.width, &c.height);
    }
    const size_t q = r.out.find("\nq ");
    if (q != std::string::npos) {
        std::sscanf(r.out.c_str() + q, "\nq %lf %lf %lf %lf %lf %lf cm", &c.cm[0], &c.cm[1],
                    &c.cm[2], &c.cm[3], &c.cm[4], &c.cm[5]);
    }
    return c;
}

// The corner of the page where a point of the image's unit square lands: (0,1) is the first
// pixel of the first stored row, (1,1) the last pixel of that row.
std::string CornerOf(const Converted& c, double u, double v) {
    const double x = c.cm[0] * u + c.cm[2] * v + c.cm[4];
    const double y = c.cm[1] * u + c.cm[3] * v + c.cm[5];
    return std::string(y > c.height / 2 ? "T" : "B") + (x < c.width / 2 ? "L" : "R");
}

// EXIF orientations: where the stored image's first row ends up when displayed.
struct OrientationCase {
    int orientation;
    const char* firstPixel;  // corner of the page
    const char* lastOfFirstRow;
    bool turned;  // the displayed image is 48 x 64
};

const OrientationCase kOrientations[] = {
    {1, "TL", "TR", false},  // as stored
    {2, "TR", "TL", false},  // mirrored left to right
    {3, "BR", "BL", false},  // half round
    {4, "BL", "BR", false},  // mirrored top to bottom
    {5, "TL", "BL", true},   // mirrored along the diagonal: first row down the left side
    {6, "TR", "BR", true},   // shown a quarter clockwise: first row down the right side
    {7, "BR", "TR", true},   // mirrored along the other diagonal
    {8, "BL", "TL", true},   // shown a quarter anticlockwise: first row up the left side
};

TEST(ImagePdf, ExifOrientationTurnsAndMirrorsTheImage) {
    for (bool big : {true, false}) {
        for (const OrientationCase& o : kOrientations) {
            SCOPED_TRACE(std::string(big ? "MM " : "II ") + std::to_string(o.orientation));
            const Converted c = Convert(Jpeg(App1(Orientation(big, o.orientation))));
            ASSERT_EQ(c.status, 0) << c.err;
            // 64 x 48 pixels at the JFIF header's 72 dpi.
            EXPECT_DOUBLE_EQ(c.width, o.turned ? 48 : 64);
            EXPECT_DOUBLE_EQ(c.height, o.turned ? 64 : 48);
            EXPECT_EQ(CornerOf(c, 0, 1), o.firstPixel);
            EXPECT_EQ(CornerOf(c, 1, 1), o.lastOfFirstRow);
            // The image covers the page exactly.
            EXPECT_DOUBLE_EQ(std::abs(c.cm[0] * c.cm[3] - c.cm[1] * c.cm[2]), 64.0 * 48);
            const double x = c.cm[0] * 0.5 + c.cm[2] * 0.5 + c.cm[4];
            const double y = c.cm[1] * 0.5 + c.cm[3] * 0.5 + c.cm[5];
            EXPECT_DOUBLE_EQ(x, c.width / 2);
            EXPECT_DOUBLE_EQ(y, c.height / 2);
        }
    }
}

// Missing, foreign or damaged EXIF data: the image prints upright at the JFIF resolution.
TEST(ImagePdf, DamagedExifLeavesTheImageUpright) {
    std::string shortIfd = Orientation(true, 6);
    shortIfd.resize(14);  // the count says one entry, the entry is cut
    std::string farIfd = Orientation(false, 6);
    farIfd[4] = '\xF0';  // IFD offset 240, past the block
    std::string badOrder = Orientation(true, 6);
    badOrder[0] = 'X';
    badOrder[1] = 'X';
    const struct {
        const char* name;
        std::string segments;
    } cases[] = {
        {"NoExif", ""},
        {"Orientation0", App1(Orientation(true, 0))},
        {"Orientation9", App1(Orientation(false, 9))},
        {"Orientation65535", App1(Orientation(true, 65535))},
        {"ByteOrderUnknown", App1(badOrder)},
        {"EntryCut", App1(shortIfd)},
        {"IfdPastTheEnd", App1(farIfd)},
        {"NoEntries", App1(ExifBlock(true, {}))},
        {"OnlyTheMark", App1("")},
        {"HeaderOnly", App1("MM\0*"s)},
        {"NotExif", Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s)},
        {"ExifWithoutZeros", Segment(0xE1, "Exif" + Orientation(true, 6))},
        {"RationalsPastTheEnd",
         App1(ExifBlock(true, {{0x011A, 5, 150}, {0x011B, 5, 150}}).substr(0, 38))},
        {"ZeroDenominator", App1(ExifBlock(false, {{0x011A, 5, 150, 0}, {0x011B, 5, 150, 0}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted out = Convert(Jpeg(c.segments));
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_DOUBLE_EQ(out.width, 64);
        EXPECT_DOUBLE_EQ(out.height, 48);
        EXPECT_EQ(CornerOf(out, 0, 1), "TL");
        EXPECT_EQ(CornerOf(out, 1, 1), "TR");
    }
}

// EXIF's resolution (integer part, inches or centimetres) gives the page size, whichever of
// EXIF and JFIF comes first; the orientation in the same block still counts.
TEST(ImagePdf, ExifResolutionWinsOverJfif) {
    const std::string perInch =
        App1(ExifBlock(true, {{0x011A, 5, 301, 2}, {0x011B, 5, 301, 2}, {0x0112, 3, 8}}));
    const std::string perCm =
        App1(ExifBlock(false, {{0x0128, 3, 3}, {0x011A, 5, 60}, {0x011B, 5, 60}}));  // 152.4 ppi
    const std::string jfif96 = Segment(0xE0, "JFIF\0\x01\x01\x01\x00\x60\x00\x60\x00\x00"s);
    {
        const Converted c = Convert(Jpeg(perInch));  // JFIF (72 dpi) after the EXIF block
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NEAR(c.width, 48 * 72.0 / 150, 1e-3);  // turned: 48 pixels across
        EXPECT_NEAR(c.height, 64 * 72.0 / 150, 1e-3);
        EXPECT_EQ(CornerOf(c, 0, 1), "BL");
    }
    {
        const Converted c = Convert(Jpeg(perCm));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NEAR(c.width, 64 * 72.0 / 152.4, 1e-3);
        EXPECT_NEAR(c.height, 48 * 72.0 / 152.4, 1e-3);
    }
    {
        // A second JFIF header (96 dpi) ahead of the EXIF block: EXIF still wins.
        const Converted c = Convert(Jpeg(jfif96 + perInch));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NEAR(c.width, 48 * 72.0 / 150, 1e-3);
    }
    {
        // EXIF without a resolution: the JFIF header's (the last one, 72 dpi).
        const Converted c = Convert(Jpeg(jfif96 + App1(Orientation(false, 1))));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_NEAR(c.width, 64, 1e-3);
    }
}

// A PNG's eXIf chunk turns it as a JPEG's EXIF block does.
TEST(ImagePdf, PngExifChunkTurnsTheImage) {
    const std::string png = NoisePng(64, 48);
    const std::string exif = Orientation(true, 6);
    std::string chunk = "eXIf" + exif;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF),
                           static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
    };
    chunk = be32(static_cast<uint32_t>(exif.size())) + chunk + be32(static_cast<uint32_t>(crc));
    const size_t afterHeader = 8 + 25;  // signature, IHDR
    const Converted c = Convert(png.substr(0, afterHeader) + chunk + png.substr(afterHeader));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NEAR(c.width, 48 * 72.0 / 200, 1e-3);  // no pHYs: 200 ppi
    EXPECT_NEAR(c.height, 64 * 72.0 / 200, 1e-3);
    EXPECT_EQ(CornerOf(c, 0, 1), "TR");
    EXPECT_EQ(CornerOf(c, 1, 1), "BR");
}

}  // namespace
}  // namespace vltest
