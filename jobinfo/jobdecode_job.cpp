#include <algorithm>

#include "jobdecode.h"

namespace vljob {

size_t MemorySource::Read(uint8_t* dst, size_t n) {
    const size_t k = std::min(n, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(k), dst);
    data_.remove_prefix(k);
    return k;
}

JobReader::JobReader(std::string_view job)
    : env_(ReadEnvelope(job)), gz_(env_.body, env_.bodyOffset), pwg_(gz_) {}

bool JobReader::NextPage() {
    const bool more = pwg_.NextPage();
    if (!extents_.empty()) {
        // The previous page ends where this header begins, or at the end of the stream.
        const uint64_t end = more ? pwg_.offset() - kPageHeaderSize : pwg_.offset();
        const uint64_t compressedEnd = gz_.CompressedUpTo(end);
        extents_.back().streamBytes = end - pageStart_;
        extents_.back().compressedBytes = compressedEnd - compressedStart_;
        compressedStart_ = compressedEnd;
    }
    if (more) {
        pageStart_ = pwg_.offset() - kPageHeaderSize;
        extents_.emplace_back();
    }
    return more;
}

namespace {

// Gathers every page's pixels, holding the whole job to maxImageBytes.
template <class Reader>
std::vector<DecodedPage> CollectPages(Reader& reader, uint64_t maxImageBytes) {
    std::vector<DecodedPage> pages;
    uint64_t budget = maxImageBytes;
    while (reader.NextPage()) {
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
    return CollectPages(reader, maxImageBytes);
}

DecodedJob DecodeJob(std::string_view job, uint64_t maxImageBytes) {
    JobReader reader(job);
    DecodedJob out;
    out.pages = CollectPages(reader, maxImageBytes);
    for (size_t i = 0; i < out.pages.size(); ++i) {
        out.pages[i].compressedBytes = reader.extents()[i].compressedBytes;
    }
    out.header = reader.envelope().header;
    out.eojName = reader.envelope().eojName;
    out.crc = reader.crc();
    out.memberBytes = reader.memberBytes();
    out.streamBytes = reader.streamBytes();
    return out;
}

}  // namespace vljob
