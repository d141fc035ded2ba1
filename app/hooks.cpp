// Functions of the framework and of Avahi that this program defines itself, so that the
// framework's own calls reach them first (the framework calls them through its procedure
// linkage table, and the executable exports them; see CMakeLists.txt). Each checks what the
// framework leaves unchecked and then hands on to the original, found with dlsym(RTLD_NEXT).
#include "hooks.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <dlfcn.h>
#include <grp.h>
#include <pappl/pappl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appcore.h"
#include "pin.h"

namespace vlapp {
namespace {

template <typename F>
F Original(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Probe() {
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> simple(avahi_simple_poll_new(),
                                                                        avahi_simple_poll_free);
    if (!simple) {
        return false;
    }
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(simple.get()), static_cast<AvahiClientFlags>(0),
                         nullptr, nullptr, &error);
    const bool running =
        client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    if (client != nullptr) {
        avahi_client_free(client);
    }
    return running;
}

}  // namespace

bool DnssdAvailable() {
    static const bool available = Probe();
    return available;
}

bool IsPrinterDeviceUri(std::string_view uri, bool dnssd) {
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos || uri.substr(colon, 3) != "://") {
        return false;
    }
    const std::string_view scheme = uri.substr(0, colon);
    static constexpr std::array<std::string_view, 5> kSchemes{"socket", "usb", "snmp", "ipp",
                                                              "ipps"};
    for (std::string_view s : kSchemes) {
        if (scheme == s) {
            return true;
        }
    }
    return dnssd && scheme == "dnssd";
}

// Raster documents get a name of their own: the framework would print them while they arrive,
// refuse them while another job prints, and make no room for a cancel or the job's PIN.
void SpoolRaster(pappl_client_t* client, ipp_t* request) {
    ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
    std::string value = format != nullptr ? ippGetString(format, 0, nullptr) : "";
    if (value == "application/octet-stream") {
        // The framework would detect raster by its first bytes and print it as it arrives.
        char head[8] = {};
        if (httpPeek(papplClientGetHTTP(client), head, sizeof head) == sizeof head) {
            value = std::memcmp(head, "RaS2PwgR", 8) == 0  ? "image/pwg-raster"
                    : std::memcmp(head, "UNIRAST", 8) == 0 ? "image/urf"
                                                           : value;
        }
    }
    const char* spooled = value == "image/pwg-raster" ? kSpooledPwg
                          : value == "image/urf"      ? kSpooledUrf
                                                      : nullptr;
    if (spooled != nullptr) {
        ippSetString(request, &format, 0, spooled);
    }
}

bool AdmitRequest(pappl_client_t* client) {
    const ipp_op_t op = papplClientGetOperation(client);
    ipp_t* request = papplClientGetRequest(client);
    if (op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_VALIDATE_JOB) {
        // Only this program marks a job as held.
        while (ipp_attribute_t* mark = ippFindAttribute(request, kPinMark, IPP_TAG_ZERO)) {
            ippDeleteAttribute(request, mark);
        }
        const PinCheck pin = CheckRequestPin(request);
        if (!pin.refused.empty()) {
            papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                                  "The job's PIN (%s) must be one text of exactly 4 digits; the "
                                  "job was not accepted. Print it again with a 4-digit PIN.",
                                  pin.refused.c_str());
            return false;
        }
        if (pin.pin) {
            TakeRequestPin(request, *pin.pin);
        }
    }
    if (op == IPP_OP_PRINT_JOB || op == IPP_OP_SEND_DOCUMENT) {
        SpoolRaster(client, request);
    }
    return true;
}

bool OwnJobOperation(pappl_client_t* client) {
    pappl_job_t* job = papplClientGetJob(client);
    if (job == nullptr) {
        return false;
    }
    if (papplClientGetOperation(client) == IPP_OP_GET_JOB_ATTRIBUTES) {
        return true;
    }
    ipp_attribute_t* user =
        ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
    const char* name = user != nullptr ? ippGetString(user, 0, nullptr) : nullptr;
    const char* owner = papplJobGetUsername(job);
    return name != nullptr && owner != nullptr && std::strcmp(name, owner) == 0;
}

