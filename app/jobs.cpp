// One job through the framework's raster interface: the first page plans the job session and
// starts the print filter, whose printer job goes to the device.
#include "jobs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "appcore.h"
#include "pin.h"
#include "server.h"
#include "supplies.h"

namespace vlapp {
namespace {

// Made in StartJob and kept as the job's data until EndJob takes it back; StartPage, WriteLine and
// EndPage read it through StateOf. The session stays empty until the first page arrives.
struct JobState {
    const Capabilities* caps = nullptr;
    vldriver::JobTicket ticket;
    std::unique_ptr<vldriver::JobSession> session;
    std::unique_ptr<SupplyReader> supplies;  // ends before the device closes
    int pages = 0;                           // pages given to the print filter
    bool failed = false;  // the framework aborts the job; it then reads as cancelled
};

// The sessions whose print filter runs, for a stop of the server.
struct Running {
    // Guards sessions, which the job threads change through Register while CancelRunningJobs reads
    // it from the stopping thread.
    std::mutex mutex;
    std::set<vldriver::JobSession*> sessions;
};
// Holds only sessions whose print filter has started: StartSession adds each one after Start
// succeeds, and EndSession removes it after Finish.
Running g_running;

void Register(vldriver::JobSession* session, bool add) {
    std::lock_guard lock(g_running.mutex);
    if (add) {
        g_running.sessions.insert(session);
    } else {
        g_running.sessions.erase(session);
    }
}

// Cancelled by the user; the framework reports an aborted job as cancelled too.
bool UserCancelled(pappl_job_t* job) {
    return papplJobIsCanceled(job) && papplJobGetState(job) != IPP_JSTATE_ABORTED;
}

JobState* StateOf(pappl_job_t* job) {
    return static_cast<JobState*>(papplJobGetData(job));
}

// Marks the job failed so that later WriteLine and EndPage calls return false at once, and EndJob
// reports no pages. It returns JobFailed's false for the caller to pass on.
bool PageFailed(pappl_job_t* job, JobState* state, const std::string& message) {
    state->failed = true;
    return JobFailed(job, message);
}

// Plans and starts the session from the first page's size and the ticket built in StartJob. The
// result is stored in state.session only when both planning and starting succeed.
vldriver::MaybeError Begin(pappl_job_t* job, pappl_device_t* device, JobState& state,
                           const vldriver::PageSize& first) {
    std::vector<std::string> warnings;
    return StartSession(job, device, *state.caps, state.ticket, first, warnings, state.session);
}

}  // namespace

int DeviceSocket(pappl_printer_t* printer, pappl_device_t* device) {
    const char* uri = papplPrinterGetDeviceURI(printer);
    const int* fd = static_cast<const int*>(papplDeviceGetData(device));
    struct stat st {};
    const bool network = uri != nullptr && (std::strncmp(uri, "socket://", 9) == 0 ||
                                            std::strncmp(uri, "snmp://", 7) == 0 ||
                                            std::strncmp(uri, "dnssd://", 8) == 0);
    return network && fd != nullptr && fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode) ? *fd : -1;
}

