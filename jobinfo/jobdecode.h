// Decoding of printer jobs: PJL envelope, the one gzip member, PWG raster pages, PackBits lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vljob {

// A damaged or unsupported job. The message says what is wrong and where (file offset, stream
// offset, page, line).
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Limits a hostile job cannot push the decoder past.
inline constexpr uint32_t kMaxPageWidth = 65535;
inline constexpr uint32_t kMaxPageHeight = 65535;
inline constexpr uint64_t kMaxPageImageBytes = uint64_t{512} << 20;
// Defaults of the whole-in-memory helpers (InflateMember, DecodePwgStream, DecodeJob).
inline constexpr uint64_t kMaxInflatedBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxJobImageBytes = uint64_t{1} << 30;

// Text for messages and listings: control bytes, backslashes and bytes that are not UTF-8 as
// \xNN.
std::string Printable(std::string_view text);

// ---- PackBits lines ----

enum class LineStatus {
    kOk,
    kTruncated,     // the input ends before the line is complete
    kOverrun,       // a run or literal reaches past the end of the line
    kBadArguments,  // bytesPerPixel 0, or a line that is not a whole number of pixels
};

struct LineDecode {
    LineStatus status = LineStatus::kBadArguments;
    // kOk: input bytes used. Otherwise: offset of the byte that could not be used (the control
    // byte of the failing run or literal, or the end of the input).
    size_t consumed = 0;
    // DecodeLineRecord only: the number of lines the record stands for (repeat byte + 1).
    unsigned lines = 0;
};

const char* LineStatusText(LineStatus status);

// Decodes the PackBits pixels of one line (the bytes after the line-repeat byte) into line,
// whose size is the line length in bytes. Control byte c: 0-127 is a run of c + 1 copies of one
// pixel, 129-255 a literal of 257 - c pixels, 128 fills the rest of the line with white (0xFF).
LineDecode DecodePackBitsLine(std::span<const uint8_t> in, size_t bytesPerPixel,
                              std::span<uint8_t> line);

// Decodes one line record (the line-repeat byte, then the PackBits pixels) into line.
LineDecode DecodeLineRecord(std::span<const uint8_t> in, size_t bytesPerPixel,
                            std::span<uint8_t> line);

// ---- PJL envelope ----

inline constexpr std::string_view kUel = "\x1b%-12345X";
inline constexpr std::string_view kEnterLanguage = "@PJL ENTER LANGUAGE=PWGRASTER\n";

struct PjlSplit {
    std::string_view header;   // from the first byte through the ENTER LANGUAGE line
    std::string_view body;     // between header and trailer: should be one gzip member
    std::string_view trailer;  // UEL, optional EOJ line, UEL, line feed
};

// Cuts a job into header, body and trailer; throws JobError when either end is missing.
PjlSplit SplitPjl(std::string_view job);

struct PjlHeader {
    std::vector<std::pair<std::string, std::string>> settings;  // "@PJL SET" lines, in order;
                                                                // quotes removed
    std::optional<std::string> jobName;                         // "@PJL JOB NAME="
    std::optional<std::string> userName;                        // the USERNAME setting

    const std::string* Find(std::string_view key) const;
};

// Parses and checks the header text as SplitPjl cuts it.
PjlHeader ParsePjlHeader(std::string_view header);

// Checks the trailer as SplitPjl cuts it; returns the EOJ name when the line is there.
std::optional<std::string> ParsePjlTrailer(std::string_view trailer);

struct Envelope {
    PjlHeader header;
    std::optional<std::string> eojName;
    std::string_view body;
    uint64_t bodyOffset = 0;  // file offset of the body
};

// Splits the job, parses both ends and checks that they belong together.
Envelope ReadEnvelope(std::string_view job);

// ---- byte sources ----

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to n (> 0) bytes into dst; 0 only at the end of the data. Throws JobError on damaged
    // data.
    virtual size_t Read(uint8_t* dst, size_t n) = 0;
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    size_t Read(uint8_t* dst, size_t n) override;

  private:
    std::string_view data_;
};

// The uncompressed contents of exactly one gzip member. At its end the CRC-32 and length are
// checked and anything after the member is reported as garbage or a second member.
class GzipMemberSource : public ByteSource {
  public:
    // body: the bytes that should hold the member; fileOffset: where they start in the job file.
    GzipMemberSource(std::string_view body, uint64_t fileOffset = 0);
    ~GzipMemberSource() override;
    GzipMemberSource(const GzipMemberSource&) = delete;
    GzipMemberSource& operator=(const GzipMemberSource&) = delete;

    size_t Read(uint8_t* dst, size_t n) override;

