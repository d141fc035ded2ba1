// vellmar-printer-app: an IPP Everywhere printer application for the Vellmar models. PAPPL
// provides the IPP server, web interface, spooling and devices; each page goes through the
// print filter (printpath.h).
#include <fcntl.h>
#include <pappl/pappl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checkedio.h"
#include "pdfraster.h"
#include "printpath.h"
#include "testpage.h"

namespace {

constexpr const char* kDriverPrefix = "vellmar_";
constexpr const char* kRawFormat = "application/vnd.vellmar-pjl";

// Capabilities of each model, loaded once; PAPPL keeps pointers into them for the printer's
// lifetime, so they stay for the process's.
struct ModelTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<vlapp::Capabilities>> models;
    std::vector<std::string> driverNames;
    std::vector<std::string> descriptions;
    std::vector<std::string> deviceIds;
    std::vector<pappl_pr_driver_t> drivers;
};
ModelTable g_models;

// Where the system keeps its state file and spool, chosen once at start.
struct SystemPaths {
    std::string state;
    std::string stateFile;
};
SystemPaths g_paths;

std::string SpoolDirectory() {
    return g_paths.state + "/spool";
}

const vlapp::Capabilities* CapabilitiesFor(const std::string& model, std::string& error) {
    std::lock_guard lock(g_models.mutex);
    auto it = g_models.models.find(model);
    if (it != g_models.models.end()) {
        return it->second.get();
    }
    auto caps = std::make_unique<vlapp::Capabilities>();
    error = vlapp::LoadCapabilities(model, *caps);
    if (!error.empty()) {
        return nullptr;
    }
    return g_models.models.emplace(model, std::move(caps)).first->second.get();
}

std::string ModelOfDriver(const char* driverName) {
    const std::string name = driverName != nullptr ? driverName : "";
    const size_t n = std::strlen(kDriverPrefix);
    return name.compare(0, n, kDriverPrefix) == 0 ? name.substr(n) : std::string();
}

void CopyString(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

pappl_media_col_t MediaCol(const vlapp::Capabilities& caps, const std::string& pwg,
                           const std::string& source, int leftRight, int bottomTop) {
    pappl_media_col_t col{};
    for (const vlapp::MediaSize& m : caps.media) {
        if (m.pwgName == pwg) {
            col.size_width = m.width;
            col.size_length = m.length;
        }
    }
    col.left_margin = col.right_margin = leftRight;
    col.top_margin = col.bottom_margin = bottomTop;
    CopyString(col.size_name, sizeof col.size_name, pwg);
    CopyString(col.source, sizeof col.source, source);
    CopyString(col.type, sizeof col.type, caps.defaultType);
    return col;
}

// ---- Secure-print PIN --------------------------------------------------------------------------

// PAPPL 1.3 drops job-password from the operation attributes, so the PIN comes as a job
// attribute: "job-password" or the vendor attribute "secure-print-pin". It is taken out of the
// job's attributes the moment the job is created (nobody can read it back with
// Get-Job-Attributes) and kept here until the job prints.
constexpr const char* kPinAttributes[] = {"job-password", "secure-print-pin"};

struct PinStore {
    std::mutex mutex;
    std::map<std::pair<int, int>, std::string> pins;  // (printer id, job id) -> PIN
};
PinStore g_pins;

std::pair<int, int> JobKey(pappl_job_t* job) {
    return {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)};
}

// Blanks the attribute's value in place; the framework offers no call that removes a job
// attribute, and the IPP setters need a message only to check it is there.
void Blank(ipp_attribute_t* attr) {
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> scratch(ippNew(), ippDelete);
    if (ippGetValueTag(attr) == IPP_TAG_STRING) {
        ippSetOctetString(scratch.get(), &attr, 0, "", 0);
    } else {
        ippSetString(scratch.get(), &attr, 0, "");
    }
}

