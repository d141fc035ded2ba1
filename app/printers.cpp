// The printers themselves: the test page, and a printer whose device cannot be opened shown as
// offline.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "appcore.h"
#include "checkedio.h"
#include "jobs.h"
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

namespace {

constexpr const char* kWaitingMessage =
    "Waiting for the printer. Check that it is on and connected: the job prints when it answers.";

// While the framework cannot open a printer's device it keeps retrying with the job in the
// processing state and the printer stopped; a pause asked for during a job leaves the printer
// processing until the job ends, so that pair means only this. The framework says no more than
// "stopped": every few seconds the printer gets the reason "offline" and its waiting job the
// message, and loses the reason once the device is open.
void CheckPrinterReachable(pappl_printer_t* printer, void*) {
    bool waiting = false;
    if (papplPrinterGetState(printer) == IPP_PSTATE_STOPPED) {
        papplPrinterIterateActiveJobs(
            printer,
            [](pappl_job_t* job, void* found) {
                if (papplJobGetState(job) == IPP_JSTATE_PROCESSING) {
                    papplJobSetMessage(job, "%s", kWaitingMessage);
                    *static_cast<bool*>(found) = true;
                }
            },
            &waiting, 1, 0);
    }
    const bool marked = (papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE) != 0;
    if (waiting != marked) {
        papplPrinterSetReasons(printer, waiting ? PAPPL_PREASON_OFFLINE : PAPPL_PREASON_NONE,
                               waiting ? PAPPL_PREASON_NONE : PAPPL_PREASON_OFFLINE);
    }
}

}  // namespace

bool CheckPrintersReachable(pappl_system_t* system, void*) {
    papplSystemIteratePrinters(system, CheckPrinterReachable, nullptr);
    return true;
}

}  // namespace vlapp
