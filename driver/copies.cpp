/*
 * Decides which side makes a job's copies and makes the session's share. CopySink passes canvas
 * bytes straight to the print filter when nothing repeats. Otherwise it deflates them into a temp
 * spool. When a group of pages is complete it ends the stream and inflates the spool into the
 * filter once per copy, adding white back sides where duplex needs them. Calls go Begin, Write for
 * page bytes, PageDone after each page, then Finish. counted_ records each page's copies as handed
 * to the filter.
 */
#include "copies.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "checkedio.h"

namespace vldriver {

CopyPlan PlanCopies(int copies, bool collate, bool duplex) {
    CopyPlan plan;
    // One copy or fewer leaves every count at 1 and no padding.
    if (copies <= 1) {
        return plan;
    }
    plan.padOdd = duplex;
    if (collate) {
        plan.jobCopies = copies;
    } else if (duplex) {
        // Page by page would put a page's second copy on its own back side.
        plan.sheetCopies = copies;
    } else {
        // Only uncollated one-sided copies go to the filter, which repeats each page in place, so
        // no padding is needed. Example: 3 copies, uncollated, duplex gives sheetCopies 3 with
        // padding.
        plan.filterCopies = copies;
        plan.padOdd = false;
    }
    return plan;
}

int CopiesToMake(int headerCopies, int jobCopies, bool rasterJob) {
    // Zero or negative counts become one copy.
    return std::max(1, rasterJob ? jobCopies : headerCopies);
}

struct CopySink::Deflated {
    z_stream z{};
    bool open = false;
    ~Deflated() {
        if (open) {
            deflateEnd(&z);
        }
    }
};

CopySink::CopySink(PrintFilterProcess& filter, const CopyPlan& plan, int canvasWidth,
                   int canvasHeight)
    : filter_(filter),
      plan_(plan),
      direct_(filter),
      padding_(direct_, false),
      blank_{canvasWidth, canvasHeight, 0, 0},
      repeats_(std::max(plan.sheetCopies, plan.jobCopies)),
      groupSize_(plan.sheetCopies > 1 ? 2 : 0),
      deflated_(std::make_unique<Deflated>()) {}

CopySink::~CopySink() = default;

bool CopySink::Begin(std::string& error) {
    if (repeats_ <= 1) {
        return true;
    }
    // Level 1 compression: white canvas shrinks to almost nothing at little cost.
    if (deflateInit(&deflated_->z, 1) != Z_OK) {
        error = "cannot set up compression for the copies";
        return false;
    }
    deflated_->open = true;
    return spool_.Create("vljobpages", false, error);
}

bool CopySink::Write(const iovec* parts, int count) {
    if (repeats_ <= 1) {
        return filter_.Write(parts, count);
    }
    for (int i = 0; i < count; ++i) {
        // Each part is deflated in turn; cancellation stops the spooling.
        if (Cancelled() || !Spool(parts[i].iov_base, parts[i].iov_len, Z_NO_FLUSH)) {
            return false;
        }
    }
    return true;
}

// Deflates data into the spool file; Z_FINISH ends the stream of one replay.
bool CopySink::Spool(const void* data, size_t size, int flush) {
    z_stream& z = deflated_->z;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(size);
    std::array<unsigned char, 65536> out;
    int rc = Z_OK;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, flush);
        const size_t n = out.size() - z.avail_out;
        if (rc == Z_STREAM_ERROR || (n > 0 && !vlio::WriteFull(spool_.fd(), out.data(), n))) {
            spoolError_ = rc == Z_STREAM_ERROR ? EIO : errno;
            return false;
        }
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
}

bool CopySink::PageDone() {
    if (repeats_ <= 1) {
        Count(plan_.filterCopies);
        return true;
    }
    ++grouped_;
    // In sheet mode the second page of a sheet triggers a replay; in document mode pages wait for
    // Finish.
    return groupSize_ == 0 || grouped_ < groupSize_ || Flush();
}

bool CopySink::Finish() {
    // Sends a partial group: the whole document, or a last odd page in sheet mode.
    return repeats_ <= 1 || grouped_ == 0 || Flush();
}

bool CopySink::Flush() {
    // Ends the deflate stream so each replay inflates a complete stream from offset 0.
    if (!Spool(nullptr, 0, Z_FINISH)) {
        return false;
    }
    for (int copy = 0; copy < repeats_; ++copy) {
        if (lseek(spool_.fd(), 0, SEEK_SET) != 0 || !Replay()) {
            return false;
        }
        for (int i = 0; i < grouped_; ++i) {
            // Each replay counts one copy of every page in the group.
            Count(1);
        }
        // Each copy starts on a sheet of its own; a collated copy ends on one too, as the
        // spooler pads a document it copies.
        const bool more = copy + 1 < repeats_ || groupSize_ == 0;
        // Example: sheet mode, 3 copies, a last group of one page: a white side follows copies 1
        // and 2 but not 3. Document mode pads after every copy, including the last.
        if (plan_.padOdd && grouped_ % 2 == 1 && more && !WhitePage()) {
            return false;
        }
    }
    grouped_ = 0;
    // Resetting the stream and truncating the file leave the spool empty for the next group.
    return deflateReset(&deflated_->z) == Z_OK && lseek(spool_.fd(), 0, SEEK_SET) == 0 &&
           ftruncate(spool_.fd(), 0) == 0;
}

// Inflates the spool from its start into the print filter.
bool CopySink::Replay() {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    std::vector<unsigned char> in(size_t{1} << 16);
    std::vector<unsigned char> out(size_t{1} << 20);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        int error = 0;
        z.avail_in = static_cast<uInt>(vlio::ReadFull(spool_.fd(), in.data(), in.size(), &error));
        z.next_in = in.data();
        if (z.avail_in == 0) {
            // An empty read ends the loop; a spool that ends before the stream does returns false.
            break;
        }
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            const size_t n = out.size() - z.avail_out;
            if ((rc != Z_OK && rc != Z_STREAM_END) || (n > 0 && !filter_.Write(out.data(), n))) {
                inflateEnd(&z);
                return false;
            }
        } while (z.avail_out == 0 && rc != Z_STREAM_END);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

bool CopySink::WhitePage() {
    // A raster of height 0 covers nothing, so EndPage writes the whole canvas white, straight to
    // the filter.
    padding_.BeginPage(blank_, RasterFormat{blank_.canvasWidth, 0, 3, false});
    if (!padding_.EndPage()) {
        return false;
    }
    Count(1);
    return true;
}

void CopySink::Count(int copies) {
    counted_.push_back(copies);
}

std::string SpoolDir() {
    // Comes from vlio::TempDir.
    return vlio::TempDir();
}

}  // namespace vldriver