void TakePin(pappl_job_t* job) {
    std::string pin;
    for (const char* name : kPinAttributes) {
        ipp_attribute_t* attr = papplJobGetAttribute(job, name);
        if (attr == nullptr) {
            continue;
        }
        if (ippGetValueTag(attr) == IPP_TAG_STRING) {
            int len = 0;
            if (const void* data = ippGetOctetString(attr, 0, &len)) {
                pin.assign(static_cast<const char*>(data), static_cast<size_t>(len));
            }
        } else if (const char* text = ippGetString(attr, 0, nullptr)) {
            pin = text;
        }
        Blank(attr);
    }
    if (!pin.empty()) {
        std::lock_guard lock(g_pins.mutex);
        g_pins.pins[JobKey(job)] = pin;
    }
}

std::string ClaimPin(pappl_job_t* job) {
    std::lock_guard lock(g_pins.mutex);
    auto it = g_pins.pins.find(JobKey(job));
    if (it == g_pins.pins.end()) {
        return {};
    }
    std::string pin = std::move(it->second);
    g_pins.pins.erase(it);
    return pin;
}

void OnEvent(pappl_system_t*, pappl_printer_t*, pappl_job_t* job, pappl_event_t event, void*) {
    if (job == nullptr) {
        return;
    }
    if (event & PAPPL_EVENT_JOB_CREATED) {
        TakePin(job);
    }
    if (event & PAPPL_EVENT_JOB_COMPLETED) {
        ClaimPin(job);  // a job cancelled before it printed
    }
}

// ---- One job: the raster interface -----------------------------------------------------------

struct JobState {
    std::unique_ptr<vlapp::PrintJob> job;
    pappl_device_t* device = nullptr;
    bool failed = false;  // the framework aborts the job; it then reads as cancelled
};

// print-quality, which every IPP client offers and CUPS's driverless queues pass on, picks the
// model's nearest settings where the job does not set them itself: draft saves toner at the
// normal resolution, high prints at the fine resolution. Normal leaves the printer's defaults.
void ApplyPrintQuality(const vlapp::Capabilities& caps, ipp_quality_t quality,
                       std::map<std::string, std::string>& vendor) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (quality == IPP_QUALITY_DRAFT) {
        settings = {{"toner-save", "true"}, {"resolution-mode", "normal"}};
    } else if (quality == IPP_QUALITY_HIGH) {
        settings = {{"resolution-mode", "fine"}};
    }
    for (const auto& [name, value] : settings) {
        const auto v = std::find_if(caps.vendor.begin(), caps.vendor.end(),
                                    [&](const vlapp::VendorOption& o) { return o.name == name; });
        const bool offered =
            v != caps.vendor.end() &&
            (v->kind == vlapp::VendorOption::Kind::kBoolean ||
             std::find(v->keywords.begin(), v->keywords.end(), value) != v->keywords.end());
        if (offered) {
            vendor.try_emplace(name, value);
        }
    }
}

