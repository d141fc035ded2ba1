// rastertovellmar-cups: the CUPS filter. Reads the spooler's page raster, places each page on
// the model's canvas and drives the print filter with a per-job rc file.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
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

// The raster's input; whether it ended tells a broken page header from the end of the job.
struct RasterInput {
    int fd;
    bool ended = false;
};

ssize_t ReadRaster(void* context, unsigned char* buffer, size_t length) {
    auto* input = static_cast<RasterInput*>(context);
    for (;;) {
        const ssize_t n = read(input->fd, buffer, length);
        if (n < 0 && errno == EINTR && !vlcups::Cancelled()) {
            continue;
        }
        input->ended = n == 0;
        return n;
    }
}

enum class Outcome {
    kSent,
    kInputEnded,   // the raster ended in the middle of a page
    kNotPassedOn,  // the print filter or the spool took no more
};

struct PageLoop {
    const RasterInput& input;
    cups_raster_t* raster;
    cups_page_header2_t& h;
    vlcups::JobPlan& plan;
    vlcups::CanvasWriter& canvas;
    vlcups::CopySink& sink;
    bool lost = false;  // a page was skipped or completed with white
};

// Reads one page's raster lines straight into the canvas, many lines per read. A page cut
// short is completed with white, so the print filter never gets a short page.
Outcome PrintPage(PageLoop& loop, const vlcups::RasterFormat& f) {
    vlcups::CanvasWriter& canvas = loop.canvas;
    canvas.BeginPage(vlcups::PlaceOnCanvas(f.width * f.scale, f.height * f.scale, *loop.plan.paper),
                     f);
    for (int y = 0; y < f.height;) {
        int count = f.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        const unsigned bytes = loop.h.cupsBytesPerLine * static_cast<unsigned>(count);
        if (cupsRasterReadPixels(loop.raster, lines, bytes) != bytes) {
            (void)canvas.EndPage();
            return Outcome::kInputEnded;
        }
        if (!canvas.WriteLines(lines, count)) {
            return Outcome::kNotPassedOn;
        }
        y += count;
    }
    return canvas.EndPage() ? Outcome::kSent : Outcome::kNotPassedOn;
}

// Reads past a page that cannot be printed; false when the raster ends within it.
bool SkipPage(cups_raster_t* raster, const cups_page_header2_t& h) {
    std::vector<uint8_t> buf(size_t{1} << 16);
    uint64_t left = uint64_t{h.cupsBytesPerLine} * h.cupsHeight;
    while (left > 0) {
        const auto n = static_cast<unsigned>(std::min<uint64_t>(left, buf.size()));
        if (cupsRasterReadPixels(raster, buf.data(), n) != n) {
            return false;
        }
        left -= n;
    }
    return true;
}

// Pages of another size than the job's paper keep their placement on the job's paper.
void WarnAboutSize(int page, const cups_page_header2_t& h, const vlcups::Paper& paper) {
    if (std::abs(static_cast<double>(h.PageSize[0]) - paper.width) > 2 ||
        std::abs(static_cast<double>(h.PageSize[1]) - paper.height) > 2) {
        std::fprintf(stderr,
                     "WARNING: Page %d is %ux%u points; it is printed on the job's %s paper "
                     "from its top-left corner, and what does not fit is cut off.\n",
                     page, h.PageSize[0], h.PageSize[1], paper.name.c_str());
    }
}

// One page: printed, or skipped with the reason when it cannot be printed.
Outcome NextPage(PageLoop& loop, int page) {
    vlcups::RasterFormat f;
    if (const std::string why = vlcups::FormatProblem(loop.h, f); !why.empty()) {
        std::fprintf(stderr, "ERROR: Page %d: %s; the page is skipped.\n", page, why.c_str());
        loop.lost = true;
        return SkipPage(loop.raster, loop.h) ? Outcome::kSent : Outcome::kInputEnded;
    }
    WarnAboutSize(page, loop.h, *loop.plan.paper);
    std::fprintf(stderr, "INFO: Printing page %d\n", page);
    const Outcome o = PrintPage(loop, f);
    if (o == Outcome::kNotPassedOn || !loop.sink.PageDone()) {
        return Outcome::kNotPassedOn;
    }
    return o;
}

// Every page of the job, the first one's header already in h.
Outcome PrintPages(PageLoop& loop) {
    for (int page = 1; !vlcups::Cancelled(); ++page) {
        if (const Outcome o = NextPage(loop, page); o != Outcome::kSent) {
            if (o == Outcome::kInputEnded) {
                (void)loop.sink.Finish();
            }
            return o;
        }
        if (!cupsRasterReadHeader2(loop.raster, &loop.h)) {
            if (!loop.input.ended && !vlcups::Cancelled()) {
                std::fprintf(stderr,
                             "ERROR: Page %d: the page header is not valid (its sizes do not "
                             "agree); it and the pages after it are lost.\n",
                             page + 1);
                loop.lost = true;
            }
            break;
        }
    }
    return vlcups::Cancelled() || loop.sink.Finish() ? Outcome::kSent : Outcome::kNotPassedOn;
}