bool InGroup(const char* user, gid_t group) {
    if (user == nullptr || *user == '\0' || group == static_cast<gid_t>(-1)) {
        return false;
    }
    const passwd* pw = getpwnam(user);
    if (pw == nullptr) {
        return false;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user, pw->pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool IsAdminGroup(pappl_system_t* system, const char* group) {
    char admin[256] = "";
    papplSystemGetAdminGroup(system, admin, sizeof admin);
    // Without an admin group the two checks cannot be told apart: each is one for admins.
    return admin[0] == '\0' || (group != nullptr && std::strcmp(group, admin) == 0);
}

}  // namespace vlapp

// The framework checks only that a device URI is one it can open (a file it may write is one),
// before it creates a printer for IPP's Create-Printer: printers of this application are
// printers.
extern "C" bool papplDeviceIsSupported(const char* uri) {
    static const auto original = vlapp::Original<bool (*)(const char*)>("papplDeviceIsSupported");
    return uri != nullptr && vlapp::IsPrinterDeviceUri(uri, vlapp::DnssdAvailable()) &&
           original(uri);
}

// PAPPL 1.3 asserts that its Avahi client exists when it browses or resolves DNS-SD services
// (the device list, the web page's Add Printer, a dnssd:// printer), and keeps its DNS-SD lock
// when the daemon is down: without avahi-daemon the whole server would abort. Without a running
// daemon a browse finds nothing and a resolve fails, as the framework expects of either.
namespace {
char g_placeholder;  // a browser that was never handed to Avahi
}  // namespace

extern "C" AvahiServiceBrowser* avahi_service_browser_new(
    AvahiClient* client, AvahiIfIndex iface, AvahiProtocol protocol, const char* type,
    const char* domain, AvahiLookupFlags flags, AvahiServiceBrowserCallback callback, void* data) {
    using Fn =
        AvahiServiceBrowser* (*)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char*,
                                 const char*, AvahiLookupFlags, AvahiServiceBrowserCallback, void*);
    if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) {
        return reinterpret_cast<AvahiServiceBrowser*>(&g_placeholder);
    }
    static const auto original = vlapp::Original<Fn>("avahi_service_browser_new");
    return original(client, iface, protocol, type, domain, flags, callback, data);
}

extern "C" int avahi_service_browser_free(AvahiServiceBrowser* browser) {
    if (browser == reinterpret_cast<AvahiServiceBrowser*>(&g_placeholder)) {
        return 0;
    }
    static const auto original =
        vlapp::Original<int (*)(AvahiServiceBrowser*)>("avahi_service_browser_free");
    return original(browser);
}

extern "C" AvahiServiceResolver* avahi_service_resolver_new(
    AvahiClient* client, AvahiIfIndex iface, AvahiProtocol protocol, const char* name,
    const char* type, const char* domain, AvahiProtocol addressProtocol, AvahiLookupFlags flags,
    AvahiServiceResolverCallback callback, void* data) {
    using Fn = AvahiServiceResolver* (*)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char*,
                                         const char*, const char*, AvahiProtocol, AvahiLookupFlags,
                                         AvahiServiceResolverCallback, void*);
    if (client == nullptr) {
        return nullptr;  // the framework reports that the service cannot be resolved
    }
    static const auto original = vlapp::Original<Fn>("avahi_service_resolver_new");
    return original(client, iface, protocol, name, type, domain, addressProtocol, flags, callback,
                    data);
}

// The framework's check of every printer operation, the first thing it does with a request:
// after the framework's own authorization, a job's PIN is checked and taken out of the request
// before the job exists, and raster documents are spooled like any other.
extern "C" bool _papplPrinterIsAuthorized(pappl_client_t* client) {
    static const auto original =
        vlapp::Original<bool (*)(pappl_client_t*)>("_papplPrinterIsAuthorized");
    vlapp::ForgetRequestPin();
    return original(client) && vlapp::AdmitRequest(client);
}