bool StartJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    pappl_printer_t* printer = papplJobGetPrinter(job);
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    const auto* caps = static_cast<const vlapp::Capabilities*>(data.extension);

    vlapp::JobOptions opts;
    opts.media = options->media.size_name;
    opts.source = options->media.source;
    opts.type = options->media.type;
    opts.outputBin = options->output_bin;
    opts.colorMode = options->print_color_mode == PAPPL_COLOR_MODE_MONOCHROME ? "monochrome"
                     : options->print_color_mode == PAPPL_COLOR_MODE_COLOR    ? "color"
                                                                              : "auto";
    opts.sides = options->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE    ? "two-sided-long-edge"
                 : options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE ? "two-sided-short-edge"
                                                                      : "one-sided";
    for (int i = 0; i < options->num_vendor; ++i) {
        opts.vendor[options->vendor[i].name] = options->vendor[i].value;
    }
    ApplyPrintQuality(*caps, options->print_quality, opts.vendor);
    // PAPPL 1.3 looks for the printer's xxx-default values among the job's attributes, where
    // they never are: the defaults set on the web page or through IPP are applied here.
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> driverAttrs(papplPrinterGetDriverAttributes(printer),
                                                         ippDelete);
    for (const vlapp::VendorOption& v : caps->vendor) {
        if (opts.vendor.count(v.name) != 0 || !driverAttrs) {
            continue;
        }
        const std::string defName = v.name + "-default";
        if (ipp_attribute_t* def =
                ippFindAttribute(driverAttrs.get(), defName.c_str(), IPP_TAG_ZERO)) {
            char value[256];
            ippAttributeString(def, value, sizeof value);
            opts.vendor[v.name] = value;
        }
    }
    if (const char* user = papplJobGetUsername(job)) {
        opts.user = user;
    }
    if (const char* title = papplJobGetName(job)) {
        opts.title = title;
    }
    opts.password = ClaimPin(job);
    opts.copies = std::max(1, options->copies);

    auto state = std::make_unique<JobState>();
    state->device = device;
    state->job = std::make_unique<vlapp::PrintJob>(
        *caps, std::move(opts),
        [device](const void* p, size_t n) {
            return papplDeviceWrite(device, p, n) == static_cast<ssize_t>(n);
        },
        [job](const std::string& line) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", line.c_str());
        });
    papplJobSetData(job, state.release());
    return true;
}

JobState* StateOf(pappl_job_t* job) {
    return static_cast<JobState*>(papplJobGetData(job));
}

// Stops the job with its message; the framework aborts it.
bool JobFailed(pappl_job_t* job, const std::string& message) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
    papplJobSetMessage(job, "%s", message.c_str());
    return false;
}

bool PageFailed(pappl_job_t* job, JobState* state) {
    state->failed = true;
    return JobFailed(job, state->job->message());
}

bool StartPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    JobState* state = StateOf(job);
    const auto& h = options->header;
    vlapp::PageFormat f;
    f.width = static_cast<int>(h.cupsWidth);
    f.height = static_cast<int>(h.cupsHeight);
    f.channels = static_cast<int>(h.cupsBitsPerPixel / 8);
    f.widthPt = h.cupsPageSize[0] > 0 ? h.cupsPageSize[0] : h.PageSize[0];
    f.heightPt = h.cupsPageSize[1] > 0 ? h.cupsPageSize[1] : h.PageSize[1];
    if (h.cupsBitsPerColor != 8 || h.cupsBytesPerLine != h.cupsWidth * (h.cupsBitsPerPixel / 8)) {
        f.channels = 0;  // refused below with the usual message
    }
    papplJobSetMessage(job, "Printing page %u.", page + 1);
    return state->job->StartPage(f) || PageFailed(job, state);
}

bool WriteLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned,
               const unsigned char* line) {
    JobState* state = StateOf(job);
    if (state->failed) {
        return false;
    }
    if (papplJobIsCanceled(job)) {
        state->job->Cancel();
        return false;
    }
    return state->job->WriteLine(line) || PageFailed(job, state);
}

bool EndPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
    JobState* state = StateOf(job);
    if (state->failed) {
        return false;
    }
    if (papplJobIsCanceled(job)) {
        state->job->Cancel();
        return true;
    }
    return state->job->EndPage() || PageFailed(job, state);
}

bool EndJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    std::unique_ptr<JobState> state(StateOf(job));
    papplJobSetData(job, nullptr);
    if (!state) {
        return false;
    }
    const bool cancelled = !state->failed && papplJobIsCanceled(job);
    if (cancelled) {
        state->job->Cancel();
    }
    const bool ok = state->job->Finish();
    papplDeviceFlush(device);
    if (cancelled) {
        papplJobSetMessage(job, "Canceled.");
        return true;
    }
    if (!ok) {
        return JobFailed(job, state->job->message());
    }
    papplJobSetMessage(job, "Printed %d page%s.", state->job->pagesDone(),
                       state->job->pagesDone() == 1 ? "" : "s");
    return true;
}