namespace {

// What the system queues for a network printer: at most what a slow printer takes in a second
// or two, so that a cancel's trailer reaches it promptly (the system would otherwise queue
// megabytes for it). Far more than a printer's network needs to run at full speed.
constexpr int kPrinterSendBuffer = 64 * 1024;

// Ends a write to a network printer that takes no more: the framework's socket device waits
// for ever, so its connection is shut (the framework's write then fails).
void ShutDevice(pappl_printer_t* printer, pappl_device_t* device) {
    // Shutting both directions makes the framework's blocked write return with an error instead of
    // waiting.
    if (const int fd = DeviceSocket(printer, device); fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

// The same text serves WriteLine and EndPage when the session refuses data.
constexpr const char* kStoppedReading = "The print filter stopped reading the pages.";

}  // namespace

// Every line the print filter reports is logged at info level, and lines starting with "WARNING: "
// are also collected into warnings. If Plan or Start fails, session is left untouched and the
// error is returned.
vldriver::MaybeError StartSession(pappl_job_t* job, pappl_device_t* device,
                                  const Capabilities& caps, const vldriver::JobTicket& ticket,
                                  const vldriver::PageSize& first,
                                  std::vector<std::string>& warnings,
                                  std::unique_ptr<vldriver::JobSession>& session) {
    auto started =
        std::make_unique<vldriver::JobSession>(caps.model, [job, &warnings](std::string_view line) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%.*s", static_cast<int>(line.size()),
                        line.data());
            if (line.starts_with("WARNING: ")) {
                // substr(9) drops the 9-character prefix, so "WARNING: duplex off" is stored as
                // "duplex off".
                warnings.emplace_back(line.substr(9));
            }
        });
    if (vldriver::MaybeError e = started->Plan(ticket, first)) {
        return e;
    }
    started->WarnAboutOptions();
    pappl_printer_t* printer = papplJobGetPrinter(job);
    // A stalled output calls unblock, which shuts a network socket. Bytes taken by the printer are
    // known only for a socket device; any other device has no taken function.
    vldriver::OutputStall stall;
    stall.unblock = [printer, device] { ShutDevice(printer, device); };
    if (const int fd = DeviceSocket(printer, device); fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPrinterSendBuffer, sizeof kPrinterSendBuffer);
        stall.taken = [fd] { return vldriver::TcpBytesTaken(fd); };
    }
    stall.limitSeconds = DeviceTimeoutSeconds();
    if (vldriver::MaybeError e = started->Start(
            [device](const void* p, size_t n) {
                return papplDeviceWrite(device, p, n) == static_cast<ssize_t>(n);
            },
            std::move(stall))) {
        return e;
    }
    // Ownership passes to the caller only on success. The raw pointer is registered after the
    // move, so CancelRunningJobs reaches the caller's session.
    session = std::move(started);
    Register(session.get(), true);
    return {};
}

// Only unregisters; the caller still owns and destroys the session.
void EndSession(vldriver::JobSession* session) {
    Register(session, false);
}

// Logs the message, shows it as the job's message and always returns false, so callers can return
// it directly as the job's failure.
bool JobFailed(pappl_job_t* job, const std::string& message) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
    papplJobSetMessage(job, "%s", message.c_str());
    return false;
}

// event is a bit mask, so one call may carry both created and completed.
void OnEvent(pappl_system_t*, pappl_printer_t*, pappl_job_t* job, pappl_event_t event, void*) {
    if (job == nullptr) {
        return;
    }
    if (event & PAPPL_EVENT_JOB_CREATED) {
        OnJobCreated(job);
    }
    // A job that ends because the server stops prints again after the next start.
    if ((event & PAPPL_EVENT_JOB_COMPLETED) && !ServerStopping()) {
        OnJobEnded(job);
    }
}

// Each registered session is cancelled under the lock. The function then polls every 20 ms until
// every session has been unregistered by its EndJob, or until 5 seconds have passed.
void CancelRunningJobs() {
    {
        std::lock_guard lock(g_running.mutex);
        for (vldriver::JobSession* session : g_running.sessions) {
            session->Cancel();
        }
    }
    // The print filters end their printer jobs with the trailer, which the jobs pass on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(g_running.mutex);
            if (g_running.sessions.empty() || std::chrono::steady_clock::now() > deadline) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// JobReachedFilter(job, true) is paired with the false call at EndJob's start. When the PIN is
// lost, the function returns before any state is stored, so EndJob finds no state and returns
// false.
bool StartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    JobReachedFilter(job, true);
    auto state = std::make_unique<JobState>();
    state->caps = &CapabilitiesOf(papplJobGetPrinter(job));
    state->ticket = TicketOf(job, *options, *state->caps);
    std::string pin;
    switch (JobPin(job, pin)) {
        case PinState::kFound:
            state->ticket.pin = pin;
            break;
        case PinState::kLost:
            return JobFailed(job,
                             "The job's PIN is lost (it could not be kept across a restart); "
                             "the job was not printed. Print it again with its PIN.");
        case PinState::kNone:
            break;
    }
    state->supplies = std::make_unique<SupplyReader>(papplJobGetPrinter(job), device);
    // The job's data now owns the state; EndJob wraps it in a unique_ptr again.
    papplJobSetData(job, state.release());
    return true;
}

