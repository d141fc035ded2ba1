// Every document the application accepts, printed from its spool file: PDF, PostScript, JPEG
// and PNG through the renderer (a child process, placed as the CUPS chain places pages), PWG and
// Apple raster read page by page and placed as the CUPS filter places them.
#include "documents.h"

#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appcore.h"
#include "jobs.h"
#include "pin.h"
#include "rasterformat.h"
#include "render.h"
#include "supplies.h"

namespace vlapp {
namespace {

using vldriver::JobSession;
using vldriver::MaybeError;

struct OptionsDeleter {
    void operator()(pappl_pr_options_t* o) const { papplJobDeletePrintOptions(o); }
};
using OptionsPtr = std::unique_ptr<pappl_pr_options_t, OptionsDeleter>;

bool Cancelled(pappl_job_t* job) {
    return papplJobIsCanceled(job) && papplJobGetState(job) != IPP_JSTATE_ABORTED;
}

// Passes a cancel on to the renderer and the print filter while the job's thread waits for them
// (for a page that takes long to draw, or for a slow printer to take a page): the framework
// only marks the job.
class CancelWatch {
  public:
    explicit CancelWatch(pappl_job_t* job) : job_(job), thread_(&CancelWatch::Run, this) {}
    ~CancelWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // What a cancel ends from now on (at once once the job was cancelled); null before it is
    // gone.
    void WatchRenderer(vldriver::DocumentRenderer* renderer) {
        std::lock_guard lock(mutex_);
        renderer_ = renderer;
        if (cancelled_ && renderer_ != nullptr) {
            renderer_->Cancel();
        }
    }
    void WatchSession(JobSession* session) {
        std::lock_guard lock(mutex_);
        session_ = session;
        if (cancelled_ && session_ != nullptr) {
            session_->Cancel();
        }
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
            lock.unlock();
            const bool cancelled = Cancelled(job_);
            lock.lock();
            if (cancelled) {
                cancelled_ = true;
                if (renderer_ != nullptr) {
                    renderer_->Cancel();
                }
                if (session_ != nullptr) {
                    session_->Cancel();
                }
                return;
            }
        }
    }

