/*
 * Decodes a PWG raster stream read through a ByteSource, one page header and one compressed line
 * record at a time. The PwgReader constructor checks and consumes the sync word. NextPage first
 * skips any lines of the previous page that were not read, then parses and checks the next header.
 * NextLines decodes one line record into line_ and reports it as a run of identical lines. All
 * reading goes through Fill, which makes bytes visible from begin_ in a sliding buffer, and
 * Consume, which moves past them and advances the absolute offset_ quoted in every JobError.
 */
#include <algorithm>
#include <cstring>

#include "jobdecode.h"

namespace vljob {

namespace {

// Page header layout: fixed-size strings and big-endian 32-bit integers.
constexpr size_t kStringFieldSize = 64;
// Byte offsets into the page header. Each integer field is 4 bytes. HwResolution and PageSize are
// pairs, so they take 8 bytes each (x, then y).
constexpr size_t kMediaClassAt = 0;
constexpr size_t kMediaTypeAt = 128;
constexpr size_t kHwResolutionAt = 276;
constexpr size_t kPageSizeAt = 352;
constexpr size_t kWidthAt = 372;
constexpr size_t kHeightAt = 376;
constexpr size_t kBitsPerColorAt = 384;
constexpr size_t kBitsPerPixelAt = 388;
constexpr size_t kBytesPerLineAt = 392;
constexpr size_t kColorSpaceAt = 400;
constexpr size_t kNumColorsAt = 420;

// The value CheckPageHeader requires in the MediaClass field.
constexpr std::string_view kMediaClass = "PwgRaster";
// The buffer's starting size, and the least it grows to when Fill needs more.
constexpr size_t kReadChunk = 64 * 1024;

// Reads a big-endian integer, so bytes 00 00 01 2C give 300. The caller must keep at + 3 inside
// raw.
uint32_t Be32(std::span<const uint8_t> raw, size_t at) {
    return uint32_t{raw[at]} << 24 | uint32_t{raw[at + 1]} << 16 | uint32_t{raw[at + 2]} << 8 |
           uint32_t{raw[at + 3]};
}

// Takes the bytes up to the first NUL in the 64-byte field. A field with no NUL yields all 64
// bytes.
std::string StringField(std::span<const uint8_t> raw, size_t at) {
    const auto field = raw.subspan(at, kStringFieldSize);
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

}  // namespace

// The size is checked exactly before any field is read. Fields are only copied out here; whether
// their values make sense is left to CheckPageHeader.
PageHeader ParsePageHeader(std::span<const uint8_t> raw) {
    if (raw.size() != kPageHeaderSize) {
        throw JobError("a page header is " + std::to_string(kPageHeaderSize) + " bytes, not " +
                       std::to_string(raw.size()));
    }
    PageHeader h;
    h.mediaClass = StringField(raw, kMediaClassAt);
    h.mediaType = StringField(raw, kMediaTypeAt);
    h.hwResolution = {Be32(raw, kHwResolutionAt), Be32(raw, kHwResolutionAt + 4)};
    h.pageSize = {Be32(raw, kPageSizeAt), Be32(raw, kPageSizeAt + 4)};
    h.width = Be32(raw, kWidthAt);
    h.height = Be32(raw, kHeightAt);
    h.bitsPerColor = Be32(raw, kBitsPerColorAt);
    h.bitsPerPixel = Be32(raw, kBitsPerPixelAt);
    h.bytesPerLine = Be32(raw, kBytesPerLineAt);
    h.colorSpace = Be32(raw, kColorSpaceAt);
    h.numColors = Be32(raw, kNumColorsAt);
    return h;
}

// Returns an empty string for an acceptable header, otherwise a message for the first check that
// fails, in the order written.
std::string CheckPageHeader(const PageHeader& h) {
    if (h.mediaClass != kMediaClass) {
        return "the header does not start with \"PwgRaster\" (it holds \"" +
               Printable(h.mediaClass) + "\")";
    }
    if (h.width == 0 || h.width > kMaxPageLongSide) {
        return "the width of " + std::to_string(h.width) + " pixels is out of range (1 to " +
               std::to_string(kMaxPageLongSide) + ")";
    }
    if (h.height == 0 || h.height > kMaxPageLongSide) {
        return "the height of " + std::to_string(h.height) + " lines is out of range (1 to " +
               std::to_string(kMaxPageLongSide) + ")";
    }
    // Each side may reach kMaxPageLongSide, but only one of them may pass kMaxPageShortSide, so
    // the page fits the largest paper in either orientation.
    if (std::min(h.width, h.height) > kMaxPageShortSide) {
        return "the page of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
               " pixels is larger than any paper at 1200 dpi (at most " +
               std::to_string(kMaxPageShortSide) + " x " + std::to_string(kMaxPageLongSide) +
               ", either way round)";
    }
    // Only two layouts are accepted: 8-bit gray with one colour, and 8-bit RGB with three colours.
    const bool gray = h.colorSpace == kColorSpaceGray && h.numColors == 1 && h.bitsPerPixel == 8;
    const bool rgb = h.colorSpace == kColorSpaceRgb && h.numColors == 3 && h.bitsPerPixel == 24;
    if (h.bitsPerColor != 8 || !(gray || rgb)) {
        return "ColorSpace " + std::to_string(h.colorSpace) + ", NumColors " +
               std::to_string(h.numColors) + ", BitsPerColor " + std::to_string(h.bitsPerColor) +
               " and BitsPerPixel " + std::to_string(h.bitsPerPixel) +
               " describe neither 8-bit sGray (18, 1, 8, 8) nor 8-bit sRGB (19, 3, 8, 24)";
    }
    // The product is taken in 64 bits, so a large width times bytes per pixel cannot wrap before
    // the comparison.
    const uint64_t need = uint64_t{h.width} * h.BytesPerPixel();
    if (h.bytesPerLine != need) {
        return "BytesPerLine is " + std::to_string(h.bytesPerLine) + ", but a line of " +
               std::to_string(h.width) + " pixels takes " + std::to_string(need);
    }
    return {};
}

// Reads only as many bytes as the sync word needs, rejects an empty or wrong stream, then consumes
// the word so that the first NextPage starts at a page header.
PwgReader::PwgReader(ByteSource& src) : src_(src), buf_(kReadChunk) {
    const size_t avail = Fill(kSyncWord.size());
    // head is capped at avail, so a stream shorter than the sync word shows whatever bytes it has
    // in the message.
    const std::string_view head(reinterpret_cast<const char*>(buf_.data()),
                                std::min(avail, kSyncWord.size()));
    if (avail == 0)
        throw JobError("the raster stream is empty: it has no \"RaS2\" sync word");
    if (head != kSyncWord) {
        throw JobError(
            "the raster stream does not start with the PWG sync word \"RaS2\" (it "
            "starts with \"" +
            Printable(head) + "\")");
    }
    Consume(kSyncWord.size());
}

// Returns the bytes available from begin_. The result is fewer than n only once the source has
// ended. Nothing is read when enough is already buffered or eof_ is set. The unconsumed tail is
// moved to the front so that reads fill the rest of the buffer. Example: begin_ 5 and end_ 8 with
// n 10 moves 3 bytes, sets end_ to 3, then reads until end_ reaches 10 or the source ends.
size_t PwgReader::Fill(size_t n) {
    if (end_ - begin_ >= n || eof_)
        return end_ - begin_;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buf_.size() < n)
        buf_.resize(std::max(n, kReadChunk));
    // Read may return fewer bytes than asked, so it is called repeatedly. A zero-byte read marks
    // the end.
    while (end_ < n && !eof_) {
        const size_t k = src_.Read(buf_.data() + end_, buf_.size() - end_);
        if (k == 0)
            eof_ = true;
        end_ += k;
    }
    return end_;
}

// The caller must not consume more than the last Fill reported.
void PwgReader::Consume(size_t n) {
    begin_ += n;
    offset_ += n;
}

std::string PwgReader::Where() const {
    return " (stream offset " + std::to_string(offset_) + ")";
}

// Draining the current page's lines lets callers skip lines they do not want. Before the first
// page, NextLines returns false at once. Returns false only for a clean end exactly at a page
// boundary.
bool PwgReader::NextPage() {
    LineRun run;
    while (NextLines(run)) {
    }
    const size_t avail = Fill(kPageHeaderSize);
    if (avail == 0)
        return false;
    // The page number is raised before the checks, so every error names the page that failed.
    ++page_;
    linesDone_ = 0;
    if (avail < kPageHeaderSize) {
        throw JobError("page " + std::to_string(page_) +
                       ": the raster stream ends inside the page header, after " +
                       std::to_string(avail) + " of its " + std::to_string(kPageHeaderSize) +
                       " bytes" + Where());
    }
    header_ = ParsePageHeader(std::span(buf_).subspan(begin_, kPageHeaderSize));
    const std::string problem = CheckPageHeader(header_);
    if (!problem.empty())
        throw JobError("page " + std::to_string(page_) + ": " + problem + Where());
    // Sized from the checked BytesPerLine. DecodeLineRecord decodes each record into this line.
    line_.assign(header_.bytesPerLine, 0);
    // The header is consumed only after it passes the checks.
    Consume(kPageHeaderSize);
    return true;
}

// Returns false once the page's height is used up, or before the first page.
bool PwgReader::NextLines(LineRun& run) {
    if (page_ == 0 || linesDone_ >= header_.height)
        return false;
    const size_t bpp = header_.BytesPerPixel();
    const auto at = [&] {
        return "page " + std::to_string(page_) + ", line " + std::to_string(linesDone_ + 1) + ": ";
    };
    // The largest record: the repeat byte and every pixel as a run of one.
    const size_t maxRecord = 1 + (1 + bpp) * header_.width;
    const size_t avail = Fill(maxRecord);
    if (avail == 0) {
        throw JobError(at() + "the raster stream ends after " + std::to_string(linesDone_) +
                       " of the page's " + std::to_string(header_.height) + " lines" + Where());
    }
    const LineDecode r =
        DecodeLineRecord(std::span(buf_).subspan(begin_, std::min(avail, maxRecord)), bpp, line_);
    switch (r.status) {
        case LineStatus::kOk:
            break;
        case LineStatus::kTruncated:
            throw JobError(at() + "the raster stream ends inside the line record" + Where());
        case LineStatus::kOverrun:
            // offset_ counts the bytes before this record, so adding r.consumed gives the absolute
            // offset of the faulty run.
            throw JobError(at() + "the PackBits run or literal at stream offset " +
                           std::to_string(offset_ + r.consumed) + " reaches past the end of the " +
                           std::to_string(header_.width) + "-pixel line");
        case LineStatus::kBadArguments:
            throw JobError(at() + LineStatusText(r.status) + Where());
    }
    // Cannot underflow, because linesDone_ < height was checked on entry.
    const uint32_t remaining = header_.height - linesDone_;
    if (r.lines > remaining) {
        throw JobError(at() + "the line record stands for " + std::to_string(r.lines) +
                       " lines, but only " + std::to_string(remaining) + " of the page's " +
                       std::to_string(header_.height) + " lines remain" + Where());
    }
    run.pixels = line_;
    run.firstLine = linesDone_;
    run.count = r.lines;
    // The line count and the offset advance only after the record passed every check.
    linesDone_ += r.lines;
    Consume(r.consumed);
    return true;
}

}  // namespace vljob
