/*
 * Runs one print job through the print filter: Plan turns the ticket and first page into a paper,
 * a copy plan and a job setup; Start writes the setup as rc text to an unnamed temporary file,
 * starts the filter on it, and sets up the copy sink and canvas. Pages then go BeginPage, canvas
 * lines, EndPage, and Finish closes the filter's input, joins the threads and turns the outcome
 * into one user-facing error. When an output is given, a pump thread copies the filter's standard
 * output into it, and an optional watchdog thread cancels the job when a write stalls. The
 * destructor cancels and ends a session that was started but never finished.
 */
#include "session.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "advice.h"
#include "checkedio.h"
#include "pjltext.h"

namespace vldriver {
namespace {

// The descriptor the print filter reads its rc file from.
constexpr int kRcFd = 3;

// An absent keyword gives an empty string, so callers treat "not marked" and "marked empty" alike.
std::string Marked(const JobTicket& ticket, const char* keyword) {
    const auto it = ticket.marked.find(keyword);
    return it != ticket.marked.end() ? it->second : std::string();
}

// A missing PIN, or one IsHoldPin accepts, passes; any other PIN fails the job before anything is
// started, naming the user's name for it when there is one.
MaybeError CheckPin(const JobTicket& ticket) {
    if (!ticket.pin || IsHoldPin(*ticket.pin)) {
        return {};
    }
    const std::string name = ticket.pinName.empty() ? "" : " (" + ticket.pinName + ")";
    return Fail("The job's PIN" + name +
                " must be exactly 4 digits; the job was not printed. Print it again with a "
                "4-digit PIN.");
}

}  // namespace

// Any getsockopt failure, such as fd not being a socket, also yields 0, so the watchdog then sees
// no progress from this source.
uint64_t TcpBytesTaken(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // Older systems fill less of the structure; the count is then left at 0.
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                   size >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked
               ? info.tcpi_bytes_acked
               : 0;
}

std::string PrintFilterPath() {
    // An empty VELLMAR_FILTER counts as unset.
    if (const char* env = std::getenv("VELLMAR_FILTER"); env != nullptr && *env != '\0') {
        return env;
    }
    char self[4096];
    // readlink does not terminate the string, so only its returned length is used.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string sibling(self, static_cast<size_t>(n));
        // Keeps the directory with its trailing slash, so "/opt/bin/front" becomes "/opt/bin/" and
        // then "/opt/bin/rastertovellmar".
        sibling.resize(sibling.rfind('/') + 1);
        sibling += "rastertovellmar";
        // The sibling is used only when it exists and is executable; otherwise the compiled-in
        // path is returned.
        if (access(sibling.c_str(), X_OK) == 0) {
            return sibling;
        }
    }
    return VL_FILTER_PATH;
}

JobSession::JobSession(const Model& model, Report report)
    : model_(model), report_(std::move(report)) {}

JobSession::~JobSession() {
    // Only a session that Start completed has a filter and threads to stop; Cancel comes first so
    // the filter ends its printer job rather than finishing the pages.
    if (started_) {
        Cancel();
        End();
    }
}

