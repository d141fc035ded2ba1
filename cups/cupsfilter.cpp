// rastertovellmar-cups: the CUPS filter. Reads the spooler's page raster, places each page on
// the model's canvas and drives the print filter with a per-job rc file.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "advice.h"
#include "canvas.h"
#include "checkedio.h"
#include "copies.h"
#include "cupsjob.h"
#include "cupsqueue.h"
#include "filterrun.h"

namespace {

struct RasterCloser {
    void operator()(cups_raster_t* r) const { cupsRasterClose(r); }
};
using RasterPtr = std::unique_ptr<cups_raster_t, RasterCloser>;

int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

enum class Outcome {
    kSent,
    kInputEnded,   // the raster ended in the middle of a page
    kNotPassedOn,  // the print filter or the spool took no more
};

// Reads one page's raster lines straight into the canvas, many lines per read.
Outcome PrintPage(cups_raster_t* raster, const cups_page_header2_t& h, const vlcups::JobPlan& plan,
                  vlcups::CanvasWriter& canvas) {
    const vlcups::RasterFormat& f = plan.format;
    canvas.BeginPage(vlcups::PlaceOnCanvas(f.width, f.height, *plan.paper), f);
    for (int y = 0; y < f.height;) {
        int count = f.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        const unsigned bytes = h.cupsBytesPerLine * static_cast<unsigned>(count);
        if (cupsRasterReadPixels(raster, lines, bytes) != bytes) {
            return Outcome::kInputEnded;
        }
        if (!canvas.WriteLines(lines, count)) {
            return Outcome::kNotPassedOn;
        }
        y += count;
    }
    return canvas.EndPage() ? Outcome::kSent : Outcome::kNotPassedOn;
}

// Every page of the job, the first one's header already in h.
Outcome PrintPages(cups_raster_t* raster, cups_page_header2_t& h, vlcups::JobPlan& plan,
                   vlcups::CanvasWriter& canvas, vlcups::CopySink& sink) {
    for (int page = 1; !vlcups::Cancelled(); ++page) {
        if (page > 1 && !vlcups::FormatOf(h, plan.format)) {
            std::fprintf(stderr, "ERROR: Page %d is not 8-bit gray or RGB; the job ends here.\n",
                         page);
            break;
        }
        std::fprintf(stderr, "INFO: Printing page %d\n", page);
        if (const Outcome o = PrintPage(raster, h, plan, canvas); o != Outcome::kSent) {
            return o;
        }
        if (!sink.PageDone()) {
            return Outcome::kNotPassedOn;
        }
        if (!cupsRasterReadHeader2(raster, &h)) {
            break;
        }
    }
    return vlcups::Cancelled() || sink.Finish() ? Outcome::kSent : Outcome::kNotPassedOn;
}

int PrintJob(const vlcups::Queue& queue, vlcups::JobPlan& plan, cups_raster_t* raster,
             cups_page_header2_t& h, const std::string& rcPath) {
    const char* override = std::getenv("VELLMAR_FILTER");
    const std::string filterPath =
        override != nullptr && *override != '\0' ? override : VL_FILTER_PATH;
    const std::vector<std::string> args{"rastertovellmar",
                                        "-pi",
                                        queue.model.dir + "/paperinfo",
                                        "-rc",
                                        rcPath,
                                        "-j",
                                        std::to_string(plan.setup.threads)};
    vlcups::PrintFilterProcess filter;
    vlcups::CopySink sink(filter, plan.copies, plan.paper->pixelWidth, plan.paper->pixelHeight);
    vlcups::CanvasWriter canvas(sink, plan.grayJob);
    std::string error;
    if (!sink.Begin(error) || !filter.Start(filterPath, args, plan.setup.env, error)) {
        return Fail("Cannot start printing: " + error + ".");
    }
    const Outcome outcome = PrintPages(raster, h, plan, canvas, sink);
    const int status = filter.Wait();
    if (vlcups::Cancelled()) {
        std::fprintf(stderr, "INFO: Job cancelled\n");
        return 0;
    }
    // A raster that ends early, or a spool that takes no more, is the cause of whatever the
    // print filter says about it.
    if (outcome == Outcome::kInputEnded) {
        return Fail(
            "The page data of the job ended early, in the middle of a page. Print the "
            "job again.");
    }
    if (sink.spoolError() != 0) {
        return Fail(std::string("Cannot keep the pages for the copies in the temporary "
                                "directory: ") +
                    std::strerror(sink.spoolError()) +
                    ". Free space in CUPS's TempDir, then print the job again.");
    }
    if (status != 0) {
        return Fail(vlcups::FilterFailure(
            status, {queue.model.dir, plan.paper->name, filterPath, filter.LastError()}));
    }
    if (outcome != Outcome::kSent) {
        return Fail(
            "The pages of the job could not be passed on to the print filter. Print the "
            "job again.");
    }
    return 0;
}

int Run(int argc, char* argv[]) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "Usage: rastertovellmar-cups job-id user title copies options [file]\n"
                     "CUPS runs this filter for queues with a Vellmar PPD.\n");
        return 1;
    }
    vlcups::InstallCancelHandler();
    vlio::Fd file;
    if (argc == 7) {
        file.Reset(open(argv[6], O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            return Fail(std::string("Cannot open the print file ") + argv[6] + ": " +
                        std::strerror(errno));
        }
    }
    vlcups::Queue queue;
    if (const std::string error = vlcups::LoadQueue(argv[5], queue); !error.empty()) {
        return Fail(error);
    }
    RasterPtr raster(cupsRasterOpen(file.valid() ? file.get() : STDIN_FILENO, CUPS_RASTER_READ));
    cups_page_header2_t h;
    if (!raster || !cupsRasterReadHeader2(raster.get(), &h)) {
        return Fail("The job holds no pages to print.");
    }
    vlcups::JobPlan plan;
    if (const std::string error = vlcups::PlanJob(queue, h, {argv[2], argv[3], argv[4]}, plan);
        !error.empty()) {
        return Fail(error);
    }
    vlcups::WarnAboutOptions(queue, plan);
    vlcups::TempFile rc;
    if (const std::string error = vlcups::WriteRcFile(queue.model, plan.setup, rc);
        !error.empty()) {
        return Fail(error);
    }
    return PrintJob(queue, plan, raster.get(), h, rc.path());
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return Run(argc, argv);
}
