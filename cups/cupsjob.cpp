#include "cupsjob.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkedio.h"
#include "vlresource.h"

namespace vlcups {
namespace {

bool IsGrayJob(const JobSetup& setup) {
    for (const auto& [key, value] : setup.rc) {
        if (key == tblVlParams[kRowMonoColor].pszKey) {
            return value == "Mono";
        }
    }
    return false;
}

}  // namespace

bool FormatOf(const cups_page_header2_t& h, RasterFormat& f) {
    if (h.cupsBitsPerColor != 8 || h.cupsColorOrder != CUPS_ORDER_CHUNKED) {
        return false;
    }
    f.width = static_cast<int>(h.cupsWidth);
    f.height = static_cast<int>(h.cupsHeight);
    f.inverted = false;
    switch (h.cupsColorSpace) {
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            f.channels = 1;
            break;
        case CUPS_CSPACE_K:
            f.channels = 1;
            f.inverted = true;
            break;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            f.channels = 3;
            break;
        default:
            return false;
    }
    return h.cupsBitsPerPixel == static_cast<unsigned>(8 * f.channels) &&
           h.cupsBytesPerLine == static_cast<unsigned>(f.width * f.channels) && f.width > 0 &&
           f.height > 0 && f.width <= 65535 && f.height <= 65535;
}

std::string PlanJob(const Queue& queue, const cups_page_header2_t& first, const JobArgs& args,
                    JobPlan& plan) {
    if (!FormatOf(first, plan.format)) {
        return "The page raster is not 8-bit gray or RGB (colour space " +
               std::to_string(first.cupsColorSpace) + ", " +
               std::to_string(first.cupsBitsPerPixel) +
               " bits per pixel). Use the PPD that came with this driver.";
    }
    const Model& model = queue.model;
    const auto marked = [&queue](const char* keyword) {
        const auto it = queue.marked.find(keyword);
        return it != queue.marked.end() ? it->second : std::string();
    };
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
    const bool rasterJob =
        contentType != nullptr && std::strcmp(contentType, "application/vnd.cups-raster") == 0;
    const int copies =
        CopiesToMake(static_cast<int>(first.NumCopies), std::atoi(args.copies), rasterJob);
    const std::string duplex = marked("Duplex");
    plan.copies = PlanCopies(copies, WantsCollate(queue), !duplex.empty() && duplex != "None");

    JobRequest request;
    request.marked = queue.marked;
    request.user = args.user;
    request.title = args.title;
    if (const char* password = queue.options.Get("job-password")) {
        request.password = password;
    }
    request.paper = plan.paper->name;
    request.grayRaster = plan.format.channels == 1;
    request.copies = plan.copies.filterCopies;
    request.onlineCpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    plan.setup = MapJob(request);
    plan.grayJob = IsGrayJob(plan.setup);
    return {};
}

void WarnAboutOptions(const Queue& queue, const JobPlan& plan) {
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
    if (!rc.Create("vlcupsrc", true, error)) {
        return "Cannot create the job's settings file " + error +
               ". Check that CUPS's TempDir is writable by the lp user.";
    }
    const std::string text = RcFileText(model.name, setup);
    if (!vlio::WriteFull(rc.fd(), text.data(), text.size())) {
        return "Cannot write the job's settings file " + rc.path() + ": " + std::strerror(errno) +
               ". Check the free space in CUPS's TempDir.";
    }
    return {};
}

}  // namespace vlcups
