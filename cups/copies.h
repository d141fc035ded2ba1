// Which side makes which copies: the spooler, the print filter, or the CUPS filter.
#pragma once

namespace vlcups {

// The PPD declares that the printer side makes copies (cupsManualCopies False) and offers no
// Collate option, so the spooler makes collated copies of documents itself (padding odd
// documents for duplex) and leaves uncollated ones to us in the page header's copy count.
struct CopyPlan {
    int filterCopies = 1;  // the print filter repeats each page (rc Copies, Collate OFF)
    int sheetCopies = 1;   // the CUPS filter repeats each sheet (both sides in duplex)
    int jobCopies = 1;     // the CUPS filter repeats the whole document
    // Between repeats of an odd number of pages in duplex a white back side keeps the next
    // repeat on a new sheet.
    bool padOdd = false;
};

CopyPlan PlanCopies(int copies, bool collate, bool duplex);

// Copies left to make: the job's own count when the job arrived as raster (no spooler step
// made any), else the page header's count, which the spooler sets for the copies it left.
int CopiesToMake(int headerCopies, int jobCopies, bool rasterJob);

}  // namespace vlcups