// Printing needs no account, as on a CUPS queue; administration asks for one (the system's
// admin group). The framework treats both alike once an authentication service is set, and
// takes a job's owner to be the account a client logged in with: a client that prints without
// one follows its own jobs (and anyone's state) and cancels its own by the user name it gave.
extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allowRemote,
                                                          const char* group, gid_t groupid) {
    using Fn = http_status_t (*)(pappl_client_t*, bool, const char*, gid_t);
    static const auto original = vlapp::Original<Fn>("_papplClientIsAuthorizedForGroup");
    if (!vlapp::IsAdminGroup(papplClientGetSystem(client), group) ||
        vlapp::OwnJobOperation(client)) {
        return HTTP_STATUS_CONTINUE;
    }
    const http_status_t status = original(client, allowRemote, group, groupid);
    // PAPPL 1.3 takes glibc's count of a user's groups for a failure and so sees only the
    // primary group: a member of the admin group by a supplementary group would be refused. The
    // name is set once the password was accepted.
    if (status == HTTP_STATUS_FORBIDDEN &&
        vlapp::InGroup(papplClientGetUsername(client), groupid)) {
        return HTTP_STATUS_CONTINUE;
    }
    return status;
}

// The command line starts a server of the user's own when none answers; a service's server is
// started by the system, and a user who may not use its socket gets the reason instead.
extern "C" http_t* _papplMainloopConnect(const char* baseName, bool autoStart) {
    using Fn = http_t* (*)(const char*, bool);
    static const auto original = vlapp::Original<Fn>("_papplMainloopConnect");
    const std::string runtime = std::string("/run/") + baseName;
    struct stat st {};
    if (stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return original(baseName, autoStart);
    }
    http_t* http = original(baseName, false);
    if (http == nullptr) {
        const std::string socket = runtime + "/" + baseName + ".sock";
        std::fprintf(stderr, "%s: %s\n", baseName,
                     access(socket.c_str(), F_OK) == 0 && access(socket.c_str(), W_OK) != 0
                         ? "administering the printer application is for root and members of "
                           "its admin group (lpadmin)."
                         : "the printer application's service is not running (systemctl start "
                           "vellmar-printer-app).");
    }
    return http;
}

// The local socket of a service lives in its runtime directory (/run/<name>/, which systemd
// makes for the service's own user), where the command line finds it too; otherwise the
// framework's rule holds (/run/<name>.sock for root, TMPDIR/<name><uid>.sock for others).
extern "C" char* _papplMainloopGetServerPath(const char* baseName, uid_t uid, char* buffer,
                                             size_t size) {
    using Fn = char* (*)(const char*, uid_t, char*, size_t);
    static const auto original = vlapp::Original<Fn>("_papplMainloopGetServerPath");
    const std::string runtime = std::string("/run/") + baseName;
    struct stat st {};
    if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::snprintf(buffer, size, "%s/%s.sock", runtime.c_str(), baseName);
        return buffer;
    }
    return original(baseName, uid, buffer, size);
}

// ---- the status command ----

// The framework's client connection to the running server (null when none runs), or to the
// server a URI names.
extern "C" http_t* _papplMainloopConnect(const char* baseName, bool autoStart);
extern "C" http_t* _papplMainloopConnectURI(const char* baseName, const char* uri, char* resource,
                                            size_t resourceSize);

namespace vlapp {
namespace {

// What a printer-state-reasons keyword means to whoever reads the status.
std::string ReasonText(std::string_view reason) {
    static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
        {"offline", "the printer does not answer; its waiting job prints when it does"},
        {"paused", "paused"},
        {"media-empty-report", "out of paper"},
        {"media-jam-report", "paper jam"},
        {"toner-low-report", "toner low"},
        {"toner-empty-report", "toner empty"},
    };
    for (const auto& [keyword, text] : kTexts) {
        if (reason == keyword) {
            return std::string(text);
        }
    }
    return std::string(reason);
}

std::string StateText(ipp_t* attrs, const char* prefix) {
    const std::string name = std::string(prefix) + "-state";
    const int state = ippGetInteger(ippFindAttribute(attrs, name.c_str(), IPP_TAG_ENUM), 0);
    std::string text = state == IPP_PSTATE_PROCESSING ? "printing"
                       : state == IPP_PSTATE_STOPPED  ? "stopped"
                                                      : "idle";
    ipp_attribute_t* reasons =
        ippFindAttribute(attrs, (name + "-reasons").c_str(), IPP_TAG_KEYWORD);
    std::string said;
    for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
        const std::string_view r = ippGetString(reasons, i, nullptr);
        if (r != "none") {
            said += (said.empty() ? "" : "; ") + ReasonText(r);
        }
    }
    return said.empty() ? text : text + " (" + said + ")";
}

