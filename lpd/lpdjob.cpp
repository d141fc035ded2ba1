/*
 * Prints one job handed to an LPD input filter. PrintJob opens the document from the input
 * descriptor, copying a pipe into a temporary file so that it can be read again, and tells its
 * format from the first bytes. Formats DocumentRenderer renders go through PrintRendered; PPM and
 * PGM streams go through PrintPnm; anything else is discarded. Both printing paths plan a
 * JobSession from the ticket and a first page size, start the session before its first page, feed
 * each page's lines into the session's canvas, then end the job through EndJob. Each failure
 * prints an "ERROR:" line to stderr and maps to a Status: kRetry when the cause lies outside the
 * document, kDiscard when it is the document's.
 */
#include "lpdjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checkedio.h"
#include "docformat.h"
#include "filterrun.h"
#include "output.h"
#include "placement.h"
#include "pnmstream.h"
#include "render.h"
#include "session.h"

namespace vllpd {
namespace {

using vldriver::DocFormat;
using vldriver::JobSession;
using vldriver::MaybeError;
using vldriver::PageSize;
using vldriver::Paper;
using vldriver::RasterFormat;

// A cancelled job is not printed (whole) and must not be tried again.
constexpr Status kCancelled = kDiscard;

// %.* takes the length from the view, so the text need not end in a NUL.
void Say(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

Status Error(const std::string& message, Status status) {
    Say("ERROR: " + message);
    return status;
}

Status CancelledJob() {
    Say("INFO: The job was cancelled.");
    return kCancelled;
}

// The document: the spooler's data file itself, or a copy of a pipe in the temporary directory.
struct Document {
    // -1 until OpenDocument sets it, either to the input descriptor or to the descriptor of copy.
    int fd = -1;
    vlio::TempFile copy;
    DocFormat format = DocFormat::kUnknown;
};

// Copies the input until end of file. kPrinted here only means success.
Status CopyPipe(int in, Document& doc) {
    std::string error;
    if (!doc.copy.Create("vllpddoc", false, error)) {
        return Error("Cannot keep the job's document in a temporary file " + error +
                         ". Check that " + vlio::TempDir() + " is writable.",
                     kRetry);
    }
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n == 0) {
            break;
        }
        // An interrupted read is retried unless the job was cancelled. Cancellation is checked
        // after every read that returns data or fails, so a cancel stops a long copy.
        if (n < 0 && errno == EINTR && !vldriver::Cancelled()) {
            continue;
        }
        if (vldriver::Cancelled()) {
            return CancelledJob();
        }
        if (n < 0) {
            return Error(
                std::string("Cannot read the job's document: ") + std::strerror(errno) + ".",
                kRetry);
        }
        if (!vlio::WriteFull(doc.copy.fd(), buf.data(), static_cast<size_t>(n))) {
            return Error(std::string("Cannot keep the job's document in ") + vlio::TempDir() +
                             ": " + std::strerror(errno) + ". Free space there.",
                         kRetry);
        }
    }
    // The document descriptor is set only once the whole pipe is copied.
    doc.fd = doc.copy.fd();
    return kPrinted;
}

// Opens the document and tells its format by its first bytes.
Status OpenDocument(int in, Document& doc) {
    struct stat st {};
    if (fstat(in, &st) != 0) {
        return Error("The job has no document on standard input.", kRetry);
    }
    // A regular file is read in place. Anything else is copied, since the format sniffing and
    // PrintPnm both read from offset 0.
    if (S_ISREG(st.st_mode)) {
        doc.fd = in;
    } else if (const Status s = CopyPipe(in, doc); s != kPrinted) {
        return s;
    }
    char head[1024];
    // pread leaves the file offset where it is. Up to 1024 bytes are read, and fewer are enough
    // for sniffing.
    const ssize_t n = pread(doc.fd, head, sizeof head, 0);
    if (n < 0) {
        return Error(std::string("Cannot read the job's document: ") + std::strerror(errno) + ".",
                     kRetry);
    }
    // An empty document is discarded, since trying again would give the same result.
    if (n == 0) {
        return Error("The job's document is empty; there is nothing to print.", kDiscard);
    }
    doc.format = vldriver::SniffFormat(std::string_view(head, static_cast<size_t>(n)));
    return kPrinted;
}

// The job being printed: its session, started at the first page, and where its output goes.
struct Run {
    // Holds references to caps and job, so both must outlive the Run. The session is built for the
    // model.
    Run(const vldriver::Capabilities& c, const LpdJob& j) : caps(c), job(j), session(c.model) {}

