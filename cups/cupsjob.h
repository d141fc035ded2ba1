// The plan of a CUPS job: its raster format, paper, who makes the copies, and the per-job rc
// file and variables of the print filter.
#pragma once

#include <cups/raster.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "canvas.h"
#include "copies.h"
#include "cupsqueue.h"
#include "filterrun.h"
#include "options.h"
#include "rasterformat.h"

namespace vlcups {

struct JobPlan {
    RasterFormat format;
    const Paper* paper = nullptr;
    CopyPlan copies;
    JobSetup setup;
    bool grayJob = false;  // the print filter prints every page in gray
};

struct JobArgs {
    const char* user;
    const char* title;
    const char* copies;
};

// Plans the job from the queue and the first page's header. Empty on success, else what went
// wrong and what to do.
std::string PlanJob(const Queue& queue, const cups_page_header2_t& first, const JobArgs& args,
                    JobPlan& plan);

// Writes every warning about the job's options as a WARNING: line (the job's state shows it).
void WarnAboutOptions(const Queue& queue, const JobPlan& plan);

// Creates and writes the job's rc file. Empty on success, else what went wrong and what to do.
std::string WriteRcFile(const Model& model, const JobSetup& setup, TempFile& rc);

}  // namespace vlcups
