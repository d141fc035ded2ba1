#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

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

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

struct GzipMemberSource::State {
    std::string_view body;
    uint64_t fileOffset = 0;
    z_stream z{};
    bool zReady = false;
    size_t dataStart = 0;  // body offset of the deflate data
    size_t fed = 0;        // body bytes handed to zlib so far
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
    std::deque<Checkpoint> checkpoints{{0, 0}};

    ~State() {
        if (zReady)
            inflateEnd(&z);
    }

    const uint8_t* Bytes(size_t pos) const {
        return reinterpret_cast<const uint8_t*>(body.data()) + pos;
    }
    uint64_t FileAt(size_t bodyPos) const { return fileOffset + bodyPos; }
    size_t Used() const { return dataStart + static_cast<size_t>(z.total_in); }

    void ParseHeader();
    void Inflate();
    void Finish();
};

void GzipMemberSource::State::ParseHeader() {
    if (body.size() >= 2 && (Bytes(0)[0] != kMagic0 || Bytes(0)[1] != kMagic1)) {
        char found[16];
        std::snprintf(found, sizeof found, "%02X %02X", Bytes(0)[0], Bytes(0)[1]);
        throw JobError("the data after the PJL header is not a gzip member: it starts with " +
                       std::string(found) + " instead of 1F 8B" + At(FileAt(0)));
    }
    const auto truncated = [&] {
        return JobError("the gzip member is truncated inside its header" + At(FileAt(body.size())));
    };
    if (body.size() < kFixedHeaderSize)
        throw truncated();
    const uint8_t method = Bytes(0)[2];
    const uint8_t flags = Bytes(0)[3];
    if (method != kMethodDeflate) {
        throw JobError("the gzip member uses compression method " + std::to_string(method) +
                       ", not deflate (8)" + At(FileAt(2)));
    }
    if ((flags & kFlagReserved) != 0) {
        throw JobError("the gzip header has reserved flag bits set" + At(FileAt(3)));
    }
    size_t pos = kFixedHeaderSize;
    if ((flags & kFlagExtra) != 0) {
        if (body.size() - pos < 2)
            throw truncated();
        const size_t extra = size_t{Bytes(pos)[0]} | size_t{Bytes(pos)[1]} << 8;
        pos += 2;
        if (body.size() - pos < extra)
            throw truncated();
        pos += extra;
    }
    for (uint8_t flag : {kFlagName, kFlagComment}) {
        if ((flags & flag) == 0)
            continue;
        const size_t nul = body.find('\0', pos);
        if (nul == std::string_view::npos)
            throw truncated();
        pos = nul + 1;
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        if (body.size() - pos < 2)
            throw truncated();
        const uint32_t want = uint32_t{Bytes(pos)[0]} | uint32_t{Bytes(pos)[1]} << 8;
        const uint32_t got = crc32(0, Bytes(0), static_cast<uInt>(pos)) & 0xFFFF;
        if (want != got)
            throw JobError("the gzip header's checksum is wrong" + At(FileAt(pos)));
        pos += 2;
    }
    dataStart = pos;
    fed = pos;
}

void GzipMemberSource::State::Inflate() {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out > 0) {
        if (z.avail_in == 0 && fed < body.size()) {
            const size_t n = std::min<size_t>(body.size() - fed, std::numeric_limits<uInt>::max());
            z.next_in = const_cast<Bytef*>(Bytes(fed));
            z.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            streamEnd = true;
            break;
        }
        if (rc == Z_OK)
            continue;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == body.size()) {
            throw JobError(
                "the gzip member is truncated: its compressed data ends before the "
                "end of the deflate stream" +
                At(FileAt(body.size())));
        }
        if (rc == Z_MEM_ERROR)
            throw JobError("out of memory while inflating the gzip member");
        throw JobError(std::string("the gzip member's compressed data is damaged: ") +
                       (z.msg != nullptr ? z.msg : "inflate failed") + At(FileAt(Used())));
    }
    outBegin = 0;
    outEnd = out.size() - z.avail_out;
    crc = static_cast<uint32_t>(crc32(crc, out.data(), static_cast<uInt>(outEnd)));
    produced += outEnd;
    checkpoints.push_back({produced, Used()});
    while (checkpoints.size() > 2 && checkpoints[1].out + kCheckpointSpan < produced) {
        checkpoints.pop_front();
    }
}

void GzipMemberSource::State::Finish() {
    const size_t trailer = Used();
    if (body.size() - trailer < kTrailerSize) {
        throw JobError(
            "the gzip member is truncated: its 8-byte trailer (CRC-32 and length) is "
            "incomplete" +
            At(FileAt(trailer)));
    }
    const uint32_t wantCrc = Le32(Bytes(trailer));
    const uint32_t wantSize = Le32(Bytes(trailer + 4));
    if (wantCrc != crc) {
        throw JobError("the gzip member's CRC-32 does not match its data: the trailer says " +
                       Hex32(wantCrc) + ", the data gives " + Hex32(crc) + At(FileAt(trailer)));
    }
    if (wantSize != static_cast<uint32_t>(produced)) {
        throw JobError("the gzip member's length does not match its data: the trailer says " +
                       std::to_string(wantSize) + " bytes, the data has " +
                       std::to_string(produced) + At(FileAt(trailer + 4)));
    }
    const size_t end = trailer + kTrailerSize;
    if (end < body.size()) {
        const size_t extra = body.size() - end;
        if (extra >= 2 && Bytes(end)[0] == kMagic0 && Bytes(end)[1] == kMagic1) {
            throw JobError("a second gzip member follows the first" + At(FileAt(end)) +
                           ": a job holds exactly one");
        }
        throw JobError(std::to_string(extra) +
                       " bytes of garbage follow the gzip member, before the PJL trailer" +
                       At(FileAt(end)));
    }
    memberSize = end;
    finished = true;
}

GzipMemberSource::GzipMemberSource(std::string_view body, uint64_t fileOffset)
    : s_(std::make_unique<State>()) {
    s_->body = body;
    s_->fileOffset = fileOffset;
    if (body.empty())
        throw JobError("the gzip member is missing" + At(fileOffset));
    s_->ParseHeader();
    if (inflateInit2(&s_->z, -MAX_WBITS) != Z_OK) {
        throw JobError("cannot start zlib's inflate (out of memory)");
    }
    s_->zReady = true;
    s_->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
}

GzipMemberSource::~GzipMemberSource() = default;

size_t GzipMemberSource::Read(uint8_t* dst, size_t n) {
    State& s = *s_;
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
        if (out.size() + n > kMaxInflatedBytes) {
            throw JobError("the gzip member inflates to more than " +
                           std::to_string(kMaxInflatedBytes >> 20) + " MiB");
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    return out;
}

}  // namespace vljob