void JobSession::Say(const std::string& line) const {
    if (report_) {
        report_(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

MaybeError JobSession::Plan(const JobTicket& ticket, const PageSize& first) {
    if (MaybeError e = CheckPin(ticket)) {
        return e;
    }
    const std::string wanted = Marked(ticket, "PageSize");
    // The first page's size picks the paper, with the marked PageSize as a hint; only when no
    // paper matches that size is the PageSize choice looked up by name.
    plan_.paper = PaperForSize(model_, first.widthPt, first.heightPt, wanted);
    if (plan_.paper == nullptr) {
        plan_.paper = FindPaper(model_, wanted);
    }
    if (plan_.paper == nullptr) {
        return Fail("The page size " + std::to_string(std::lround(first.widthPt)) + "x" +
                    std::to_string(std::lround(first.heightPt)) + " points matches no paper of " +
                    model_.name + ". Choose one of the printer's media sizes.");
    }
    // Zero or negative copies print once; above kMaxCopies the count is capped with a warning.
    int copies = std::max(ticket.copies, 1);
    if (copies > kMaxCopies) {
        Say("WARNING: " + std::to_string(copies) +
            " copies are more than a job can carry; printing " + std::to_string(kMaxCopies) +
            " copies.");
        copies = kMaxCopies;
    }
    const std::string duplex = Marked(ticket, "Duplex");
    // Any Duplex choice other than None counts as two-sided; an unmarked Duplex counts as
    // one-sided.
    plan_.copies = PlanCopies(copies, ticket.collate, !duplex.empty() && duplex != "None");

    JobRequest request;
    request.marked = ticket.marked;
    request.user = PjlText(ticket.user);
    request.title = PjlText(ticket.title);
    // No PIN gives an empty password.
    request.password = ticket.pin.value_or("");
    request.paper = plan_.paper->name;
    request.grayRaster = first.gray;
    request.copies = plan_.copies.filterCopies;
    request.onlineCpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    // grayJob comes from the mapped setup, not from the first page, so a gray first page alone
    // does not make the job gray.
    plan_.setup = MapJob(request);
    plan_.grayJob = PrintsInGray(plan_.setup);
    warnings_ = ticket.warnings;
    return {};
}

void JobSession::WarnAboutOptions() {
    for (const std::string& warning : warnings_) {
        Say("WARNING: " + warning);
    }
    for (const std::string& ignored : plan_.setup.ignored) {
        Say("WARNING: " + ignored + " has no meaning for " + model_.name +
            "; printing with its default.");
    }
}

MaybeError JobSession::Start(Output output, OutputStall stall) {
    stall_ = std::move(stall);
    std::string error;
    // Unnamed from the start: the print filter reads it through a descriptor it inherits, so
    // nothing is left behind however the job ends.
    if (!rc_.Create("vljobrc", false, error)) {
        return Fail("Cannot create the job's settings file " + error + ". Check that " +
                    SpoolDir() + " is writable.");
    }
    const std::string text = RcFileText(model_.name, plan_.setup);
    if (!vlio::WriteFull(rc_.fd(), text.data(), text.size())) {
        return Fail("Cannot write the job's settings file in " + SpoolDir() + ": " +
                    std::strerror(errno) + ". Check the free space there.");
    }
    // Kept so that a filter failure can name the program that failed.
    filterPath_ = PrintFilterPath();
    // The rc path names descriptor kRcFd, which Inherit maps the rc file onto before the filter
    // starts.
    const std::vector<std::string> args{"rastertovellmar",
                                        "-pi",
                                        model_.dir + "/paperinfo",
                                        "-rc",
                                        "/dev/fd/" + std::to_string(kRcFd),
                                        "-j",
                                        std::to_string(plan_.setup.threads)};
    // The sink is set up before the filter starts, so a failing Begin stops the job before any
    // process exists.
    sink_ = std::make_unique<CopySink>(filter_, plan_.copies, plan_.paper->pixelWidth,
                                       plan_.paper->pixelHeight);
    if (!sink_->Begin(error)) {
        return Fail("Cannot start printing: " + error + ".");
    }
    vlio::Fd outRead;
    vlio::Fd outWrite;
    if (output) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of other children; RedirectOutput gives the filter its
        // write end.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return Fail(std::string("Cannot start printing: cannot create a pipe: ") +
                        std::strerror(errno) + ".");
        }
        outRead.Reset(fds[0]);
        outWrite.Reset(fds[1]);
        // Room for the end of a cancelled job: the print filter then writes the pages it has
        // compressed and its trailer at once, and gives a blocked output only a moment, while a
        // slow printer takes longer for them. The system's limit may refuse it.
        (void)fcntl(outWrite.get(), F_SETPIPE_SZ, 1 << 20);
        output_ = std::move(output);
        filter_.RedirectOutput(outWrite.get(),
                               [this](std::string_view line) { Say(std::string(line)); });
    } else if (report_) {
        filter_.RedirectOutput(-1, [this](std::string_view line) { Say(std::string(line)); });
    }
    filter_.Inherit(rc_.fd(), kRcFd);
    if (!filter_.Start(filterPath_, args, plan_.setup.env, error)) {
        return Fail("Cannot start printing: " + error + ".");
    }
    // The watchdog needs both the pump's writes to time and an unblock to end them, so it runs
    // only with an output and unblock.
    if (output_) {
        pump_ = std::thread(&JobSession::Pump, this, std::move(outRead));
        if (stall_.unblock) {
            watchdog_ = std::thread(&JobSession::Watch, this);
        }
    }
    canvas_ = std::make_unique<CanvasWriter>(*sink_, plan_.grayJob);
    // started_ is set only after every step succeeded, so an early failure leaves the destructor
    // with nothing to do.
    started_ = true;
    return {};
}

// Passes the print filter's standard output on until it closes. After the output failed, the
// rest is read and dropped so that the print filter can end.
void JobSession::Pump(vlio::Fd out) {
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
        const ssize_t n = read(out.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // writingSince_ is now while output_ runs and 0 otherwise, which lets the watchdog time
        // only the write currently blocked.
        writingSince_ = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        // After a failure the data is still read but dropped, and the filter is cancelled just
        // once, so it can write to the end and exit.
        if (!outputFailed_ && !output_(buf.data(), static_cast<size_t>(n))) {
            outputFailed_ = true;
            filter_.Cancel();
        }
        writingSince_ = 0;
    }
    // Ends the watchdog's loop.
    pumped_ = true;
}