    pappl_job_t* job_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool cancelled_ = false;
    vldriver::DocumentRenderer* renderer_ = nullptr;
    JobSession* session_ = nullptr;
    std::thread thread_;
};

// One document job: its options, ticket, session and the device it prints to.
struct DocumentJob {
    pappl_job_t* job;
    pappl_device_t* device;
    const Capabilities& caps;
    OptionsPtr options;
    vldriver::JobTicket ticket;
    std::unique_ptr<JobSession> session;
    int pages = 0;  // pages given to the print filter, each counted as one impression so far
    std::vector<std::string> warnings;  // what could not be printed as sent, for the message
    CancelWatch* watch = nullptr;
};

void Log(pappl_job_t* job, std::string_view line) {
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%.*s", static_cast<int>(line.size()), line.data());
}

// The paper the job asks for (its media, else the printer's default).
const vldriver::Paper* JobPaper(const DocumentJob& d) {
    const auto it = d.ticket.marked.find("PageSize");
    const vldriver::Paper* paper =
        it != d.ticket.marked.end() ? vldriver::FindPaper(d.caps.model, it->second) : nullptr;
    if (paper == nullptr) {
        const vldriver::MediaSize* media = d.caps.FindMedia(d.caps.defaultMedia);
        paper = media != nullptr ? vldriver::FindPaper(d.caps.model, media->paper) : nullptr;
    }
    return paper;
}

// Whether the job names its media: then the raster is printed on that paper, placed as the
// CUPS filter places pages of another size, rather than on the paper of its own size.
bool NamesMedia(pappl_job_t* job) {
    if (papplJobGetAttribute(job, "media") != nullptr) {
        return true;
    }
    ipp_attribute_t* col = papplJobGetAttribute(job, "media-col");
    ipp_t* members = col != nullptr ? ippGetCollection(col, 0) : nullptr;
    return members != nullptr &&
           (ippFindAttribute(members, "media-size", IPP_TAG_ZERO) != nullptr ||
            ippFindAttribute(members, "media-size-name", IPP_TAG_ZERO) != nullptr);
}

bool Collated(pappl_job_t* job) {
    ipp_attribute_t* mdh = papplJobGetAttribute(job, "multiple-document-handling");
    const char* value = mdh != nullptr ? ippGetString(mdh, 0, nullptr) : nullptr;
    return value == nullptr || std::strcmp(value, "separate-documents-uncollated-copies") != 0;
}

// The job's ticket and PIN; false after the job was failed with its message.
bool Prepare(DocumentJob& d) {
    d.ticket = TicketOf(d.job, *d.options, d.caps);
    d.ticket.collate = Collated(d.job);
    std::string pin;
    switch (JobPin(d.job, pin)) {
        case PinState::kFound:
            d.ticket.pin = pin;
            return true;
        case PinState::kLost:
            return JobFailed(d.job,
                             "The job's PIN is lost (it could not be kept across a restart); the "
                             "job was not printed. Print it again with its PIN.");
        case PinState::kNone:
            return true;
    }
    return true;
}

// Plans the job for its first page and starts the print filter, writing to the device.
MaybeError Begin(DocumentJob& d, const vldriver::PageSize& first) {
    MaybeError e = StartSession(d.job, d.device, d.caps, d.ticket, first, d.warnings, d.session);
    if (!e) {
        d.watch->WatchSession(d.session.get());
    }
    return e;
}

// The end of the job: its state message, and the framework's verdict (false aborts it).
bool End(DocumentJob& d, MaybeError failure, JobSession::Ending ending) {
    if (d.session) {
        if (Cancelled(d.job)) {
            d.session->Cancel();
        }
        // The session knows why the print filter stopped taking pages.
        if (MaybeError e = d.session->Finish(ending)) {
            failure = e;
        }
        EndSession(d.session.get());
        int impressions = 0;
        for (int copies : d.session->printedPages()) {
            impressions += copies;
        }
        papplJobSetImpressionsCompleted(d.job, std::max(0, impressions - d.pages));
    }
    papplDeviceFlush(d.device);
    if (Cancelled(d.job)) {
        papplJobSetMessage(d.job, "Canceled.");
        return true;
    }
    if (failure) {
        return JobFailed(d.job, failure->message);
    }
    std::string message =
        "Printed " + std::to_string(d.pages) + (d.pages == 1 ? " page." : " pages.");
    for (const std::string& w : d.warnings) {
        message += " " + w;
    }
    papplJobSetMessage(d.job, "%.1000s", message.c_str());
    return true;
}

// ---- rendered documents ----

vldriver::RenderOptions RenderOptionsOf(const DocumentJob& d) {
    vldriver::RenderOptions r;
    if (ipp_attribute_t* a = papplJobGetAttribute(d.job, "print-scaling")) {
        r.scaling =
            vldriver::ScalingNamed(ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "");
    }
    if (ipp_attribute_t* a = papplJobGetAttribute(d.job, "orientation-requested")) {
        r.orientation = vldriver::OrientationNamed(std::to_string(ippGetInteger(a, 0)))
                            .value_or(vldriver::Orientation::kAbsent);
    }
    const auto it = d.ticket.marked.find("ColorModel");
    r.gray = it != d.ticket.marked.end() && it->second == "Gray";
    return r;
}

// Every rendered page through the session; the error says what went wrong.
MaybeError PrintPages(DocumentJob& d, vldriver::DocumentRenderer& renderer,
                      const vldriver::Paper& paper) {
    vldriver::RasterFormat format;
    while (!Cancelled(d.job) && renderer.NextPage(format)) {
        if (!d.session) {
            if (MaybeError e =
                    Begin(d, {static_cast<double>(paper.width), static_cast<double>(paper.height),
                              format.channels == 1})) {
                return e;
            }
        }
        papplJobSetMessage(d.job, "Printing page %d.", d.pages + 1);
        d.session->BeginPage(d.pages + 1, format, paper.width, paper.height);
        vldriver::CanvasWriter& canvas = d.session->canvas();
        for (int y = 0; y < format.height;) {
            int count = format.height - y;
            uint8_t* lines = canvas.LineBuffer(count);
            if (!renderer.ReadLines(lines, count) || !canvas.WriteLines(lines, count)) {
                break;
            }
            y += count;
        }
        if (!d.session->EndPage()) {
            return vldriver::Fail("The print filter stopped reading the pages.");
        }
        ++d.pages;
        papplJobSetImpressionsCompleted(d.job, 1);
    }
    if (Cancelled(d.job)) {
        renderer.Cancel();
    }
    return renderer.Finish();
}

bool PrintRendered(DocumentJob& d, int fd, vldriver::DocFormat format) {
    const vldriver::Paper* paper = JobPaper(d);
    if (paper == nullptr) {
        return End(d, vldriver::Fail("The job's paper is not one of the printer's."), {});
    }
    pappl_job_t* job = d.job;
    vldriver::DocumentRenderer renderer([job](std::string_view line) { Log(job, line); });
    d.watch->WatchRenderer(&renderer);
    struct Unwatch {
        CancelWatch* watch;
        ~Unwatch() { watch->WatchRenderer(nullptr); }
    } unwatch{d.watch};
    if (MaybeError e = renderer.Open(fd, format, *paper, RenderOptionsOf(d))) {
        return End(d, e, {});
    }
    papplJobSetImpressions(job, renderer.pageCount() * std::max(1, d.ticket.copies));
    if (MaybeError e = renderer.Start()) {
        return End(d, e, {});
    }
    MaybeError failure = PrintPages(d, renderer, *paper);
    if (!failure && !d.session && !Cancelled(job)) {
        failure = vldriver::Fail("The document holds no pages to print.");
    }
    return End(d, failure, {});
}

// ---- raster documents ----

struct RasterCloser {
    void operator()(cups_raster_t* r) const { cupsRasterClose(r); }
};

// One raster page into the session; false when its data ends early.
bool PrintRasterPage(DocumentJob& d, cups_raster_t* raster, const cups_page_header2_t& h,
                     const vldriver::RasterFormat& f) {
    d.session->BeginPage(d.pages + 1, f, h.PageSize[0], h.PageSize[1]);
    vldriver::CanvasWriter& canvas = d.session->canvas();
    bool whole = true;
    for (int y = 0; y < f.height && whole;) {
        int count = f.height - y;
        uint8_t* lines = canvas.LineBuffer(count);
        const unsigned bytes = h.cupsBytesPerLine * static_cast<unsigned>(count);
        whole = cupsRasterReadPixels(raster, lines, bytes) == bytes;
        if (whole && !canvas.WriteLines(lines, count)) {
            break;
        }
        y += count;
    }
    return whole;
}

bool PrintRaster(DocumentJob& d, int fd) {
    std::unique_ptr<cups_raster_t, RasterCloser> raster(cupsRasterOpen(fd, CUPS_RASTER_READ));
    cups_page_header2_t h;
    JobSession::Ending ending = JobSession::Ending::kComplete;
    MaybeError failure;
    while (!failure && !Cancelled(d.job) && raster && cupsRasterReadHeader2(raster.get(), &h)) {
        vldriver::RasterFormat f;
        if (const std::optional<std::string> why = vlcups::FormatProblem(h, f)) {
            failure = vldriver::Fail("Page " + std::to_string(d.pages + 1) + ": " + *why + ".");
            break;
        }
        if (!d.session) {
            const vldriver::Paper* asked = NamesMedia(d.job) ? JobPaper(d) : nullptr;
            failure =
                Begin(d, {asked != nullptr ? asked->width : static_cast<double>(h.PageSize[0]),
                          asked != nullptr ? asked->height : static_cast<double>(h.PageSize[1]),
                          f.channels == 1});
            if (failure) {
                break;
            }
        }
        papplJobSetMessage(d.job, "Printing page %d.", d.pages + 1);
        const bool whole = PrintRasterPage(d, raster.get(), h, f);
        if (!d.session->EndPage()) {
            failure = vldriver::Fail("The print filter stopped reading the pages.");
        }
        ++d.pages;
        papplJobSetImpressionsCompleted(d.job, 1);
        if (!whole) {
            ending = JobSession::Ending::kInputEnded;
            break;
        }
    }
    if (!failure && !d.session && !Cancelled(d.job)) {
        failure = vldriver::Fail(
            "The raster document holds no page that can be read (its first page header is "
            "missing or damaged).");
    }
    return End(d, failure, ending);
}

bool PrintDocumentFile(pappl_job_t* job, pappl_device_t* device) {
    // A job cancelled just as it starts may have lost its file already.
    const char* filename = papplJobGetFilename(job);
    if (filename == nullptr || Cancelled(job)) {
        return Cancelled(job) || JobFailed(job, "The job's document is gone. Print the job again.");
    }
    vlio::Fd fd(open(filename, O_RDONLY | O_CLOEXEC));
    char head[1024] = {};
    const ssize_t n = fd.valid() ? pread(fd.get(), head, sizeof head, 0) : -1;
    if (n < 0) {
        return JobFailed(job, "The job's document cannot be read. Print the job again.");
    }
    // Told by its content, not by the format the client named.
    const vldriver::DocFormat format =
        vldriver::SniffFormat(std::string_view(head, static_cast<size_t>(n)));
    pappl_printer_t* printer = papplJobGetPrinter(job);
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    DocumentJob d{job,
                  device,
                  CapabilitiesOf(printer),
                  OptionsPtr(papplJobCreatePrintOptions(job, INT32_MAX, data.ppm_color > 0)),
                  {},
                  nullptr,
                  0,
                  {}};
    // Ends before the session does.
    CancelWatch watch(job);
    d.watch = &watch;
    if (!Prepare(d)) {
        return false;
    }
    if (vldriver::DocumentRenderer::Renders(format)) {
        return PrintRendered(d, fd.get(), format);
    }
    if (format == vldriver::DocFormat::kPwgRaster || format == vldriver::DocFormat::kAppleRaster) {
        return PrintRaster(d, fd.get());
    }
    return JobFailed(job,
                     "The document is not one this printer prints (it is not PDF, "
                     "PostScript, JPEG, PNG, PWG or Apple raster).");
}

}  // namespace

bool PrintDocument(pappl_job_t* job, pappl_device_t* device, void*) {
    // The job's device is open: its printer is not offline, whatever the job does now.
    JobReachedFilter(job, true);
    const SupplyReader supplies(papplJobGetPrinter(job), device);
    const bool ok = PrintDocumentFile(job, device);
    JobReachedFilter(job, false);
    return ok;
}

void AddDocumentFilters(pappl_system_t* system, const char* driverFormat) {
    for (const char* format : {"application/pdf", "application/postscript", "image/jpeg",
                               "image/png", kSpooledPwg, kSpooledUrf}) {
        papplSystemAddMIMEFilter(system, format, driverFormat, PrintDocument, nullptr);
    }
}

}  // namespace vlapp