    bool finished() const;      // the member's end was reached and checked
    uint32_t crc() const;       // valid once finished
    uint64_t produced() const;  // uncompressed bytes so far
    // Member bytes that hold the uncompressed stream up to the given offset (estimated from the
    // inflate progress; exact at 0 and, once finished, at the end of the stream).
    uint64_t CompressedUpTo(uint64_t uncompressedOffset) const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// Inflates a body that must be exactly one gzip member (at most kMaxInflatedBytes).
std::string InflateMember(std::string_view body, uint64_t fileOffset = 0);

// ---- PWG raster ----

inline constexpr std::string_view kSyncWord = "RaS2";
inline constexpr size_t kPageHeaderSize = 1796;
inline constexpr uint32_t kColorSpaceGray = 18;  // sGray
inline constexpr uint32_t kColorSpaceRgb = 19;   // sRGB

// The page header fields this job format uses.
struct PageHeader {
    std::string mediaClass;  // "PwgRaster"
    std::string mediaType;
    std::array<uint32_t, 2> hwResolution{};
    std::array<uint32_t, 2> pageSize{};  // points
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerColor = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t bytesPerLine = 0;
    uint32_t colorSpace = 0;
    uint32_t numColors = 0;

    bool IsColor() const { return numColors == 3; }
    size_t BytesPerPixel() const { return bitsPerPixel / 8; }
};

// Reads the fields from a raw header of kPageHeaderSize bytes; checks nothing else.
PageHeader ParsePageHeader(std::span<const uint8_t> raw);

// Empty when the page can be decoded, else what is wrong with the header.
std::string CheckPageHeader(const PageHeader& h);

// One record's worth of identical lines.
struct LineRun {
    std::span<const uint8_t> pixels;  // one line, bytesPerLine bytes
    uint32_t firstLine = 0;
    uint32_t count = 0;
};

// Reads a PWG raster stream page by page and line record by line record, holding one line.
class PwgReader {
  public:
    explicit PwgReader(ByteSource& src);  // reads and checks the sync word

    // Finishes the current page and reads the next header; false at the end of the stream.
    bool NextPage();
    const PageHeader& header() const { return header_; }
    int pageNumber() const { return page_; }
    // The next record of the current page; false once the page's lines are complete.
    bool NextLines(LineRun& run);
    uint64_t offset() const { return offset_; }  // uncompressed stream bytes consumed

  private:
    size_t Fill(size_t n);
    void Consume(size_t n);
    std::string Where() const;

    ByteSource& src_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    uint64_t offset_ = 0;
    PageHeader header_;
    int page_ = 0;
    uint32_t linesDone_ = 0;
    std::vector<uint8_t> line_;
};

// ---- whole jobs ----

// Where a page lies: its header and records in the uncompressed stream, and its share of the
// gzip member (estimated; the first page's share includes the gzip header and sync word, the
// last page's the gzip trailer).
struct PageExtent {
    uint64_t streamBytes = 0;
    uint64_t compressedBytes = 0;
};

// Reads a whole job page by page: the envelope is checked on construction, the gzip member as
// the pages are read and at their end.
class JobReader {
  public:
    explicit JobReader(std::string_view job);

    const Envelope& envelope() const { return env_; }
    // Finishes the current page and reads the next header; false at the end of the job, once
    // the gzip member has been checked.
    bool NextPage();
    const PageHeader& header() const { return pwg_.header(); }
    int pageNumber() const { return pwg_.pageNumber(); }
    bool NextLines(LineRun& run) { return pwg_.NextLines(run); }
    uint64_t offset() const { return pwg_.offset(); }  // uncompressed stream bytes consumed

    // The pages read so far; a page's entry is complete once the next page was begun.
    const std::vector<PageExtent>& extents() const { return extents_; }
    uint32_t crc() const { return gz_.crc(); }
    uint64_t memberBytes() const { return env_.body.size(); }
    uint64_t streamBytes() const { return gz_.produced(); }

  private:
    Envelope env_;
    GzipMemberSource gz_;
    PwgReader pwg_;
    std::vector<PageExtent> extents_;
    uint64_t pageStart_ = 0;
    uint64_t compressedStart_ = 0;
};

// ---- page images ----

// Writes a page row by row as an 8-bit gray or RGB PNG file. Throws std::runtime_error when
// the file cannot be written; a file not finished is removed.
class PngPageWriter {
  public:
    PngPageWriter(const std::string& path, const PageHeader& page);
    ~PngPageWriter();
    PngPageWriter(const PngPageWriter&) = delete;
    PngPageWriter& operator=(const PngPageWriter&) = delete;

    void WriteRows(std::span<const uint8_t> row, uint32_t count);
    void Finish();  // after all rows: ends the image and closes the file

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// ---- whole jobs in memory ----

struct DecodedPage {
    PageHeader header;
    std::vector<uint8_t> pixels;   // height lines of bytesPerLine bytes
    uint64_t streamBytes = 0;      // its header and records in the uncompressed stream
    uint64_t compressedBytes = 0;  // its estimated share of the gzip member
};

struct DecodedJob {
    PjlHeader header;
    std::optional<std::string> eojName;
    uint32_t crc = 0;
    uint64_t memberBytes = 0;
    uint64_t streamBytes = 0;
    std::vector<DecodedPage> pages;
};

// Decodes an uncompressed PWG raster stream ("RaS2" and pages), holding at most maxImageBytes
// of pixels.
std::vector<DecodedPage> DecodePwgStream(std::string_view stream,
                                         uint64_t maxImageBytes = kMaxJobImageBytes);

// Decodes and checks a whole printer job, holding at most maxImageBytes of pixels.
DecodedJob DecodeJob(std::string_view job, uint64_t maxImageBytes = kMaxJobImageBytes);

}  // namespace vljob
