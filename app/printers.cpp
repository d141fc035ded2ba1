// The printers themselves: the test page, and a printer whose device cannot be opened shown as
// offline.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "appcore.h"
#include "checkedio.h"
#include "jobs.h"
#include "pjltext.h"
#include "testpage.h"

namespace vlapp {

// The web page's "Print Test Page": a PDF for the printer's default paper, written into the
// spool directory, where the framework removes it when the job ends.
const char* TestPage(pappl_printer_t* printer, char* buffer, size_t size) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    const Capabilities& caps = CapabilitiesOf(printer);
    constexpr double kPointsPerHundredthMm = 72.0 / 2540.0;
    TestPageInfo info;
    info.widthPt = data.media_default.size_width * kPointsPerHundredthMm;
    info.heightPt = data.media_default.size_length * kPointsPerHundredthMm;
    info.marginPt = std::max(data.left_right, data.bottom_top) * kPointsPerHundredthMm;
    info.model = caps.model.name;
    info.printer = papplPrinterGetName(printer);
    info.paper = data.media_default.size_name;
    char when[64];
    const time_t now = time(nullptr);
    struct tm local {};
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", localtime_r(&now, &local));
    info.when = when;
    const std::string pdf = TestPagePdf(info);

    std::string path = SpoolDirectory() + "/testpage-XXXXXX";
    bool ok = false;
    int error = ENAMETOOLONG;  // the framework's buffer must hold the name
    if (path.size() < size) {
        const int fd = vlio::CreateUnique(path.data());
        ok = fd >= 0 && vlio::WriteFull(fd, pdf.data(), pdf.size());
        error = errno;
        if (fd >= 0) {
            if (close(fd) != 0 && ok) {
                ok = false;
                error = errno;
            }
            if (!ok) {
                unlink(path.c_str());
            }
        }
    }
    if (!ok) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Cannot write the test page %s: %s",
                        path.c_str(), std::strerror(error));
        return nullptr;
    }
    std::snprintf(buffer, size, "%s", path.c_str());
    return buffer;
}

void Identify(pappl_printer_t* printer, pappl_identify_actions_t actions, const char* message) {
    if ((actions & PAPPL_IDENTIFY_ACTIONS_DISPLAY) == 0) {
        return;
    }
    // Null while the printer prints: its own job is what it shows then.
    pappl_device_t* device = papplPrinterOpenDevice(printer);
    if (device == nullptr) {
        return;
    }
    const std::string text =
        vldriver::PjlText(message != nullptr && *message != '\0' ? message : "Hello.");
    papplDevicePrintf(device, "\x1b%%-12345X@PJL RDYMSG DISPLAY=\"%s\"\r\n\x1b%%-12345X",
                      text.c_str());
    papplDeviceFlush(device);
    papplPrinterCloseDevice(printer);
}

namespace {

constexpr const char* kWaitingMessage =
    "Waiting for the printer. Check that it is on and connected: the job prints when it answers.";

// A job waits this long for its device before the printer counts as offline.
constexpr time_t kOfflineAfter = 3;

// The jobs a printer's document filter has taken (their device is open), and the jobs whose
// printer this program resumed after the framework stopped it for an unreachable device.
struct Reachability {
    std::mutex mutex;
    std::set<std::pair<int, int>> printing;  // (printer id, job id)
    std::set<std::pair<int, int>> resumed;
};
Reachability g_reach;

std::pair<int, int> KeyOf(pappl_job_t* job) {
    return {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)};
}

struct Waiting {
    pappl_job_t* job = nullptr;
};

// The framework keeps retrying to open the device of a printer it cannot reach, with the job
// processing; it says no more than "stopped" (with a Resume button that resumes nothing). A job
// processing for a few seconds that has not reached the document filter waits for its
// device: its printer gets the reason "offline" and is resumed once (it stays processing), and
// the job the message what to do; the reason goes once the device is open.
void CheckPrinterReachable(pappl_printer_t* printer, void*) {
    Waiting waiting;
    papplPrinterIterateActiveJobs(
        printer,
        [](pappl_job_t* job, void* data) {
            const time_t since = papplJobGetTimeProcessed(job);
            std::lock_guard lock(g_reach.mutex);
            if (papplJobGetState(job) == IPP_JSTATE_PROCESSING && since != 0 &&
                time(nullptr) - since >= kOfflineAfter && g_reach.printing.count(KeyOf(job)) == 0) {
                static_cast<Waiting*>(data)->job = job;
            }
        },
        &waiting, 1, 0);
    const bool marked = (papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE) != 0;
    if ((waiting.job != nullptr) != marked) {
        papplPrinterSetReasons(printer, marked ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE,
                               marked ? PAPPL_PREASON_OFFLINE : PAPPL_PREASON_NONE);
    }
    if (waiting.job == nullptr) {
        return;
    }
    papplJobSetMessage(waiting.job, "%s", kWaitingMessage);
    bool resume = false;
    {
        std::lock_guard lock(g_reach.mutex);
        resume = papplPrinterGetState(printer) == IPP_PSTATE_STOPPED &&
                 g_reach.resumed.insert(KeyOf(waiting.job)).second;
    }
    if (resume) {
        papplPrinterResume(printer);
    }
}

}  // namespace

void JobReachedFilter(pappl_job_t* job, bool reached) {
    std::lock_guard lock(g_reach.mutex);
    if (reached) {
        g_reach.printing.insert(KeyOf(job));
    } else {
        g_reach.printing.erase(KeyOf(job));
        g_reach.resumed.erase(KeyOf(job));
    }
}

bool CheckPrintersReachable(pappl_system_t* system, void*) {
    papplSystemIteratePrinters(system, CheckPrinterReachable, nullptr);
    return true;
}

}  // namespace vlapp
