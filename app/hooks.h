// Where the printer application steps into the framework beyond its callbacks: which device
// URIs may become printers, and whether DNS-SD can be used on this machine.
#pragma once

#include <pappl/pappl.h>
#include <sys/types.h>

#include <string_view>

// The framework's rule for its local socket, which this program replaces.
extern "C" char* _papplMainloopGetServerPath(const char* baseName, uid_t uid, char* buffer,
                                             size_t size);

namespace vlapp {

// A device URI a printer of ours may use: socket, usb, snmp, ipp and ipps, and dnssd where
// DNS-SD works. Files, directories and anything else are refused on every path that creates a
// printer.
bool IsPrinterDeviceUri(std::string_view uri, bool dnssd);

// Whether the Avahi daemon answers on this machine (checked once, then remembered).
bool DnssdAvailable();

// What a printer operation's request must pass before the framework handles it: a PIN of the
// right form (taken out of the request), raster documents renamed so that they are spooled.
// False after an IPP error response.
bool AdmitRequest(pappl_client_t* client);

// Whether the request is about a job of the user it names (or only reads a job's state).
bool OwnJobOperation(pappl_client_t* client);

// Whether the user is a member of the group, by the primary or a supplementary group.
bool InGroup(const char* user, gid_t group);

// Whether an authorization check is for the system's admin group (administration) rather than
// for printing.
bool IsAdminGroup(pappl_system_t* system, const char* group);

// What an offline printer says for itself.
inline constexpr const char* kOfflineMessage =
    "The printer does not answer. Check that it is on and connected: the waiting job prints "
    "when it does.";

// The message for a refused device URI.
inline constexpr const char* kDeviceUriRefused =
    "is not a printer's address: give socket://HOST[:PORT], usb://..., snmp://HOST, "
    "ipp://HOST/... or dnssd://... (`vellmar-printer-app devices` lists them)";

}  // namespace vlapp
