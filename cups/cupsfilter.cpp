// rastertovellmar-cups: the CUPS filter. Reads the spooler's page raster and prints it through
// the job session: each page placed on the model's canvas, the print filter driven with a
// per-job rc file.
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkedio.h"
#include "cupsqueue.h"
#include "rasterformat.h"
#include "session.h"

namespace {

using vldriver::JobSession;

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
        if (n < 0 && errno == EINTR && !vldriver::Cancelled()) {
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
    JobSession& session;
    bool lost = false;  // a page was skipped or completed with white
};

// Reads one page's raster lines straight into the canvas, many lines per read. A page cut
// short is completed with white, so the print filter never gets a short page.
Outcome PrintPage(PageLoop& loop, int page, const vldriver::RasterFormat& f) {
    // An image the spooler fitted holds only its part of the page, which the header's imaging
    // box places.
    const float* box = loop.h.cupsImagingBBox;
    loop.session.BeginPage(page, f, loop.h.PageSize[0], loop.h.PageSize[1],
                           {box[0], box[1], box[2], box[3]});
    vldriver::CanvasWriter& canvas = loop.session.canvas();
    Outcome outcome = Outcome::kSent;
    for (int y = 0; y < f.height;) {
        int count = f.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        const unsigned bytes = loop.h.cupsBytesPerLine * static_cast<unsigned>(count);
        if (cupsRasterReadPixels(loop.raster, lines, bytes) != bytes) {
            outcome = Outcome::kInputEnded;
            break;
        }
        if (!canvas.WriteLines(lines, count)) {
            return Outcome::kNotPassedOn;
        }
        y += count;
    }
    return loop.session.EndPage() ? outcome : Outcome::kNotPassedOn;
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

// One page: printed, or skipped with the reason when it cannot be printed.
Outcome NextPage(PageLoop& loop, int page) {
    vldriver::RasterFormat f;
    if (const std::optional<std::string> why = vlcups::FormatProblem(loop.h, f)) {
        std::fprintf(stderr, "ERROR: Page %d: %s; the page is skipped.\n", page, why->c_str());
        loop.lost = true;
        return SkipPage(loop.raster, loop.h) ? Outcome::kSent : Outcome::kInputEnded;
    }
    std::fprintf(stderr, "INFO: Printing page %d\n", page);
    return PrintPage(loop, page, f);
}

// Every page of the job, the first one's header already in h.
Outcome PrintPages(PageLoop& loop) {
    for (int page = 1; !vldriver::Cancelled(); ++page) {
        if (const Outcome o = NextPage(loop, page); o != Outcome::kSent) {
            return o;
        }
        if (!cupsRasterReadHeader2(loop.raster, &loop.h)) {
            if (!loop.input.ended && !vldriver::Cancelled()) {
                std::fprintf(stderr,
                             "ERROR: Page %d: the page header is not valid (its sizes do not "
                             "agree); it and the pages after it are lost.\n",
                             page + 1);
                loop.lost = true;
            }
            break;
        }
    }
    return Outcome::kSent;
}

int PrintJob(PageLoop& loop) {
    JobSession& session = loop.session;
    if (const vldriver::MaybeError e = session.Start()) {
        return Fail(e->message);
    }
    const Outcome outcome = PrintPages(loop);
    const vldriver::MaybeError failure =
        session.Finish(outcome == Outcome::kInputEnded ? JobSession::Ending::kInputEnded
                                                       : JobSession::Ending::kComplete);
    // CUPS counts the pages, and their copies, that the print filter printed.
    int page = 0;
    for (const int copies : session.printedPages()) {
        std::fprintf(stderr, "PAGE: %d %d\n", ++page, copies);
    }
    if (session.cancelled()) {
        std::fprintf(stderr, "INFO: Job cancelled\n");
        return 0;
    }
    if (failure) {
        return Fail(failure->message);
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

// Plans the job from the queue and the first page and warns about what it cannot honour.
vldriver::MaybeError PlanJob(const vlcups::Queue& queue, const cups_page_header2_t& first,
                             char* argv[], JobSession& session) {
    vldriver::RasterFormat f;
    if (const std::optional<std::string> why = vlcups::FormatProblem(first, f)) {
        return vldriver::Fail("Page 1: " + *why + ". Use the PPD that came with this driver.");
    }
    const vldriver::JobTicket ticket =
        vlcups::TicketOf(queue, argv[2], argv[3], argv[4], first.NumCopies);
    if (vldriver::MaybeError e =
            session.Plan(ticket, {static_cast<double>(first.PageSize[0]),
                                  static_cast<double>(first.PageSize[1]), f.channels == 1})) {
        return e;
    }
    for (const std::string& text : vlcups::UnknownChoices(queue, *session.plan().paper)) {
        std::fprintf(stderr, "WARNING: %s\n", text.c_str());
    }
    session.WarnAboutOptions();
    return {};
}

int Run(int argc, char* argv[]) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "Usage: rastertovellmar-cups job-id user title copies options [file]\n"
                     "CUPS runs this filter for queues with a Vellmar PPD.\n");
        return 1;
    }
    vldriver::InstallCancelHandler();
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
    if (const vldriver::MaybeError e = vlcups::LoadQueue(options.c_str(), queue)) {
        return Fail(e->message);
    }
    RasterInput input{file.valid() ? file.get() : STDIN_FILENO};
    RasterPtr raster(cupsRasterOpenIO(ReadRaster, &input, CUPS_RASTER_READ));
    cups_page_header2_t h;
    if (!raster || !cupsRasterReadHeader2(raster.get(), &h)) {
        return Fail(
            "The job holds no pages this driver can read (no page raster, or a first page "
            "header whose sizes do not agree). Use the PPD that came with this driver.");
    }
    JobSession session(queue.model);
    if (const vldriver::MaybeError e = PlanJob(queue, h, argv, session)) {
        return Fail(e->message);
    }
    PageLoop loop{input, raster.get(), h, session};
    return PrintJob(loop);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return Run(argc, argv);
}