// One printer's line, from its group of attributes.
void ShowPrinter(ipp_t* printer, const char* only) {
    const char* name =
        ippGetString(ippFindAttribute(printer, "printer-name", IPP_TAG_NAME), 0, nullptr);
    if (name != nullptr && (only == nullptr || std::strcmp(only, name) == 0)) {
        std::printf("%s: %s.\n", name, StateText(printer, "printer").c_str());
    }
}

void ShowPrinters(http_t* http, const char* only) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
                 "ipp://localhost/ipp/system");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
    ipp_t* printer = ippNew();
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
         a = ippNextAttribute(response)) {
        if (ippGetName(a) == nullptr) {  // the end of a group
            ShowPrinter(printer, only);
            ippDelete(printer);
            printer = ippNew();
        } else if (ippGetGroupTag(a) == IPP_TAG_PRINTER) {
            ippCopyAttribute(printer, a, 0);
        }
    }
    ShowPrinter(printer, only);
    ippDelete(printer);
    ippDelete(response);
}

}  // namespace
}  // namespace vlapp

// The framework's status command runs the state's time and its reasons together; this one says
// the server's state on one line and each printer's on a line of its own.
extern "C" int _papplMainloopShowStatus(const char* baseName, int numOptions,
                                        cups_option_t* options) {
    const char* uri = cupsGetOption("printer-uri", numOptions, options);
    char resource[1024];
    http_t* http = uri != nullptr
                       ? _papplMainloopConnectURI(baseName, uri, resource, sizeof resource)
                       : _papplMainloopConnect(baseName, false);
    if (http == nullptr) {
        std::puts("The server is not running.");
        return 0;
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
                 "ipp://localhost/ipp/system");
    ipp_t* response = cupsDoRequest(http, request, "/ipp/system");
    char since[256] = "";
    httpGetDateString2(
        ippDateToTime(ippGetDate(
            ippFindAttribute(response, "system-state-change-date-time", IPP_TAG_DATE), 0)),
        since, sizeof since);
    std::printf("The server runs: %s since %s.\n", vlapp::StateText(response, "system").c_str(),
                since);
    ippDelete(response);
    vlapp::ShowPrinters(http, cupsGetOption("printer-name", numOptions, options));
    httpClose(http);
    return 0;
}

// ---- a printer that does not answer ----

// The framework's printer state for IPP clients says only "Idle." of a printer whose waiting job
// cannot reach it: an offline printer (see CheckPrintersReachable) says so in its message, as
// CUPS's queues and lpstat show it, and is printing (its job waits).
extern "C" void _papplPrinterCopyStateNoLock(pappl_printer_t* printer, ipp_tag_t group, ipp_t* ipp,
                                             pappl_client_t* client, cups_array_t* requested) {
    using Fn = void (*)(pappl_printer_t*, ipp_tag_t, ipp_t*, pappl_client_t*, cups_array_t*);
    static const auto original = vlapp::Original<Fn>("_papplPrinterCopyStateNoLock");
    original(printer, group, ipp, client, requested);
    // The attributes just added: the last of each name (Get-Printers holds many printers).
    ipp_attribute_t* reasons = nullptr;
    ipp_attribute_t* message = nullptr;
    ipp_attribute_t* state = nullptr;
    ipp_attribute_t* id = nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a != nullptr; a = ippNextAttribute(ipp)) {
        const char* name = ippGetName(a);
        if (name == nullptr) {
            continue;
        }
        const std::string_view n = name;
        reasons = n == "printer-state-reasons" ? a : reasons;
        message = n == "printer-state-message" ? a : message;
        state = n == "printer-state" ? a : state;
        id = n == "printer-id" ? a : id;
    }
    // The framework (1.3) records printer-id 0 for a printer added while it runs, until its next
    // start: the command line's delete and default then find no printer.
    if (id != nullptr && ippGetInteger(id, 0) == 0) {
        ippSetInteger(ipp, &id, 0, papplPrinterGetID(printer));
    }
    if (reasons == nullptr || !ippContainsString(reasons, "offline")) {
        return;
    }
    if (message != nullptr) {
        ippSetString(ipp, &message, 0, vlapp::kOfflineMessage);
    }
    if (state != nullptr) {
        ippSetInteger(ipp, &state, 0, IPP_PSTATE_PROCESSING);
    }
}

