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
#include <pappl/pappl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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
// admin group). The framework treats both alike once an authentication service is set.
extern "C" http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allowRemote,
                                                          const char* group, gid_t groupid) {
    using Fn = http_status_t (*)(pappl_client_t*, bool, const char*, gid_t);
    static const auto original = vlapp::Original<Fn>("_papplClientIsAuthorizedForGroup");
    if (!vlapp::IsAdminGroup(papplClientGetSystem(client), group)) {
        return HTTP_STATUS_CONTINUE;
    }
    return original(client, allowRemote, group, groupid);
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