    const vldriver::Capabilities& caps;
    const LpdJob& job;
    PrinterOutput output;
    JobSession session;
    bool started = false;
    bool stopped = false;  // the session took no more pages
    int pages = 0;
};

// The paper named by the ticket's marked PageSize. Null when none is marked or the model has no
// paper of that name.
const Paper* JobPaper(const Run& run) {
    const auto it = run.job.ticket.marked.find("PageSize");
    return it != run.job.ticket.marked.end() ? vldriver::FindPaper(run.caps.model, it->second)
                                             : nullptr;
}

// A planning failure discards the job, since the ticket cannot be printed as asked. Option
// warnings are printed only after a plan succeeds.
Status Plan(Run& run, const PageSize& first) {
    if (MaybeError e = run.session.Plan(run.job.ticket, first)) {
        return Error(e->message, kDiscard);
    }
    run.session.WarnAboutOptions();
    return kPrinted;
}

// The session writes its output through PrinterOutput. started is set only on success, and a
// failure to start is retried.
Status Start(Run& run) {
    if (MaybeError e = run.session.Start(
            [&run](const void* data, size_t size) { return run.output.Write(data, size); })) {
        return Error(e->message, kRetry);
    }
    run.started = true;
    return kPrinted;
}

// Ends the printer job; documentError is what went wrong with the document, if anything.
Status EndJob(Run& run, const MaybeError& documentError, JobSession::Ending ending) {
    // Finish is called first, so the printer job is ended even when the document failed.
    // Cancellation outranks any error. A session failure after the input was cut short, while the
    // output is still open, is blamed on the document and discarded; any other failure is retried.
    const MaybeError failure = run.session.Finish(ending);
    if (run.session.cancelled() || vldriver::Cancelled()) {
        return CancelledJob();
    }
    if (failure) {
        const bool document = ending == JobSession::Ending::kInputEnded && !run.output.closed();
        return Error(failure->message, document ? kDiscard : kRetry);
    }
    if (documentError) {
        return Error(documentError->message, kDiscard);
    }
    return kPrinted;
}

// ---- rendered documents ----

// What the renderer needs before it starts: a failure here is not the document's.
Status Preflight(DocFormat format) {
    // Checks that Ghostscript can be run, and the image converter only for PNG and JPEG. It also
    // makes a probe temporary file to check that the temporary directory can be written. All three
    // faults are retried, as none lies in the document.
    const std::string gs = vldriver::GhostscriptPath();
    if (access(gs.c_str(), X_OK) != 0) {
        return Error("The renderer " + gs + " cannot be run (" + std::strerror(errno) +
                         "). Install Ghostscript (the ghostscript package).",
                     kRetry);
    }
    const std::string converter = vldriver::ImageConverterPath();
    if ((format == DocFormat::kPng || format == DocFormat::kJpeg) &&
        access(converter.c_str(), X_OK) != 0) {
        return Error("The image converter " + converter + " cannot be run (" +
                         std::strerror(errno) + "). Install the driver again.",
                     kRetry);
    }
    vlio::TempFile probe;
    std::string error;
    if (!probe.Create("vllpdtmp", false, error)) {
        return Error("Cannot make a temporary file " + error + ". Check that " + vlio::TempDir() +
                         " is writable.",
                     kRetry);
    }
    return kPrinted;
}

// Every rendered page into the session, which starts at the first one.
Status FeedRendered(Run& run, vldriver::DocumentRenderer& renderer, const Paper& paper) {
    // The session starts only at the first rendered page, so a document that yields no page sends
    // nothing to the printer. A failure to start cancels the renderer.
    RasterFormat format;
    while (!vldriver::Cancelled() && renderer.NextPage(format)) {
        if (!run.started) {
            if (const Status s = Start(run); s != kPrinted) {
                renderer.Cancel();
                return s;
            }
        }
        run.session.BeginPage(run.pages + 1, format, paper.width, paper.height);
        vldriver::CanvasWriter& canvas = run.session.canvas();
        // count starts as all remaining lines, and y advances by count after each write. A failed
        // read or write ends the page's lines early, and EndPage decides what follows.
        for (int y = 0; y < format.height;) {
            int count = format.height - y;
            uint8_t* lines = canvas.LineBuffer(count);
            if (!renderer.ReadLines(lines, count) || !canvas.WriteLines(lines, count)) {
                break;
            }
            y += count;
        }
        // A page is counted even when its lines were cut short.
        ++run.pages;
        // When EndPage reports that the session takes no more pages, rendering stops.
        if (!run.session.EndPage()) {
            run.stopped = true;
            break;
        }
    }
    // Stopping early cancels the renderer. The result is kPrinted either way; errors come from
    // renderer.Finish and EndJob.
    if (vldriver::Cancelled() || run.stopped) {
        renderer.Cancel();
    }
    return kPrinted;
}

Status PrintRendered(Run& run, const Document& doc) {
    const Paper* paper = JobPaper(run);
    if (paper == nullptr) {
        return Error("The job's paper is not one of " + run.caps.model.name + "'s.", kDiscard);
    }
    // Sized from the job's paper in points. gray comes from the render options.
    const PageSize size{double(paper->width), double(paper->height), run.job.render.gray};
    if (const Status s = Plan(run, size); s != kPrinted) {
        return s;
    }
    if (const Status s = Preflight(doc.format); s != kPrinted) {
        return s;
    }
    vldriver::DocumentRenderer renderer(Say);
    // The watch cancels the renderer when the job is cancelled, for as long as this function runs.
    CancelWatch watch([&renderer] { renderer.Cancel(); });
    if (MaybeError e = renderer.Open(doc.fd, doc.format, *paper, run.job.render)) {
        // A failure to open during a cancel counts as a cancel, not as a fault of the document.
        return vldriver::Cancelled() ? CancelledJob() : Error(e->message, kDiscard);
    }
    if (MaybeError e = renderer.Start()) {
        return Error(e->message, kRetry);
    }
    if (const Status s = FeedRendered(run, renderer, *paper); s != kPrinted) {
        return s;
    }
    const MaybeError renderError = renderer.Finish();
    // With no page started, the job is cancelled, or the renderer's error is reported, or the
    // document had no pages. The last two discard the job.
    if (!run.started) {
        if (vldriver::Cancelled()) {
            return CancelledJob();
        }
        return Error(renderError ? renderError->message : "The document holds no pages to print.",
                     kDiscard);
    }
    return EndJob(run, renderError, JobSession::Ending::kComplete);
}

// ---- PPM pages ----

// The size a page raster stands for: the paper whose canvas or printable area it fills (the
// preferred paper first), else its pixels at the model's resolution.
PageSize RasterSize(const vldriver::Model& model, const Paper* preferred, const RasterFormat& f) {
    // A raster fills a paper when both sides are within 2 pixels of the paper's full pixel size,
    // or of its printable area. Example: 1000 against 1002 matches. The preferred paper is tried
    // first, then the model's papers in order, and the first match wins.
    const auto fills = [&f](const Paper& p) {
        const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
        return (near(f.width, p.pixelWidth) && near(f.height, p.pixelHeight)) ||
               (near(f.width, vldriver::AreaWidth(p)) && near(f.height, vldriver::AreaHeight(p)));
    };
    const Paper* paper = preferred != nullptr && fills(*preferred) ? preferred : nullptr;
    for (size_t i = 0; paper == nullptr && i < model.papers.size(); ++i) {
        paper = fills(model.papers[i]) ? &model.papers[i] : nullptr;
    }
    const bool gray = f.channels == 1;
    if (paper != nullptr) {
        return {double(paper->width), double(paper->height), gray};
    }
    // With no paper matched, the size comes from the pixels: kResolution pixels make 72 points.
    constexpr double kPointsPerPixel = 72.0 / vldriver::kResolution;
    return {f.width * kPointsPerPixel, f.height * kPointsPerPixel, gray};
}

RasterFormat FormatOf(const vldriver::PnmStream& pnm) {
    return RasterFormat{pnm.width(), pnm.height(), pnm.channels(), false, 1};
}

// One page's lines into the canvas; false when the input ends within the page. The lines are
// read one at a time into the canvas's buffer, so that those before a cut keep their pixels.
bool FeedPnmPage(Run& run, vldriver::PnmStream& pnm, const RasterFormat& format) {
    // Lines are read one at a time and counted in got. When the input ends mid-page, the lines
    // read so far are written before returning false.
    vldriver::CanvasWriter& canvas = run.session.canvas();
    const size_t lineBytes = static_cast<size_t>(format.width) * format.channels;
    for (int y = 0; y < format.height;) {
        int count = format.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        int got = 0;
        while (got < count && pnm.ReadLines(lines + lineBytes * got, 1)) {
            ++got;
        }
        // A failed write returns true, because EndPage reports that failure itself.
        if (got > 0 && !canvas.WriteLines(lines, got)) {
            return true;  // EndPage tells
        }
        if (got < count) {
            return false;
        }
        y += count;
    }
    return true;
}

// The first page's header was already read by PrintPnm. Each pass sizes the page, preferring the
// planned paper, feeds it, and stops on a refused page, a cut input, a cancel, a bad next header,
// or the end of the stream.
Status FeedPnm(Run& run, vldriver::PnmStream& pnm, RasterFormat format) {
    JobSession::Ending ending = JobSession::Ending::kComplete;
    MaybeError bad;
    for (;;) {
        const PageSize size = RasterSize(run.caps.model, run.session.plan().paper, format);
        // Numbered before BeginPage, so the first page is page 1.
        run.session.BeginPage(++run.pages, format, size.widthPt, size.heightPt);
        const bool whole = FeedPnmPage(run, pnm, format);
        if (!run.session.EndPage()) {
            run.stopped = true;
            break;
        }
        if (!whole) {
            ending = JobSession::Ending::kInputEnded;
            break;
        }
        if (vldriver::Cancelled()) {
            break;
        }
        const vldriver::PnmStream::Next next = pnm.NextPage();
        // The pages already sent still print. The recorded error makes EndJob discard the job
        // afterwards.
        if (next == vldriver::PnmStream::Next::kBad) {
            bad = vldriver::Fail("Page " + std::to_string(run.pages + 1) +
                                 " of the PPM document has no valid header (8-bit P6 or P5); it "
                                 "and the pages after it are lost.");
        }
        if (next != vldriver::PnmStream::Next::kPage) {
            break;
        }
        // Each page may have its own size and number of channels.
        format = FormatOf(pnm);
    }
    return EndJob(run, bad, ending);
}

Status PrintPnm(Run& run, const Document& doc) {
    // A copied pipe leaves its file offset at the end of the copy, so the stream must start over
    // from offset 0.
    if (lseek(doc.fd, 0, SEEK_SET) != 0) {
        return Error(std::string("Cannot read the job's document: ") + std::strerror(errno) + ".",
                     kRetry);
    }
    vldriver::PnmStream pnm(doc.fd);
    // A bad first header discards the job before anything is planned or started.
    if (pnm.NextPage() != vldriver::PnmStream::Next::kPage) {
        return Error(
            "The PPM document's first page has no valid header (8-bit P6 or P5 of a sane "
            "size); the job was not printed.",
            kDiscard);
    }
    const RasterFormat format = FormatOf(pnm);
    // The first page is already known, so the session is planned from its size and started before
    // feeding, unlike the rendered path.
    if (const Status s = Plan(run, RasterSize(run.caps.model, JobPaper(run), format));
        s != kPrinted) {
        return s;
    }
    if (const Status s = Start(run); s != kPrinted) {
        return s;
    }
    return FeedPnm(run, pnm, format);
}

}  // namespace

Status PrintJob(const vldriver::Capabilities& caps, const LpdJob& job, int in) {
    Document doc;
    if (const Status s = OpenDocument(in, doc); s != kPrinted) {
        return s;
    }
    Run run(caps, job);
    // Rendered formats are tried before PPM, so a format both paths accept would go to the
    // renderer.
    if (vldriver::DocumentRenderer::Renders(doc.format)) {
        return PrintRendered(run, doc);
    }
    if (doc.format == DocFormat::kPnm) {
        return PrintPnm(run, doc);
    }
    // Unknown content and known formats this filter does not print get different messages. Both
    // discard the job.
    const std::string kind =
        doc.format == DocFormat::kUnknown
            ? "of a kind this printer does not print"
            : std::string(vldriver::FormatName(doc.format)) + ", which this filter does not print";
    return Error("The job's document is " + kind +
                     "; the job was discarded. Send PDF, PostScript, PNG, JPEG or PPM.",
                 kDiscard);
}

}  // namespace vllpd
