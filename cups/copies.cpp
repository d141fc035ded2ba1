/*
 * Decides who repeats copies, and makes the CUPS filter's share of them. When the sink repeats
 * pages, their bytes are spooled to an unnamed temp file and replayed repeats_ times to the print
 * filter; otherwise they pass straight through. The caller drives it in order: Begin, then Write
 * for each page's parts followed by PageDone, then Finish. Every page that reaches the filter is
 * reported as a PAGE: line.
 */
#include "copies.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "checkedio.h"

namespace vlcups {

CopyPlan PlanCopies(int copies, bool collate, bool duplex) {
    CopyPlan plan;
    // With zero, one or a negative count every share stays 1 and no padding is planned.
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
        plan.filterCopies = copies;
        // Simplex copies made by the print filter need no white back sides.
        plan.padOdd = false;
    }
    return plan;
}

int CopiesToMake(int headerCopies, int jobCopies, bool rasterJob) {
    // The result is always at least 1, even when the chosen count is 0 or negative.
    return std::max(1, rasterJob ? jobCopies : headerCopies);
}

CopySink::CopySink(PrintFilterProcess& filter, const CopyPlan& plan, int canvasWidth,
                   int canvasHeight)
    : filter_(filter),
      plan_(plan),
      direct_(filter),
      padding_(direct_, false),
      blank_{canvasWidth, canvasHeight, 0, 0},
      repeats_(std::max(plan.sheetCopies, plan.jobCopies)),
      groupSize_(plan.sheetCopies > 1 ? 2 : 0) {}

bool CopySink::Begin(std::string& error) {
    // A temp file is needed only when this sink repeats pages.
    return repeats_ <= 1 || spool_.Create("vlcupspages", false, error);
}

bool CopySink::Write(const iovec* parts, int count) {
    if (repeats_ <= 1) {
        return filter_.Write(parts, count);
    }
    if (Cancelled()) {
        return false;
    }
    if (!WriteParts(spool_.fd(), parts, count)) {
        // errno is kept here because later calls could overwrite it before the failure is
        // reported.
        spoolError_ = errno;
        return false;
    }
    return true;
}

bool CopySink::PageDone() {
    if (repeats_ <= 1) {
        // Pages that pass straight through are counted once, with the copies the print filter
        // makes of them.
        Count(plan_.filterCopies);
        return true;
    }
    ++grouped_;
    // Example: sheetCopies 3. After page 2 the spool holds pages 1 and 2 and is sent three times,
    // giving six PAGE lines.
    return groupSize_ == 0 || grouped_ < groupSize_ || Flush();
}

bool CopySink::Finish() {
    // Leftover pages are replayed here: the whole document for job copies, or an odd last page for
    // sheet copies.
    return repeats_ <= 1 || grouped_ == 0 || Flush();
}

bool CopySink::Flush() {
    // The current offset marks the end of the spooled bytes, which is how much each replay sends.
    const off_t end = lseek(spool_.fd(), 0, SEEK_CUR);
    for (int copy = 0; copy < repeats_; ++copy) {
        if (lseek(spool_.fd(), 0, SEEK_SET) != 0 || !Replay(end)) {
            return false;
        }
        for (int i = 0; i < grouped_; ++i) {
            Count(1);
        }
        // Example: 3 pages, duplex, 2 job copies. After the first pass a white page fills the back
        // of page 3, so the second copy starts on a new sheet. The last pass gets no pad.
        if (plan_.padOdd && grouped_ % 2 == 1 && copy + 1 < repeats_ && !WhitePage()) {
            return false;
        }
    }
    grouped_ = 0;
    // Rewinding and truncating empties the spool, so the next group starts at offset 0.
    return lseek(spool_.fd(), 0, SEEK_SET) == 0 && ftruncate(spool_.fd(), 0) == 0;
}

bool CopySink::Replay(off_t bytes) {
    std::vector<char> buf(size_t{1} << 20);
    while (bytes > 0) {
        int error = 0;
        const size_t want = static_cast<size_t>(std::min<off_t>(bytes, buf.size()));
        const size_t n = vlio::ReadFull(spool_.fd(), buf.data(), want, &error);
        if (n != want || !filter_.Write(buf.data(), n)) {
            return false;
        }
        bytes -= static_cast<off_t>(n);
    }
    return true;
}

bool CopySink::WhitePage() {
    // The pad goes through padding_, which is built on direct_ rather than on the spool, so it is
    // sent once and never replayed.
    padding_.BeginPage(blank_, RasterFormat{blank_.canvasWidth, 0, 3, false});
    if (!padding_.EndPage()) {
        return false;
    }
    Count(1);
    return true;
}

void CopySink::Count(int copies) {
    // pages_ numbers every page that reaches the print filter, including pads and repeats.
    std::fprintf(stderr, "PAGE: %d %d\n", ++pages_, copies);
}

}  // namespace vlcups
