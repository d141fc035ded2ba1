// One job of an LPD spooler: the document read from the spooler's file and told by its
// content, printed through the driver's renderer (PDF, PostScript, PNG, JPEG) or as PPM pages,
// and the exit status that tells the spooler what to do with the job.
#pragma once

#include "capabilities.h"
#include "lpdoptions.h"

namespace vllpd {

// What the spooler does with the job, by the filter's exit status (LPRng and BSD lpd alike).
enum Status : int {
    kPrinted = 0,  // done: the job is removed
    kRetry = 1,    // not printed for a reason outside the document: the spooler tries again
    kDiscard = 2,  // the document cannot be printed, or the job was cancelled: removed
};

// Prints the document read from in (the spooler's data file, or a pipe) and writes the printer
// job to standard output; messages go to standard error.
Status PrintJob(const vldriver::Capabilities& caps, const LpdJob& job, int in);

}  // namespace vllpd
