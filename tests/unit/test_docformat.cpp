// Document formats told by their first bytes, as real files of each kind begin.
#include <gtest/gtest.h>

#include <string>

#include "docformat.h"

namespace vldriver {
namespace {

using namespace std::string_literals;

// One table row: the test's name, the stream's first bytes and the format SniffFormat must report
// for them. Heads with NUL bytes use the s suffix, since a plain literal would end at the first
// zero.
struct SniffCase {
    const char* name;
    std::string head;
    DocFormat format;
};

// gtest calls PrintTo to show a failing parameter, so binary heads never reach the failure
// message.
void PrintTo(const SniffCase& c, std::ostream* os) {
    *os << c.name;
}

// A PWG raster stream's sync word and the start of its first page header.
const std::string kPwg = "RaS2PwgRaster\0"s + std::string(50, '\0') + "na_letter_8.5x11in\0"s;
// A JPEG whose comment segment quotes a PDF header, early in the file.
const std::string kJpegWithComment =
    "\xff\xd8\xff\xfe\x00\x14made from %PDF-1.4\xff\xdb\x00\x43"s + std::string(64, '\x01');
// A PNG whose tEXt chunk holds a PDF header. A search for "%PDF" that ignores the leading PNG
// signature would misreport it.
const std::string kPngWithText =
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0"
    "\x90\x91\x68\x36\0\0\0\x10tEXtTitle\0%PDF-1.7"s;

// The rows pin these rules. A PDF header starting at byte 1000 is found, one at byte 1100 is not.
// A leading PostScript, JPEG or PNG signature beats a later PDF header. Only P5 and P6 followed by
// whitespace count as PNM. Empty, cut, text or zero-filled heads give kUnknown.
const SniffCase kCases[] = {
    {"Pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", DocFormat::kPdf},
    {"PdfAfterJunk", std::string(1000, 'x') + "%PDF-1.4\n", DocFormat::kPdf},
    {"PdfHeaderTooLate", std::string(1100, '\n') + "%PDF-1.4\n", DocFormat::kUnknown},
    {"PostScript", "%!PS-Adobe-3.0\n%%Creator: test\n", DocFormat::kPostScript},
    {"PostScriptAfterCtrlD", "\x04%!PS-Adobe-3.0\n", DocFormat::kPostScript},
    {"EpsBinaryHeader", "\xc5\xd0\xd3\xc6\x1e\0\0\0"s, DocFormat::kPostScript},
    {"PostScriptMentioningPdf", "%!PS-Adobe-3.0\n% converted to %PDF-1.4 later\n",
     DocFormat::kPostScript},
    {"JpegJfif", "\xff\xd8\xff\xe0\x00\x10JFIF\0\x01\x01"s, DocFormat::kJpeg},
    {"JpegExif",
     "\xff\xd8\xff\xe1\x00\x20"
     "Exif\0\0MM\0*"s,
     DocFormat::kJpeg},
    {"JpegQuotingPdf", kJpegWithComment, DocFormat::kJpeg},
    {"Png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"s, DocFormat::kPng},
    {"PngQuotingPdf", kPngWithText, DocFormat::kPng},
    {"PwgRaster", kPwg, DocFormat::kPwgRaster},
    {"AppleRaster", "UNIRAST\0\0\0\0\x01"s, DocFormat::kAppleRaster},
    {"Ppm", "P6\n4960 7016\n255\n", DocFormat::kPnm},
    {"Pgm", "P5 10 10 255 ", DocFormat::kPnm},
    {"PpmCrLf", "P6\r\n# made by a scanner\r\n", DocFormat::kPnm},
    {"AsciiPpm", "P3\n2 2\n255\n", DocFormat::kUnknown},
    {"PbmBitmap", "P4\n8 8\n", DocFormat::kUnknown},
    {"PWithoutSpace", "P6x", DocFormat::kUnknown},
    {"Empty", "", DocFormat::kUnknown},
    {"OneByte", "%", DocFormat::kUnknown},
    {"JpegCut", "\xff\xd8", DocFormat::kUnknown},
    {"Text", "Dear printer,\nplease print this.\n", DocFormat::kUnknown},
    {"Zeros", std::string(512, '\0'), DocFormat::kUnknown},
    {"Html", "<!DOCTYPE html><html>", DocFormat::kUnknown},
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, Format) {
    const SniffCase& c = GetParam();
    // Comparing names rather than enum values makes a failure print readable formats.
    EXPECT_EQ(FormatName(SniffFormat(c.head)), FormatName(c.format));
}

// Each case's name becomes its test suffix, so names must be unique and use only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Heads, Sniff, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vldriver