bool StartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device,
               unsigned page) {
    JobState* state = StateOf(job);
    const auto& h = options->header;
    // Only 8 bits per colour are accepted. For example, 24 bits per pixel gives 3 channels (RGB),
    // and then a 2480-pixel line must hold exactly 7440 bytes.
    const int channels = static_cast<int>(h.cupsBitsPerPixel / 8);
    if (h.cupsWidth == 0 || h.cupsHeight == 0 || h.cupsBitsPerColor != 8 ||
        (channels != 1 && channels != 3) ||
        h.cupsBytesPerLine != h.cupsWidth * static_cast<unsigned>(channels)) {
        return PageFailed(
            job, state,
            "Page " + std::to_string(page + 1) + " is not 8-bit gray or RGB; the job ends here.");
    }
    // The fractional cupsPageSize is preferred; PageSize is used when it is zero.
    const double widthPt = h.cupsPageSize[0] > 0 ? h.cupsPageSize[0] : h.PageSize[0];
    const double heightPt = h.cupsPageSize[1] > 0 ? h.cupsPageSize[1] : h.PageSize[1];
    papplJobSetMessage(job, "Printing page %u.", page + 1);
    // Only the first page creates the session, so its size and whether it is gray decide the plan;
    // later pages reuse it.
    if (!state->session) {
        if (vldriver::MaybeError e =
                Begin(job, device, *state, {widthPt, heightPt, channels == 1})) {
            return PageFailed(job, state, e->message);
        }
    }
    // Pages are numbered from 1 for the session, while the framework counts from 0.
    const vldriver::RasterFormat format{static_cast<int>(h.cupsWidth),
                                        static_cast<int>(h.cupsHeight), channels, false, 1};
    state->session->BeginPage(static_cast<int>(page + 1), format, widthPt, heightPt);
    return true;
}

// Stops after an earlier failure. A user's cancel tells the session to cancel, and a line the
// canvas refuses marks the job failed.
bool WriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned,
               const unsigned char* line) {
    JobState* state = StateOf(job);
    if (state->failed) {
        return false;
    }
    if (UserCancelled(job)) {
        state->session->Cancel();
        return false;
    }
    return state->session->canvas().WriteLine(line) || PageFailed(job, state, kStoppedReading);
}

bool EndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
    JobState* state = StateOf(job);
    if (state->failed) {
        return false;
    }
    // On a user's cancel, the page is not counted and the job is left to EndJob.
    if (UserCancelled(job)) {
        state->session->Cancel();
        return true;
    }
    if (!state->session->EndPage()) {
        return PageFailed(job, state, kStoppedReading);
    }
    ++state->pages;
    return true;
}

// Job data is cleared before anything else so that no later call reaches the freed state. Cancel
// runs before Finish, Finish before EndSession, and the device is flushed after both.
bool EndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    JobReachedFilter(job, false);
    std::unique_ptr<JobState> state(StateOf(job));
    papplJobSetData(job, nullptr);
    if (!state) {
        return false;
    }
    if (!state->session) {
        // No session means no page began; a failure already reported is not overwritten by the
        // empty-job message.
        return state->failed ? false : JobFailed(job, "The job holds no pages to print.");
    }
    // A failed job is not treated as cancelled, because the framework's abort also makes it read
    // as cancelled.
    const bool cancelled = !state->failed && UserCancelled(job);
    if (cancelled) {
        state->session->Cancel();
    }
    const vldriver::MaybeError failure = state->session->Finish();
    EndSession(state->session.get());
    papplDeviceFlush(device);
    if (cancelled) {
        papplJobSetMessage(job, "Canceled.");
        return true;
    }
    if (failure) {
        return JobFailed(job, failure->message);
    }
    if (state->failed) {
        return false;
    }
    // For example, 1 page gives "Printed 1 page." and 3 give "Printed 3 pages."
    papplJobSetMessage(job, "Printed %d page%s.", state->pages, state->pages == 1 ? "" : "s");
    return true;
}

// Copies the job file to the device in 64 KiB reads. The local SupplyReader lives until the
// function returns.
bool PrintRaw(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    SupplyReader supplies(papplJobGetPrinter(job), device);
    papplJobSetMessage(job, "Sending the job to the printer.");
    const int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return JobFailed(job, std::string("Cannot open the job file: ") + std::strerror(errno));
    }
    std::vector<char> buf(1 << 16);
    ssize_t n = 0;
    bool ok = true;
    // The loop stops at end of file (n == 0), on a read error (n < 0), on a cancel, or on a short
    // device write.
    while (ok && (n = read(fd, buf.data(), buf.size())) > 0) {
        ok = !papplJobIsCanceled(job) &&
             papplDeviceWrite(device, buf.data(), static_cast<size_t>(n)) == n;
    }
    close(fd);
    papplDeviceFlush(device);
    // A cancelled job counts as success. Otherwise only a complete copy that reached end of file
    // succeeds.
    return (ok && n == 0) || papplJobIsCanceled(job) ||
           JobFailed(job,
                     "The job could not be passed to the printer. Check that it is on and "
                     "connected, then print the job again.");
}

}  // namespace vlapp