// A job already in the printer's own language goes to the device unchanged.
bool PrintRaw(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    papplJobSetMessage(job, "Sending the job to the printer.");
    const int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return JobFailed(job, std::string("Cannot open the job file: ") + std::strerror(errno));
    }
    std::vector<char> buf(1 << 16);
    ssize_t n = 0;
    bool ok = true;
    while (ok && (n = read(fd, buf.data(), buf.size())) > 0) {
        ok = !papplJobIsCanceled(job) &&
             papplDeviceWrite(device, buf.data(), static_cast<size_t>(n)) == n;
    }
    close(fd);
    papplDeviceFlush(device);
    return (ok && n == 0) || papplJobIsCanceled(job) ||
           JobFailed(job,
                     "The job could not be passed to the printer. Check that it is on and "
                     "connected, then print the job again.");
}

// ---- A printer that cannot be reached --------------------------------------------------------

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

bool CheckPrintersReachable(pappl_system_t* system, void*) {
    papplSystemIteratePrinters(system, CheckPrinterReachable, nullptr);
    return true;
}

// ---- Test page ---------------------------------------------------------------------------------

// The web page's "Print Test Page": a PDF for the printer's default paper, written into the
// spool directory, where the framework removes it when the job ends.
const char* TestPage(pappl_printer_t* printer, char* buffer, size_t size) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    const auto* caps = static_cast<const vlapp::Capabilities*>(data.extension);
    constexpr double kPointsPerHundredthMm = 72.0 / 2540.0;
    vlapp::TestPageInfo info;
    info.widthPt = data.media_default.size_width * kPointsPerHundredthMm;
    info.heightPt = data.media_default.size_length * kPointsPerHundredthMm;
    info.marginPt = std::max(data.left_right, data.bottom_top) * kPointsPerHundredthMm;
    info.model = caps->model;
    info.printer = papplPrinterGetName(printer);
    info.paper = data.media_default.size_name;
    char when[64];
    const time_t now = time(nullptr);
    struct tm local {};
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", localtime_r(&now, &local));
    info.when = when;
    const std::string pdf = vlapp::TestPagePdf(info);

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
    CopyString(buffer, size, path);
    return buffer;
}

// ---- Printer capabilities ---------------------------------------------------------------------

void AddVendorAttributes(const vlapp::Capabilities& caps, pappl_pr_driver_data_t* data,
                         ipp_t** attrs) {
    if (*attrs == nullptr) {
        *attrs = ippNew();
    }
    for (const vlapp::VendorOption& v : caps.vendor) {
        if (data->num_vendor >= PAPPL_MAX_VENDOR) {
            break;
        }
        data->vendor[data->num_vendor++] = v.name.c_str();
        const std::string sup = v.name + "-supported";
        const std::string def = v.name + "-default";
        switch (v.kind) {
            case vlapp::VendorOption::Kind::kBoolean:
                ippAddBoolean(*attrs, IPP_TAG_PRINTER, sup.c_str(), 1);
                ippAddBoolean(*attrs, IPP_TAG_PRINTER, def.c_str(), v.defaultValue == "true");
                break;
            case vlapp::VendorOption::Kind::kRange:
                ippAddRange(*attrs, IPP_TAG_PRINTER, sup.c_str(), v.min, v.max);
                ippAddInteger(*attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, def.c_str(),
                              std::atoi(v.defaultValue.c_str()));
                break;
            case vlapp::VendorOption::Kind::kKeyword: {
                std::vector<const char*> values;
                for (const std::string& k : v.keywords) {
                    values.push_back(k.c_str());
                }
                ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, sup.c_str(),
                              static_cast<int>(values.size()), nullptr, values.data());
                ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, def.c_str(), nullptr,
                             v.defaultValue.c_str());
                break;
            }
        }
    }
}