// Why the job failed, after the print filter ended; empty when it did not.
std::string JobFailure(Outcome outcome, int status, const vlcups::Queue& queue,
                       const vlcups::JobPlan& plan, const vlcups::PrintFilterProcess& filter,
                       const vlcups::CopySink& sink, const std::string& filterPath) {
    // A raster that ends early, or a spool that takes no more, is the cause of whatever the
    // print filter says about it.
    if (outcome == Outcome::kInputEnded) {
        return "The page data of the job ended early, in the middle of a page; the page was "
               "completed with white. Print the job again.";
    }
    if (sink.spoolError() != 0) {
        return "Cannot keep the pages for the copies in the temporary directory " +
               vlcups::SpoolDir() + ": " + std::strerror(sink.spoolError()) +
               ". Free space there (CUPS's TempDir), then print the job again.";
    }
    if (status != 0) {
        return vlcups::FilterFailure(
            status, {queue.model.dir, plan.paper->name, filterPath, filter.LastError()});
    }
    if (outcome != Outcome::kSent) {
        return "The pages of the job could not be passed on to the print filter. Print the "
               "job again.";
    }
    return {};
}

int PrintJob(const vlcups::Queue& queue, PageLoop& loop, const vlcups::TempFile& rc) {
    const char* override = std::getenv("VELLMAR_FILTER");
    const std::string filterPath =
        override != nullptr && *override != '\0' ? override : VL_FILTER_PATH;
    // The rc file has no name any more: the print filter opens it through a descriptor it
    // inherits, so nothing is left behind however this process ends.
    vlio::Fd inherited(fcntl(rc.fd(), F_DUPFD, 10));
    const std::vector<std::string> args{"rastertovellmar",
                                        "-pi",
                                        queue.model.dir + "/paperinfo",
                                        "-rc",
                                        "/dev/fd/" + std::to_string(inherited.get()),
                                        "-j",
                                        std::to_string(loop.plan.setup.threads)};
    vlcups::PrintFilterProcess& filter = loop.sink.filter();
    std::string error;
    if (!inherited.valid() || !loop.sink.Begin(error) ||
        !filter.Start(filterPath, args, loop.plan.setup.env, error)) {
        return Fail("Cannot start printing: " + (error.empty() ? std::strerror(errno) : error) +
                    ".");
    }
    inherited.Reset();
    const Outcome outcome = PrintPages(loop);
    const int status = filter.Wait();
    if (status == 0) {
        loop.sink.ReportPages();
    }
    if (vlcups::Cancelled()) {
        std::fprintf(stderr, "INFO: Job cancelled\n");
        return 0;
    }
    const std::string failure =
        JobFailure(outcome, status, queue, loop.plan, filter, loop.sink, filterPath);
    if (!failure.empty()) {
        return Fail(failure);
    }
    // Skipped pages were named as they came; the job's state shows that some were lost.
    return loop.lost ? 1 : 0;
}

// cupsd passes the job's options on the command line, where every user of the machine can
// read them: the PIN's value is overwritten once the options were parsed.
void HidePin(char* options) {
    static constexpr std::string_view kName = "job-password=";
    for (char* at = std::strstr(options, kName.data()); at != nullptr;
         at = std::strstr(at, kName.data())) {
        at += kName.size();
        char quote = 0;
        for (; *at != '\0' && (quote != 0 || *at != ' '); ++at) {
            if ((*at == '\'' || *at == '"') && (quote == 0 || quote == *at)) {
                quote = quote == 0 ? *at : 0;
            }
            *at = '*';
        }
    }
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
    const std::string options = argv[5];
    HidePin(argv[5]);
    const std::string loadError = vlcups::LoadQueue(options.c_str(), queue);
    if (!loadError.empty()) {
        return Fail(loadError);
    }
    RasterInput input{file.valid() ? file.get() : STDIN_FILENO};
    RasterPtr raster(cupsRasterOpenIO(ReadRaster, &input, CUPS_RASTER_READ));
    cups_page_header2_t h;
    if (!raster || !cupsRasterReadHeader2(raster.get(), &h)) {
        return Fail(
            "The job holds no pages this driver can read (no page raster, or a first page "
            "header whose sizes do not agree). Use the PPD that came with this driver.");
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
    vlcups::PrintFilterProcess filter;
    vlcups::CopySink sink(filter, plan.copies, plan.paper->pixelWidth, plan.paper->pixelHeight);
    vlcups::CanvasWriter canvas(sink, plan.grayJob);
    PageLoop loop{input, raster.get(), h, plan, canvas, sink};
    return PrintJob(queue, loop, rc);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return Run(argc, argv);
}
