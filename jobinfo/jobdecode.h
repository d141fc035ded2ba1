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
// A page is at most the largest paper any printer of the family takes, at the highest
// resolution any of them prints: A3 (297 x 420 mm) or ledger (11 x 17 in), whichever is larger
// in each direction, at 1200 dpi. Either side may be the long one.
inline constexpr uint32_t kMaxPageShortSide = 14032;  // 297 mm
inline constexpr uint32_t kMaxPageLongSide = 20400;   // 17 in
// The PJL header, read before anything else of the job.
inline constexpr size_t kMaxPjlHeaderBytes = size_t{1} << 20;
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

// The length of the PJL header at the start of text (through the ENTER LANGUAGE line), or npos
// when text holds no such line. Throws JobError when text does not start a PJL job.
size_t PjlHeaderEnd(std::string_view text);

// Where the PJL trailer starts in tail, the end of a job; fileOffset is where tail lies in the
// job file. Throws JobError when the job does not end with a trailer.
size_t PjlTrailerStart(std::string_view tail, uint64_t fileOffset);

struct PjlHeader {
    std::vector<std::pair<std::string, std::string>> settings;  // "@PJL SET" lines, in order;
                                                                // quotes removed
    std::optional<std::string> jobName;                         // "@PJL JOB NAME="
    std::optional<std::string> userName;                        // the USERNAME setting

    const std::string* Find(std::string_view key) const;
};

// Settings a listing shows only when asked: the PIN of a held job.
bool IsSecretSetting(std::string_view key);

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

// Throws JobError when the trailer's EOJ name is not the header's job name.
void CheckEojName(const PjlHeader& header, const std::optional<std::string>& eojName);

// How a page's pixels lie in the job. The print filter turns the back sides (even pages) of
// long-edge duplex jobs by 180 degrees; the header says DUPLEX=ON for either binding edge and
// names the edge only in a BINDING setting, which the filter does not write.
enum class PageTurn {
    kUpright,      // a front side, or any page of a one-sided job
    kTurned,       // a back side of a long-edge duplex job
    kNotTurned,    // a back side of a short-edge duplex job
    kTurnedIfLong  // a back side of a duplex job whose header does not name the edge
};

PageTurn TurnOfPage(const PjlHeader& header, int pageNumber);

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

// A file read front to back through a descriptor the caller keeps open. A read error throws
// JobError naming the file.
class FileSource : public ByteSource {
  public:
    FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    size_t Read(uint8_t* dst, size_t n) override;

  private:
    int fd_;
    std::string name_;
};

// The uncompressed contents of exactly one gzip member, inflated as they are read. At its end
// the CRC-32 and length are checked and anything after the member is reported as garbage or a
// second member.
class GzipMemberSource : public ByteSource {
  public:
    // body: the bytes that should hold the member; fileOffset: where they start in the job file.
    GzipMemberSource(std::string_view body, uint64_t fileOffset = 0);
    // The same, read from body as far as it goes.
    GzipMemberSource(ByteSource& body, uint64_t fileOffset);
    ~GzipMemberSource() override;
    GzipMemberSource(const GzipMemberSource&) = delete;
    GzipMemberSource& operator=(const GzipMemberSource&) = delete;

    size_t Read(uint8_t* dst, size_t n) override;

    bool finished() const;         // the member's end was reached and checked
    uint32_t crc() const;          // valid once finished
    uint64_t produced() const;     // uncompressed bytes so far
    uint64_t memberBytes() const;  // the member's size, valid once finished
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

// Reads a job front to back, page by page, holding one line of pixels and a bounded window of
// the file whatever the job's size: the PJL header on construction, the gzip member as the pages
// are read, and the member's end and the PJL trailer once the last page is done.
class JobReader {
  public:
    explicit JobReader(ByteSource& file);
    // A job in memory: its envelope is checked whole on construction, then it is read as a
    // file would be.
    explicit JobReader(std::string_view job);
    ~JobReader();
    JobReader(const JobReader&) = delete;
    JobReader& operator=(const JobReader&) = delete;

    const PjlHeader& pjl() const;
    // A job in memory: all of it from the start. Read from a source: the header and the body's
    // offset, the EOJ name once the job is at its end, no body.
    const Envelope& envelope() const;
    // Finishes the current page and reads the next header; false at the end of the job, once
    // the gzip member and the trailer have been checked.
    bool NextPage();
    const PageHeader& header() const;
    int pageNumber() const;
    bool NextLines(LineRun& run);
    uint64_t offset() const;  // uncompressed stream bytes consumed

    // The page before the current one (or the last page, at the end of the job).
    const PageExtent& lastExtent() const;
    // Valid at the end of the job.
    const std::optional<std::string>& eojName() const;
    uint32_t crc() const;
    uint64_t memberBytes() const;
    uint64_t streamBytes() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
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