bool DriverCallback(pappl_system_t* system, const char* driverName, const char*, const char*,
                    pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
    const std::string model = ModelOfDriver(driverName);
    std::string error = "no such driver";
    const vlapp::Capabilities* caps = model.empty() ? nullptr : CapabilitiesFor(model, error);
    if (caps == nullptr) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver %s: %s", driverName, error.c_str());
        return false;
    }
    data->extension = const_cast<vlapp::Capabilities*>(caps);
    data->printfile_cb = PrintRaw;
    data->testpage_cb = TestPage;
    data->rstartjob_cb = StartJob;
    data->rstartpage_cb = StartPage;
    data->rwriteline_cb = WriteLine;
    data->rendpage_cb = EndPage;
    data->rendjob_cb = EndJob;
    data->format = kRawFormat;
    CopyString(data->make_and_model, sizeof data->make_and_model, "Vellmar " + model);
    data->ppm = 20;
    data->ppm_color = 20;
    data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_POSTCARD;
    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    data->orient_default = IPP_ORIENT_PORTRAIT;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
    // Back sides arrive upright: the print filter turns them itself.
    data->duplex = PAPPL_DUPLEX_NORMAL;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    if (caps->longEdge) {
        data->sides_supported |= PAPPL_SIDES_TWO_SIDED_LONG_EDGE;
    }
    if (caps->shortEdge) {
        data->sides_supported |= PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    }
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->num_resolution = 1;
    data->x_resolution[0] = data->y_resolution[0] = 600;
    data->x_default = data->y_default = 600;
    // One set of margins for every size: the widest the imageable areas need.
    for (const vlapp::MediaSize& m : caps->media) {
        data->left_right = std::max({data->left_right, m.left, m.right});
        data->bottom_top = std::max({data->bottom_top, m.top, m.bottom});
    }
    data->num_media = 0;
    for (const vlapp::MediaSize& m : caps->media) {
        if (data->num_media < PAPPL_MAX_MEDIA) {
            data->media[data->num_media++] = m.pwgName.c_str();
        }
    }
    data->num_source = 0;
    for (const std::string& s : caps->sources) {
        if (data->num_source < PAPPL_MAX_SOURCE) {
            data->source[data->num_source++] = s.c_str();
        }
    }
    data->media_default = MediaCol(*caps, caps->defaultMedia, caps->defaultSource, data->left_right,
                                   data->bottom_top);
    for (int i = 0; i < data->num_source; ++i) {
        data->media_ready[i] = MediaCol(*caps, caps->defaultMedia, data->source[i],
                                        data->left_right, data->bottom_top);
    }
    data->num_type = 0;
    for (const std::string& t : caps->types) {
        if (data->num_type < PAPPL_MAX_TYPE) {
            data->type[data->num_type++] = t.c_str();
        }
    }
    data->num_bin = 0;
    for (const std::string& b : caps->bins) {
        if (data->num_bin < PAPPL_MAX_BIN) {
            data->bin[data->num_bin++] = b.c_str();
        }
    }
    data->bin_default = 0;
    AddVendorAttributes(*caps, data, attrs);
    // IPP Everywhere attributes the framework leaves out. The model has one rendering, chosen
    // by its colour matching setting, and no Get-Printer-Supported-Values preferences.
    ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported",
                 nullptr, "auto");
    ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default",
                 nullptr, "auto");
    ippAddBoolean(*attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    return true;
}

const char* AutoAdd(const char*, const char*, const char* deviceId, void*) {
    if (deviceId == nullptr) {
        return nullptr;
    }
    cups_option_t* pairs = nullptr;
    const int n = papplDeviceParseID(deviceId, &pairs);
    const char* mfg = cupsGetOption("MANUFACTURER", n, pairs);
    if (mfg == nullptr) {
        mfg = cupsGetOption("MFG", n, pairs);
    }
    const char* mdl = cupsGetOption("MODEL", n, pairs);
    if (mdl == nullptr) {
        mdl = cupsGetOption("MDL", n, pairs);
    }
    const char* found = nullptr;
    if (mfg != nullptr && mdl != nullptr && strcasecmp(mfg, "Vellmar") == 0) {
        for (const pappl_pr_driver_t& d : g_models.drivers) {
            if (strcasecmp(ModelOfDriver(d.name).c_str(), mdl) == 0) {
                found = d.name;
            }
        }
    }
    cupsFreeOptions(n, pairs);
    return found;
}

