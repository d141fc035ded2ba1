// Which side makes which copies: the spooler, the print filter, or the job session; and the
// sink that makes the session's own copies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "canvas.h"
#include "filterrun.h"

namespace vldriver {

// Who makes a job's copies. Uncollated one-sided copies are the print filter's own (each page
// repeated); other copies are replayed by the session from a spool of the composed pages.
struct CopyPlan {
    int filterCopies = 1;  // the print filter repeats each page (rc Copies, Collate OFF)
    int sheetCopies = 1;   // the session repeats each sheet (both sides in duplex)
    int jobCopies = 1;     // the session repeats the whole document
    // Between repeats of an odd number of pages in duplex a white back side keeps the next
    // repeat on a new sheet.
    bool padOdd = false;
};

// The directory the copy spool lives in (TMPDIR, or /tmp).
std::string SpoolDir();

CopyPlan PlanCopies(int copies, bool collate, bool duplex);

// Copies left to make: the job's own count when the job arrived as raster (no spooler step
// made any), else the page header's count, which the spooler sets for the copies it left.
int CopiesToMake(int headerCopies, int jobCopies, bool rasterJob);

// The print filter's input as a sink for the canvas.
class PrintFilterSink final : public ByteSink {
  public:
    explicit PrintFilterSink(PrintFilterProcess& filter) : filter_(filter) {}
    bool Write(const iovec* parts, int count) override { return filter_.Write(parts, count); }

  private:
    PrintFilterProcess& filter_;
};

// Where composed pages go: straight to the print filter, or, when this side repeats sheets or
// the document, into a spool that is replayed for each copy. The spool holds the canvas
// deflated (level 1): white canvas takes next to nothing, so it grows with the job's content,
// not with the paper's pixels. Counts the copies of every page it gives the print filter.
class CopySink final : public ByteSink {
  public:
    CopySink(PrintFilterProcess& filter, const CopyPlan& plan, int canvasWidth, int canvasHeight);
    ~CopySink();
    CopySink(const CopySink&) = delete;
    CopySink& operator=(const CopySink&) = delete;

    // Creates the spool when one is needed; false with error set when it cannot be made.
    bool Begin(std::string& error);
    bool Write(const iovec* parts, int count) override;
    // After each page: counts it, and sends a complete group of pages for each copy.
    bool PageDone();
    // After the last page: sends what the spool still holds.
    bool Finish();
    // The errno of a failed write to the spool, 0 when none failed.
    int spoolError() const { return spoolError_; }
    // Copies of each page given to the print filter, in order.
    const std::vector<int>& counted() const { return counted_; }

  private:
    struct Deflated;

    bool Spool(const void* data, size_t size, int flush);
    bool Flush();
    bool Replay();
    bool WhitePage();
    void Count(int copies);

    PrintFilterProcess& filter_;
    CopyPlan plan_;
    PrintFilterSink direct_;
    CanvasWriter padding_;  // white back sides, straight to the print filter
    Placement blank_;
    int repeats_ = 1;
    int groupSize_ = 0;  // pages per replay; 0: the whole document
    int grouped_ = 0;
    int spoolError_ = 0;
    std::vector<int> counted_;  // copies of each page given to the print filter
    TempFile spool_;            // the pages of one replay, deflated
    std::unique_ptr<Deflated> deflated_;
};

}  // namespace vldriver
