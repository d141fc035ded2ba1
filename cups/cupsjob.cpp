/*
 * Turns a queue's options and the job's first page header into a JobPlan (raster format, paper,
 * how copies are split, and the print filter's settings), then reports options it cannot honour
 * and writes those settings as an rc file. Each step returns an error message, or an empty string
 * on success, for the caller to show. WarnAboutOptions dereferences plan.paper, so it must run
 * only after PlanJob has succeeded.
 */
#include "cupsjob.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkedio.h"
#include "vlresource.h"

namespace vlcups {

std::string PlanJob(const Queue& queue, const cups_page_header2_t& first, const JobArgs& args,
                    JobPlan& plan) {
    // The first page's format is checked before anything else, so a job from a foreign PPD is
    // refused before its options are read.
    if (const std::string why = FormatProblem(first, plan.format); !why.empty()) {
        return "Page 1: " + why + ". Use the PPD that came with this driver.";
    }
    const char* password = queue.options.Get("job-password");
    // A missing PIN is fine; only a PIN that is present but malformed stops the job, before any
    // page is sent.
    if (password != nullptr && !IsHoldPin(password)) {
        return "The job's PIN (job-password) must be exactly 4 digits; the job was not "
               "printed. Print it again with a 4-digit PIN.";
    }
    const Model& model = queue.model;
    // Keywords the queue has not marked read as an empty string, so the comparisons below need no
    // separate lookup test.
    const auto marked = [&queue](const char* keyword) {
        const auto it = queue.marked.find(keyword);
        return it != queue.marked.end() ? it->second : std::string();
    };
    // The header's size in points is tried first, with the marked PageSize as a hint; matching the
    // marked name alone is the fallback.
    plan.paper = PaperForSize(model, first.PageSize[0], first.PageSize[1], marked("PageSize"));
    if (plan.paper == nullptr) {
        plan.paper = FindPaper(model, marked("PageSize"));
    }
    if (plan.paper == nullptr) {
        return "The page size " + std::to_string(first.PageSize[0]) + "x" +
               std::to_string(first.PageSize[1]) + " points matches no paper of " + model.name +
               ". Choose one of the printer's media sizes.";
    }
    const char* contentType = std::getenv("CONTENT_TYPE");
    // A job that arrived as raster passed through no spooler step, so its copy count comes from
    // the command line, not the page header.
    const bool rasterJob =
        contentType != nullptr && std::strcmp(contentType, "application/vnd.cups-raster") == 0;
    // NumCopies is unsigned; capping it at 1000000 before the int cast keeps a huge value from
    // turning negative. A non-numeric copies argument reads as 0, which CopiesToMake raises to 1.
    const int copies = CopiesToMake(static_cast<int>(std::min(first.NumCopies, 1000000u)),
                                    std::atoi(args.copies), rasterJob);
    if (copies > kMaxCopies) {
        std::fprintf(stderr,
                     "WARNING: %d copies are more than a job can carry; printing %d copies.\n",
                     copies, kMaxCopies);
    }
    const std::string duplex = marked("Duplex");
    // The count is clamped to kMaxCopies after the warning, so the warning still shows what was
    // asked for.
    plan.copies = PlanCopies(std::min(copies, kMaxCopies), WantsCollate(queue),
                             !duplex.empty() && duplex != "None");

    JobRequest request;
    request.marked = queue.marked;
    request.user = PjlText(args.user);
    request.title = PjlText(args.title);
    if (password != nullptr) {
        request.password = password;
    }
    request.paper = plan.paper->name;
    request.grayRaster = plan.format.channels == 1;
    // Only the print filter's share of copies goes into its settings; sheet and job copies are
    // repeated by the CUPS filter.
    request.copies = plan.copies.filterCopies;
    request.onlineCpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    plan.setup = MapJob(request);
    plan.grayJob = PrintsInGray(plan.setup);
    return {};
}

void WarnAboutOptions(const Queue& queue, const JobPlan& plan) {
    // Every unknown choice is reported as a warning; none of them stops the job.
    for (const std::string& text : UnknownChoices(queue, *plan.paper)) {
        std::fprintf(stderr, "WARNING: %s\n", text.c_str());
    }
    for (const std::string& ignored : plan.setup.ignored) {
        std::fprintf(stderr, "WARNING: %s has no meaning for %s; printing with its default.\n",
                     ignored.c_str(), queue.model.name.c_str());
    }
}

std::string WriteRcFile(const Model& model, const JobSetup& setup, TempFile& rc) {
    std::string error;
    // Unnamed from the start: the print filter reads it through an inherited descriptor.
    if (!rc.Create("vlcupsrc", false, error)) {
        return "Cannot create the job's settings file " + error +
               ". Check that CUPS's TempDir is writable by the lp user.";
    }
    const std::string text = RcFileText(model.name, setup);
    // A short write fails the whole step, because the print filter would otherwise read truncated
    // settings.
    if (!vlio::WriteFull(rc.fd(), text.data(), text.size())) {
        return "Cannot write the job's settings file in " + SpoolDir() + ": " +
               std::strerror(errno) + ". Check the free space in CUPS's TempDir.";
    }
    return {};
}

}  // namespace vlcups