// ---- Labels on the web interface -------------------------------------------------------------

std::string StringsQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The web interface names a vendor option by looking its attribute name up in the client's
// language, and a value by "<name>.<value>": without entries it shows the raw names. The labels
// are the PPD's, in English for every language the framework ships. PAPPL 1.3 adds
// printer-strings-languages-supported to the printer's own attributes on every request while a
// strings resource is registered, so the resource is dropped again once its entries are loaded.
void AddVendorLabels(pappl_system_t* system) {
    static std::string strings;  // the framework may keep a pointer to the data
    std::lock_guard lock(g_models.mutex);
    for (const auto& [model, caps] : g_models.models) {
        for (const vlapp::VendorOption& v : caps->vendor) {
            strings += StringsQuoted(v.name) + " = " + StringsQuoted(v.label) + ";\n";
            for (size_t i = 0; i < v.keywords.size() && i < v.keywordLabels.size(); ++i) {
                strings += StringsQuoted(v.name + "." + v.keywords[i]) + " = " +
                           StringsQuoted(v.keywordLabels[i]) + ";\n";
            }
        }
    }
    if (strings.empty()) {
        return;
    }
    for (const char* language : {"de", "en", "es", "fr", "it", "ja", "nb-NO", "pl", "tr"}) {
        const std::string path = std::string("/vellmar-labels-") + language + ".strings";
        papplSystemAddStringsData(system, path.c_str(), language, strings.c_str());
        papplSystemRemoveResource(system, path.c_str());
    }
}

// ---- The system -------------------------------------------------------------------------------

std::string StateDirectory(int numOptions, cups_option_t* options) {
    if (const char* dir = cupsGetOption("state-directory", numOptions, options)) {
        return dir;
    }
    if (getuid() == 0) {
        return "/var/lib/vellmar-printer-app";
    }
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/vellmar-printer-app";
    }
    return std::string(home != nullptr ? home : "/tmp") + "/.local/state/vellmar-printer-app";
}

