#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jobdecode.h"

namespace vljob {

namespace {

constexpr size_t kFileChunk = 64 * 1024;
// Room for the trailer beyond its EOJ name, which repeats the header's job name.
constexpr size_t kTrailerFrame = 64;

// The bytes between the PJL header and the PJL trailer of a job read front to back. The last
// bytes read are held back until more follow, so that at the end of the file the trailer is
// found among them and never handed on as member data.
class BodySource : public ByteSource {
  public:
    BodySource(ByteSource& file, std::string_view head, uint64_t fileOffset, size_t holdBack)
        : file_(file),
          fileOffset_(fileOffset),
          holdBack_(holdBack),
          buf_(head.begin(), head.end()) {
        buf_.reserve(holdBack_ + kFileChunk);
    }

    size_t Read(uint8_t* dst, size_t n) override {
        while (Ready() == 0 && !atEnd_)
            Fill();
        const size_t k = std::min(n, Ready());
        std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), k, dst);
        begin_ += k;
        fileOffset_ += k;
        return k;
    }

    // Valid once Read returned 0.
    std::string_view trailer() const { return trailer_; }

  private:
    size_t Ready() const {
        if (atEnd_)
            return bodyEnd_ - begin_;
        const size_t held = buf_.size() - begin_;
        return held > holdBack_ ? held - holdBack_ : 0;
    }

    void Fill() {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
        const size_t old = buf_.size();
        buf_.resize(old + kFileChunk);
        const size_t got = file_.Read(buf_.data() + old, kFileChunk);
        buf_.resize(old + got);
        if (got > 0)
            return;
        // The trailer is looked for in the last holdBack_ bytes only, however the reads fell.
        const size_t from = buf_.size() > holdBack_ ? buf_.size() - holdBack_ : 0;
        const std::string_view tail(reinterpret_cast<const char*>(buf_.data()) + from,
                                    buf_.size() - from);
        bodyEnd_ = from + PjlTrailerStart(tail, fileOffset_ + from);
        trailer_ = std::string(tail.substr(bodyEnd_ - from));
        atEnd_ = true;
    }

    ByteSource& file_;
    uint64_t fileOffset_;  // file offset of buf_[begin_]
    size_t holdBack_;
    std::vector<uint8_t> buf_;
    size_t begin_ = 0;
    bool atEnd_ = false;
    size_t bodyEnd_ = 0;
    std::string trailer_;
};

// The PJL header and the bytes read after it.
struct Head {
    std::string bytes;
    size_t end = 0;
};

Head ReadHead(ByteSource& file) {
    Head head;
    size_t got = 0;
    while (got < kMaxPjlHeaderBytes) {
        if (got == head.bytes.size())
            head.bytes.resize(std::min(kMaxPjlHeaderBytes, std::max(2 * got, kFileChunk)));
        const size_t k =
            file.Read(reinterpret_cast<uint8_t*>(head.bytes.data()) + got, head.bytes.size() - got);
        if (k == 0)
            break;
        got += k;
        if (got >= kUel.size() && !head.bytes.starts_with(kUel))
            break;  // not a job: nothing more to read
    }
    head.bytes.resize(got);
    head.end = PjlHeaderEnd(head.bytes);
    if (head.end == std::string::npos) {
        if (got == kMaxPjlHeaderBytes) {
            throw JobError(
                "the PJL header has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line in the "
                "first " +
                std::to_string(kMaxPjlHeaderBytes >> 20) +
                " MiB of the job: it is not a PWG raster job");
        }
        throw JobError(
            "the PJL header has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line: the job is "
            "truncated or is not a PWG raster job");
    }
    return head;
}

}  // namespace

size_t MemorySource::Read(uint8_t* dst, size_t n) {
    const size_t k = std::min(n, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(k), dst);
    data_.remove_prefix(k);
    return k;
}