// Ends a write that waits too long: the printer has stopped taking data.
void JobSession::Watch() {
    uint64_t taken = 0;
    int64_t takenAt = 0;  // when the printer last took data, as far as the output tells
    while (!pumped_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int64_t since = writingSince_;
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        // A stall counts from the later of the write's start and the last growth in taken bytes: a
        // write begun at 100 s with bytes last growing at 380 s fails at 680 s under a 300 s
        // limit, not at 400 s.
        if (stall_.taken) {
            if (const uint64_t t = stall_.taken(); t != taken) {
                taken = t;
                takenAt = now;
            }
        }
        // Once cancelled, the filter's trailer gets only the grace period.
        const int limit = cancelled() ? stall_.graceSeconds : stall_.limitSeconds;
        // stalled_ keeps this from firing twice; outputFailed_ makes the pump drop the rest.
        if (since != 0 && now - std::max(since, takenAt) >= limit && !stalled_) {
            stalled_ = true;
            outputFailed_ = true;
            filter_.Cancel();
            // Ends the blocked write so that the pump can return and the filter can end.
            stall_.unblock();
        }
    }
}

void JobSession::BeginPage(int page, const RasterFormat& format, double widthPt, double heightPt) {
    // Placement uses the raster's size in pixels times its scale.
    Begin(page, format, widthPt, heightPt,
          PlaceOnCanvas(format.width * format.scale, format.height * format.scale, *plan_.paper));
}

void JobSession::BeginPage(int page, const RasterFormat& format, double widthPt, double heightPt,
                           const std::array<double, 4>& imagingBox) {
    Begin(page, format, widthPt, heightPt,
          PlaceOnCanvas(format.width * format.scale, format.height * format.scale, *plan_.paper,
                        imagingBox, heightPt));
}

void JobSession::Begin(int page, const RasterFormat& format, double widthPt, double heightPt,
                       const Placement& placement) {
    const Paper& paper = *plan_.paper;
    // A 2-point tolerance absorbs rounding: a 595x842 page on 595.28x841.89 paper gets no warning,
    // a 612x792 page on it does; widthPt 0 skips the check.
    if (widthPt > 0 &&
        (std::abs(widthPt - paper.width) > 2 || std::abs(heightPt - paper.height) > 2)) {
        Say("WARNING: Page " + std::to_string(page) + " is " +
            std::to_string(std::lround(widthPt)) + "x" + std::to_string(std::lround(heightPt)) +
            " points; it is printed on the job's " + paper.name +
            " paper from its top-left corner, and what does not fit is cut off.");
    }
    canvas_->BeginPage(placement, format);
}

bool JobSession::EndPage() {
    // passed_ sticks at false, and the short-circuit then stops calling the canvas and sink for
    // later pages.
    passed_ = passed_ && canvas_->EndPage() && sink_->PageDone();
    return passed_;
}

// Ends the print filter: its input closes, its last bytes are passed on, then its status. The
// pump ends before the wait, so it never signals a process already reaped.
int JobSession::End() {
    filter_.CloseInput();
    if (pump_.joinable()) {
        pump_.join();
    }
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    // Cleared before the wait so the destructor never ends the filter twice.
    started_ = false;
    return filter_.Wait();
}

MaybeError JobSession::Finish(Ending ending) {
    if (!started_) {
        return Fail("The job holds no pages to print.");
    }
    // A page cut short is completed with white, and what the copies spool holds still prints.
    if (passed_ && !cancelled()) {
        // A cancelled job or a failed page skips the remaining copies.
        passed_ = sink_->Finish();
    }
    const int status = End();
    if (status == 0) {
        // The printed counts are kept only when the filter exited with status 0.
        printed_ = sink_->counted();
    }
    // A cancelled job reports no error, whatever the filter's status.
    if (cancelled()) {
        return {};
    }
    return Failure(ending, status);
}

// Causes are checked in order of precedence, so a spool or output failure is named rather than the
// filter status it led to.
MaybeError JobSession::Failure(Ending ending, int status) const {
    // A raster that ends early, or a spool or printer that takes no more, is the cause of
    // whatever the print filter says about it.
    if (ending == Ending::kInputEnded) {
        return Fail(
            "The page data of the job ended early, in the middle of a page; the page was "
            "completed with white. Print the job again.");
    }
    if (sink_->spoolError() != 0) {
        return Fail("Cannot keep the pages for the copies in the temporary directory " +
                    SpoolDir() + ": " + std::strerror(sink_->spoolError()) +
                    ". Free space there, then print the job again.");
    }
    if (stalled_) {
        return Fail("The printer took no data for " + std::to_string(stall_.limitSeconds) +
                    " seconds and was given up. Check that it is on, has paper and is not "
                    "jammed, then print the job again.");
    }
    if (outputFailed_) {
        return Fail(
            "The printer stopped taking data. Check that it is on and connected, then print "
            "the job again.");
    }
    // Filter failures are explained with the model's directory, paper, program path and the
    // filter's last error line.
    if (status != 0) {
        return Fail(FilterFailure(
            status, {model_.dir, plan_.paper->name, filterPath_, filter_.LastError()}));
    }
    if (!passed_) {
        return Fail(
            "The pages of the job could not be passed on to the print filter. Print the job "
            "again.");
    }
    return {};
}

void JobSession::Cancel() {
    // The flag is atomic, so Cancel can run on another thread while pages are still being fed.
    cancelled_ = true;
    filter_.Cancel();
}

}  // namespace vldriver