// A directory only its owner can enter: jobs and the state file hold user data.
bool PrivateDirectory(const std::string& path) {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ERROR: Cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (chmod(path.c_str(), 0700) != 0) {
        std::fprintf(stderr, "ERROR: Cannot make %s private: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

pappl_system_t* CreateSystem(int numOptions, cups_option_t* options, void*) {
    g_paths.state = StateDirectory(numOptions, options);
    const std::string spool = SpoolDirectory();
    if (!PrivateDirectory(g_paths.state) || !PrivateDirectory(spool)) {
        return nullptr;
    }
    g_paths.stateFile = g_paths.state + "/vellmar-printer-app.state";

    int port = 0;
    if (const char* p = cupsGetOption("server-port", numOptions, options)) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || *end != '\0' || v < 0 || v > 65535) {
            std::fprintf(stderr, "ERROR: Bad server-port value %s: give a port number.\n", p);
            return nullptr;
        }
        port = static_cast<int>(v);
    }
    pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
    if (const char* l = cupsGetOption("log-level", numOptions, options)) {
        static const std::pair<const char*, pappl_loglevel_t> kLevels[] = {
            {"fatal", PAPPL_LOGLEVEL_FATAL},
            {"error", PAPPL_LOGLEVEL_ERROR},
            {"warn", PAPPL_LOGLEVEL_WARN},
            {"info", PAPPL_LOGLEVEL_INFO},
            {"debug", PAPPL_LOGLEVEL_INFO}};
        bool known = false;
        for (const auto& [name, value] : kLevels) {
            if (std::strcmp(l, name) == 0) {
                level = value;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr,
                         "ERROR: Bad log-level value %s: give fatal, error, warn or info.\n", l);
            return nullptr;
        }
        // The framework's debug level writes every request attribute to the log, secure-print
        // PINs included.
        if (std::strcmp(l, "debug") == 0) {
            std::fprintf(stderr,
                         "vellmar-printer-app: log level debug would record secure-print "
                         "PINs; logging at info.\n");
        }
    }
    const char* logFile = cupsGetOption("log-file", numOptions, options);
    const std::string defaultLog = g_paths.state + "/vellmar-printer-app.log";
    const char* hostname = cupsGetOption("listen-hostname", numOptions, options);
    const char* auth = cupsGetOption("auth-service", numOptions, options);

    // No log page: it offers the debug level, which would record secure-print PINs. TLS only
    // where the application is reachable from elsewhere: on the local host it would add an
    // ipps scheme that the framework does not list among the printer's URIs.
    pappl_soptions_t soptions =
        PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_SECURITY;
    if (hostname == nullptr || std::strcmp(hostname, "localhost") == 0) {
        soptions |= PAPPL_SOPTIONS_NO_TLS;
    }
    pappl_system_t* system = papplSystemCreate(
        soptions, "Vellmar Printer Application", port, "_print,_universal", spool.c_str(),
        logFile != nullptr ? logFile : defaultLog.c_str(), level, auth, false);
    if (system == nullptr) {
        std::fprintf(stderr, "ERROR: Cannot create the printer application's system.\n");
        return nullptr;
    }
    // The local host only unless told otherwise; administration from elsewhere needs the
    // system's authentication.
    if (!papplSystemAddListeners(system, hostname != nullptr ? hostname : "localhost")) {
        std::fprintf(stderr, "ERROR: Cannot listen on %s port %d.\n",
                     hostname != nullptr ? hostname : "localhost", port);
        papplSystemDelete(system);
        return nullptr;
    }

    papplSystemSetPrinterDrivers(system, static_cast<int>(g_models.drivers.size()),
                                 g_models.drivers.data(), AutoAdd, nullptr, DriverCallback,
                                 nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", vlapp::PrintPdf,
                             nullptr);
    papplSystemSetEventCallback(system, OnEvent, nullptr);
    papplSystemAddTimerCallback(system, 0, 2, CheckPrintersReachable, nullptr);
    papplSystemSetFooterHTML(system, "Vellmar Printer Application");
    static pappl_version_t version{};
    CopyString(version.name, sizeof version.name, "Vellmar Printer Application");
    CopyString(version.sversion, sizeof version.sversion, VL_VERSION);
    std::sscanf(VL_VERSION, "%hu.%hu.%hu", &version.version[0], &version.version[1],
                &version.version[2]);
    papplSystemSetVersions(system, 1, &version);

    for (const pappl_pr_driver_t& d : g_models.drivers) {
        std::string error;
        CapabilitiesFor(ModelOfDriver(d.name), error);
    }
    AddVendorLabels(system);
    papplSystemLoadState(system, g_paths.stateFile.c_str());
    papplSystemSetSaveCallback(
        system,
        [](pappl_system_t* s, void*) { return papplSystemSaveState(s, g_paths.stateFile.c_str()); },
        nullptr);
    return system;
}

}  // namespace

int main(int argc, char* argv[]) {
    for (const std::string& model : vlapp::InstalledModels()) {
        g_models.driverNames.push_back(kDriverPrefix + model);
        g_models.descriptions.push_back("Vellmar " + model);
        g_models.deviceIds.push_back("MFG:Vellmar;MDL:" + model + ";CMD:PJL;");
    }
    for (size_t i = 0; i < g_models.driverNames.size(); ++i) {
        g_models.drivers.push_back({g_models.driverNames[i].c_str(),
                                    g_models.descriptions[i].c_str(), g_models.deviceIds[i].c_str(),
                                    nullptr});
    }
    return papplMainloop(argc, argv, VL_VERSION, nullptr, static_cast<int>(g_models.drivers.size()),
                         g_models.drivers.data(), AutoAdd, DriverCallback, nullptr, nullptr,
                         CreateSystem, nullptr, nullptr);
}