size_t FileSource::Read(uint8_t* dst, size_t n) {
    for (;;) {
        const ssize_t k = read(fd_, dst, n);
        if (k >= 0)
            return static_cast<size_t>(k);
        if (errno != EINTR)
            throw JobError("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

struct JobReader::State {
    std::optional<MemorySource> memory;  // a job in memory
    ByteSource* file = nullptr;
    Envelope env;
    std::optional<BodySource> body;
    std::optional<GzipMemberSource> gz;
    std::optional<PwgReader> pwg;
    PageExtent last;
    bool inPage = false;
    uint64_t pageStart = 0;
    uint64_t compressedStart = 0;

    void Open() {
        Head head = ReadHead(*file);
        const std::string_view bytes = head.bytes;
        env.header = ParsePjlHeader(bytes.substr(0, head.end));
        env.bodyOffset = head.end;
        const size_t holdBack = std::max<size_t>(head.end, 4096) + kTrailerFrame;
        body.emplace(*file, bytes.substr(head.end), env.bodyOffset, holdBack);
    }
};

JobReader::JobReader(ByteSource& file) : s_(std::make_unique<State>()) {
    s_->file = &file;
    s_->Open();
}

JobReader::JobReader(std::string_view job) : s_(std::make_unique<State>()) {
    const Envelope whole = ReadEnvelope(job);
    s_->memory.emplace(job);
    s_->file = &*s_->memory;
    s_->Open();
    s_->env = whole;
}

JobReader::~JobReader() = default;

const PjlHeader& JobReader::pjl() const {
    return s_->env.header;
}
const Envelope& JobReader::envelope() const {
    return s_->env;
}

bool JobReader::NextPage() {
    State& s = *s_;
    if (!s.pwg) {
        // The member is opened with the first page, so that a listing shows the PJL header
        // before any damage found in the member.
        s.gz.emplace(*s.body, s.env.bodyOffset);
        s.pwg.emplace(*s.gz);
    }
    const bool more = s.pwg->NextPage();
    if (s.inPage) {
        // The previous page ends where this header begins, or at the end of the stream.
        const uint64_t end = more ? s.pwg->offset() - kPageHeaderSize : s.pwg->offset();
        const uint64_t compressedEnd = s.gz->CompressedUpTo(end);
        s.last.streamBytes = end - s.pageStart;
        s.last.compressedBytes = compressedEnd - s.compressedStart;
        s.compressedStart = compressedEnd;
    }
    s.inPage = more;
    if (more) {
        s.pageStart = s.pwg->offset() - kPageHeaderSize;
        return true;
    }
    // The member has been checked to its end, and the body has been read to the trailer.
    s.env.eojName = ParsePjlTrailer(s.body->trailer());
    CheckEojName(s.env.header, s.env.eojName);
    return false;
}

const PageHeader& JobReader::header() const {
    return s_->pwg->header();
}
int JobReader::pageNumber() const {
    return s_->pwg ? s_->pwg->pageNumber() : 0;
}
bool JobReader::NextLines(LineRun& run) {
    return s_->pwg && s_->pwg->NextLines(run);
}
uint64_t JobReader::offset() const {
    return s_->pwg ? s_->pwg->offset() : 0;
}
const PageExtent& JobReader::lastExtent() const {
    return s_->last;
}
const std::optional<std::string>& JobReader::eojName() const {
    return s_->env.eojName;
}
uint32_t JobReader::crc() const {
    return s_->gz ? s_->gz->crc() : 0;
}
uint64_t JobReader::memberBytes() const {
    return s_->gz ? s_->gz->memberBytes() : 0;
}
uint64_t JobReader::streamBytes() const {
    return s_->gz ? s_->gz->produced() : 0;
}

namespace {

// Gathers every page's pixels, holding the whole job to maxImageBytes. pageDone(pages) runs
// whenever a page is complete.
template <class Reader, class PageDone>
std::vector<DecodedPage> CollectPages(Reader& reader, uint64_t maxImageBytes, PageDone pageDone) {
    std::vector<DecodedPage> pages;
    uint64_t budget = maxImageBytes;
    for (;;) {
        const bool more = reader.NextPage();
        if (!pages.empty())
            pageDone(pages.back());
        if (!more)
            break;
        DecodedPage& page = pages.emplace_back();
        page.header = reader.header();
        const uint64_t start = reader.offset() - kPageHeaderSize;
        LineRun run;
        while (reader.NextLines(run)) {
            const uint64_t bytes = uint64_t{run.pixels.size()} * run.count;
            if (bytes > budget) {
                throw JobError("the pages hold more than " + std::to_string(maxImageBytes) +
                               " bytes of pixels, more than is decoded in memory");
            }
            budget -= bytes;
            for (uint32_t i = 0; i < run.count; ++i) {
                page.pixels.insert(page.pixels.end(), run.pixels.begin(), run.pixels.end());
            }
        }
        page.streamBytes = reader.offset() - start;
    }
    return pages;
}

}  // namespace

std::vector<DecodedPage> DecodePwgStream(std::string_view stream, uint64_t maxImageBytes) {
    MemorySource src(stream);
    PwgReader reader(src);
    return CollectPages(reader, maxImageBytes, [](DecodedPage&) {});
}

DecodedJob DecodeJob(std::string_view job, uint64_t maxImageBytes) {
    JobReader reader(job);
    DecodedJob out;
    out.pages = CollectPages(reader, maxImageBytes, [&](DecodedPage& page) {
        page.compressedBytes = reader.lastExtent().compressedBytes;
    });
    out.header = reader.pjl();
    out.eojName = reader.eojName();
    out.crc = reader.crc();
    out.memberBytes = reader.memberBytes();
    out.streamBytes = reader.streamBytes();
    return out;
}

}  // namespace vljob
