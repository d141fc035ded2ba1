/*
 * Reads exactly one gzip member as a ByteSource. It parses the header byte by byte, inflates the
 * raw deflate data into a 32 KiB output buffer fed from a 64 KiB input buffer, and then checks the
 * 8-byte trailer and that nothing follows it. Read drives the state: it inflates while its output
 * is empty, calls Finish once zlib reports the stream's end, and returns 0 from then on. Each
 * inflated chunk adds a checkpoint pairing uncompressed and member bytes, which CompressedUpTo
 * interpolates. InflateMember collects a whole member into a string under kMaxInflatedBytes.
 */
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "jobdecode.h"

namespace vljob {

namespace {

constexpr uint8_t kMagic0 = 0x1F;
constexpr uint8_t kMagic1 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
constexpr size_t kFixedHeaderSize = 10;
constexpr size_t kTrailerSize = 8;  // CRC-32 and length, little-endian
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;
constexpr size_t kOutChunk = 32 * 1024;
constexpr size_t kInChunk = 64 * 1024;
// Enough history for any reader that buffers a few hundred KiB ahead of what it has used.
constexpr uint64_t kCheckpointSpan = uint64_t{8} << 20;

std::string At(uint64_t offset) {
    return " (file offset " + std::to_string(offset) + ")";
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

// Little-endian: bytes 05 01 00 00 give 261.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

struct GzipMemberSource::State {
    ByteSource* in = nullptr;           // the member's bytes
    std::optional<MemorySource> owned;  // they lie in memory
    // Where member byte 0 lies in the job file; FileAt adds it so every message gives a file
    // offset.
    uint64_t fileOffset = 0;
    z_stream z{};
    bool zReady = false;
    std::vector<uint8_t> inBuf = std::vector<uint8_t>(kInChunk);
    size_t inBegin = 0;
    size_t inEnd = 0;
    bool inEof = false;
    uint64_t read = 0;     // member bytes read from the source
    size_t dataStart = 0;  // member offset of the deflate data
    std::vector<uint8_t> out = std::vector<uint8_t>(kOutChunk);
    size_t outBegin = 0;
    size_t outEnd = 0;
    uint32_t crc = 0;
    uint64_t produced = 0;
    uint64_t memberSize = 0;
    bool streamEnd = false;
    bool finished = false;
    struct Checkpoint {
        uint64_t out;  // uncompressed bytes produced
        uint64_t in;   // member bytes used for them
    };
    // Starts with {0, 0} so offset 0 maps to 0 member bytes before anything is inflated.
    std::deque<Checkpoint> checkpoints{{0, 0}};

    // inflateEnd only after inflateInit2 succeeded, since Start can throw before that.
    ~State() {
        if (zReady)
            inflateEnd(&z);
    }

    uint64_t FileAt(uint64_t memberPos) const { return fileOffset + memberPos; }
    // After Z_STREAM_END this is the trailer's member offset, because inflate takes no input past
    // the end of the deflate stream.
    uint64_t Used() const { return dataStart + z.total_in; }
    // Member offset of the next byte not yet taken from the input buffer.
    uint64_t Taken() const { return read - (inEnd - inBegin); }

    // At least one unread byte in the input buffer; false at the end of the member's bytes.
    bool Refill() {
        if (inBegin < inEnd)
            return true;
        inBegin = inEnd = 0;
        if (inEof)
            return false;
        // A source returns 0 only at the end of its data, so a 0 here marks the end for good.
        inEnd = in->Read(inBuf.data(), inBuf.size());
        read += inEnd;
        inEof = inEnd == 0;
        return !inEof;
    }
    // The next byte, or -1 at the end.
    int Byte() { return Refill() ? inBuf[inBegin++] : -1; }

    void Start();
    void ParseHeader();
    void Inflate();
    void Finish();
};

void GzipMemberSource::State::Start() {
    // Checked first so an empty body is reported as a missing member rather than a truncated
    // header.
    if (!Refill()) {
        throw JobError(
            "the gzip member is missing: there is no compressed data after the PJL header" +
            At(fileOffset));
    }
    ParseHeader();
    // Negative window bits select raw deflate, since the gzip header and trailer are handled here.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        throw JobError("cannot start zlib's inflate (out of memory)");
    }
    zReady = true;
    crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
}

void GzipMemberSource::State::ParseHeader() {
    // The header's bytes are few, except for a name or comment of any length: those are
    // passed over and only enter the header checksum.
    uint32_t headerCrc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    // read is the number of member bytes obtained so far, which is where the data ran out.
    const auto truncated = [&] {
        return JobError("the gzip member is truncated inside its header" + At(FileAt(read)));
    };
    const auto next = [&] {
        const int b = Byte();
        if (b < 0)
            throw truncated();
        const auto byte = static_cast<uint8_t>(b);
        headerCrc = static_cast<uint32_t>(crc32(headerCrc, &byte, 1));
        return byte;
    };
    uint8_t fixed[kFixedHeaderSize];
    fixed[0] = next();
    // Taken with Byte, not next, so the mismatch can be reported with both bytes before a missing
    // second byte counts as truncation; its CRC is added by hand below.
    const int second = Byte();
    if (second >= 0 && (fixed[0] != kMagic0 || second != kMagic1)) {
        char found[16];
        std::snprintf(found, sizeof found, "%02X %02X", fixed[0], second);
        throw JobError("the data after the PJL header is not a gzip member: it starts with " +
                       std::string(found) + " instead of 1F 8B" + At(FileAt(0)));
    }
    if (second < 0)
        throw truncated();
    fixed[1] = static_cast<uint8_t>(second);
    headerCrc = static_cast<uint32_t>(crc32(headerCrc, &fixed[1], 1));
    for (size_t i = 2; i < kFixedHeaderSize; ++i)
        fixed[i] = next();
    const uint8_t method = fixed[2];
    const uint8_t flags = fixed[3];
    if (method != kMethodDeflate) {
        throw JobError("the gzip member uses compression method " + std::to_string(method) +
                       ", not deflate (8)" + At(FileAt(2)));
    }
    if ((flags & kFlagReserved) != 0) {
        throw JobError("the gzip header has reserved flag bits set" + At(FileAt(3)));
    }
    if ((flags & kFlagExtra) != 0) {
        // The extra field's length is 16-bit little-endian: bytes 05 01 skip 261 bytes.
        size_t extra = next();
        extra |= size_t{next()} << 8;
        for (size_t i = 0; i < extra; ++i)
            next();
    }
    // Name and comment are zero-terminated and only skipped, so any length is accepted.
    for (uint8_t flag : {kFlagName, kFlagComment}) {
        if ((flags & flag) == 0)
            continue;
        while (next() != 0) {
        }
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        // Recorded before the checksum bytes are read, so the message points at them; the stored
        // value is the low 16 bits of the CRC-32 of all preceding header bytes.
        const uint64_t at = Taken();
        const uint32_t got = headerCrc & 0xFFFF;
        uint32_t want = next();
        want |= uint32_t{next()} << 8;
        if (want != got)
            throw JobError("the gzip header's checksum is wrong" + At(FileAt(at)));
    }
    // Used adds zlib's total_in to this to give member offsets within the deflate data.
    dataStart = static_cast<size_t>(Taken());
}

void GzipMemberSource::State::Inflate() {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out > 0) {
        // The result is not needed: when the input is exhausted, avail_in is 0 and inflate returns
        // Z_BUF_ERROR, which is reported as truncation below.
        Refill();
        z.next_in = inBuf.data() + inBegin;
        z.avail_in = static_cast<uInt>(inEnd - inBegin);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Moves the buffer cursor past what inflate consumed, so Byte and Taken see only unused
        // bytes.
        inBegin = inEnd - z.avail_in;
        if (rc == Z_STREAM_END) {
            streamEnd = true;
            break;
        }
        if (rc == Z_OK)
            continue;
        if (rc == Z_BUF_ERROR && inBegin == inEnd && inEof) {
            throw JobError(
                "the gzip member is truncated: its compressed data ends before the "
                "end of the deflate stream" +
                At(FileAt(read)));
        }
        if (rc == Z_MEM_ERROR)
            throw JobError("out of memory while inflating the gzip member");
        throw JobError(std::string("the gzip member's compressed data is damaged: ") +
                       (z.msg != nullptr ? z.msg : "inflate failed") + At(FileAt(Used())));
    }
    outBegin = 0;
    // Bytes produced in this call, zero when the stream ends at once; the CRC and total cover
    // exactly these.
    outEnd = out.size() - z.avail_out;
    crc = static_cast<uint32_t>(crc32(crc, out.data(), static_cast<uInt>(outEnd)));
    produced += outEnd;
    checkpoints.push_back({produced, Used()});
    // Drops the oldest checkpoint only while the next one is more than 8 MiB behind, so offsets
    // back to produced minus kCheckpointSpan stay bracketed.
    while (checkpoints.size() > 2 && checkpoints[1].out + kCheckpointSpan < produced) {
        checkpoints.pop_front();
    }
}

void GzipMemberSource::State::Finish() {
    // Trailer bytes are taken with Byte, starting at the first input byte inflate left.
    const uint64_t trailer = Used();
    uint8_t bytes[kTrailerSize];
    for (size_t i = 0; i < kTrailerSize; ++i) {
        const int b = Byte();
        if (b < 0) {
            throw JobError(
                "the gzip member is truncated: its 8-byte trailer (CRC-32 and length) is "
                "incomplete" +
                At(FileAt(trailer)));
        }
        bytes[i] = static_cast<uint8_t>(b);
    }
    const uint32_t wantCrc = Le32(bytes);
    const uint32_t wantSize = Le32(bytes + 4);
    if (wantCrc != crc) {
        throw JobError("the gzip member's CRC-32 does not match its data: the trailer says " +
                       Hex32(wantCrc) + ", the data gives " + Hex32(crc) + At(FileAt(trailer)));
    }
    // The trailer holds the length modulo 2^32, so 2^32 + 5 bytes must be stored as 5.
    if (wantSize != static_cast<uint32_t>(produced)) {
        throw JobError("the gzip member's length does not match its data: the trailer says " +
                       std::to_string(wantSize) + " bytes, the data has " +
                       std::to_string(produced) + At(FileAt(trailer + 4)));
    }
    const uint64_t end = trailer + kTrailerSize;
    const int first = Byte();
    if (first >= 0) {
        // Two bytes 1F 8B mean a second member; anything else, even a lone byte, counts as
        // garbage.
        const int second = Byte();
        if (first == kMagic0 && second == kMagic1) {
            throw JobError("a second gzip member follows the first" + At(FileAt(end)) +
                           ": a job holds exactly one");
        }
        // Counted to the end, however far that is, without keeping any of it.
        while (Refill())
            inBegin = inEnd;
        throw JobError(std::to_string(read - end) +
                       " bytes of garbage follow the gzip member, before the PJL trailer" +
                       At(FileAt(end)));
    }
    // Counts the header, deflate data and trailer.
    memberSize = end;
    finished = true;
}

GzipMemberSource::GzipMemberSource(std::string_view body, uint64_t fileOffset)
    : s_(std::make_unique<State>()) {
    // The MemorySource lives inside State, so in stays valid as long as this object.
    s_->owned.emplace(body);
    s_->in = &*s_->owned;
    s_->fileOffset = fileOffset;
    s_->Start();
}

GzipMemberSource::GzipMemberSource(ByteSource& body, uint64_t fileOffset)
    : s_(std::make_unique<State>()) {
    // Only a pointer is kept, so body must outlive this object.
    s_->in = &body;
    s_->fileOffset = fileOffset;
    s_->Start();
}

GzipMemberSource::~GzipMemberSource() = default;

size_t GzipMemberSource::Read(uint8_t* dst, size_t n) {
    State& s = *s_;
    // Loops because an Inflate call may yield no bytes; the next pass then sees streamEnd and runs
    // Finish.
    while (s.outBegin == s.outEnd) {
        if (s.finished)
            return 0;
        if (s.streamEnd) {
            s.Finish();
            return 0;
        }
        s.Inflate();
    }
    const size_t k = std::min(n, s.outEnd - s.outBegin);
    std::memcpy(dst, s.out.data() + s.outBegin, k);
    s.outBegin += k;
    return k;
}

uint64_t GzipMemberSource::memberBytes() const {
    return s_->memberSize;
}

bool GzipMemberSource::finished() const {
    return s_->finished;
}
uint32_t GzipMemberSource::crc() const {
    return s_->crc;
}
uint64_t GzipMemberSource::produced() const {
    return s_->produced;
}

uint64_t GzipMemberSource::CompressedUpTo(uint64_t uncompressedOffset) const {
    const State& s = *s_;
    if (s.finished && uncompressedOffset >= s.produced)
        return s.memberSize;
    const auto& cps = s.checkpoints;
    // hi is the first checkpoint at or past the offset. Between checkpoints (32768, 10000) and
    // (65536, 18000), offset 49152 gives f 0.5 and returns 14000. Past the last checkpoint the
    // last one's member bytes are returned.
    auto hi = std::lower_bound(cps.begin(), cps.end(), uncompressedOffset,
                               [](const State::Checkpoint& c, uint64_t u) { return c.out < u; });
    if (hi == cps.end())
        return cps.back().in;
    if (hi == cps.begin() || hi->out == uncompressedOffset)
        return hi->in;
    const auto lo = hi - 1;
    const double f =
        static_cast<double>(uncompressedOffset - lo->out) / static_cast<double>(hi->out - lo->out);
    return lo->in + static_cast<uint64_t>(f * static_cast<double>(hi->in - lo->in));
}

std::string InflateMember(std::string_view body, uint64_t fileOffset) {
    GzipMemberSource src(body, fileOffset);
    std::string out;
    std::vector<uint8_t> chunk(kOutChunk);
    for (;;) {
        const size_t n = src.Read(chunk.data(), chunk.size());
        if (n == 0)
            break;
        // Checked before appending, so out never grows past the limit.
        if (out.size() + n > kMaxInflatedBytes) {
            throw JobError("the gzip member inflates to more than " +
                           std::to_string(kMaxInflatedBytes >> 20) + " MiB");
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    return out;
}

}  // namespace vljob