// ---- a job held until a time ----

// The framework (1.3) lists a job's reasons up to warnings-detected only: a job held with
// job-hold-until, whose only reason is job-hold-until-specified, is reported with no
// job-state-reasons at all (IPP requires them), and with other reasons without that one.
//
// The framework (1.3) also answers Get-Job-Attributes without the job's lock, while the job's
// thread may replace its message (papplJobSetMessage frees the old text under the write lock):
// the state is copied here under the job's read lock, the first member of the framework's job.
// A thread that holds it already keeps it as it is: a second read lock is counted (readers
// come first in the framework's locks), and one over its own write lock is refused.
extern "C" void _papplJobCopyStateNoLock(pappl_job_t* job, ipp_tag_t group, ipp_t* ipp,
                                         cups_array_t* requested) {
    using Fn = void (*)(pappl_job_t*, ipp_tag_t, ipp_t*, cups_array_t*);
    static const auto original = vlapp::Original<Fn>("_papplJobCopyStateNoLock");
    auto* lock = reinterpret_cast<pthread_rwlock_t*>(job);
    const bool locked = pthread_rwlock_rdlock(lock) == 0;
    original(job, group, ipp, requested);
    if (locked) {
        pthread_rwlock_unlock(lock);
    }
    if ((papplJobGetReasons(job) & PAPPL_JREASON_JOB_HOLD_UNTIL_SPECIFIED) == 0 ||
        (requested != nullptr &&
         cupsArrayFind(requested, const_cast<char*>("job-state-reasons")) == nullptr)) {
        return;
    }
    constexpr const char* kHeld = "job-hold-until-specified";
    // The framework adds job-state-reasons last, when it adds them.
    ipp_attribute_t* last = nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(ipp); a != nullptr; a = ippNextAttribute(ipp)) {
        last = a;
    }
    const char* name = last != nullptr ? ippGetName(last) : nullptr;
    if (name != nullptr && std::strcmp(name, "job-state-reasons") == 0) {
        ippSetString(ipp, &last, ippGetCount(last), kHeld);
    } else {
        ippAddString(ipp, group, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, kHeld);
    }
}

// ---- the printer's defaults ----

// The framework stores any value of a vendor attribute as a printer default, from the web
// page's Printing Defaults and from Set-Printer-Attributes: a value the printer does not offer
// (a brightness of 999) is refused there, and nothing of that change is stored.
extern "C" bool papplPrinterSetDriverDefaults(pappl_printer_t* printer,
                                              pappl_pr_driver_data_t* data, int numVendor,
                                              cups_option_t* vendor) {
    using Fn = bool (*)(pappl_printer_t*, pappl_pr_driver_data_t*, int, cups_option_t*);
    static const auto original = vlapp::Original<Fn>("papplPrinterSetDriverDefaults");
    const vlapp::Capabilities& caps = vlapp::CapabilitiesOf(printer);
    for (int i = 0; i < numVendor; ++i) {
        const vldriver::OfferedOption* o = caps.FindIpp(vendor[i].name);
        // The web form's checkboxes send "on" for true, which PAPPL reads as true.
        const std::string_view value =
            std::string_view(vendor[i].value) == "on" ? "true" : vendor[i].value;
        if (o != nullptr && o->FindIpp(value) == nullptr) {
            papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR,
                            "Printing default %s=%.64s is not a value of this printer; the "
                            "defaults are unchanged.",
                            vendor[i].name, vendor[i].value);
            return false;
        }
    }
    return original(printer, data, numVendor, vendor);
}
