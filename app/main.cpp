// vellmar-printer-app: an IPP Everywhere printer application for the Vellmar models. PAPPL
// provides the IPP server, web interface, spooling and devices; every job goes through the
// driver's job session and the print filter.
#include <pappl/pappl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "appcore.h"
#include "checkedio.h"
#include "documents.h"
#include "hooks.h"
#include "jobs.h"
#include "server.h"

namespace vlapp {
namespace {

// Where the system keeps its state file and spool, chosen once at start.
struct SystemPaths {
    std::string baseName;  // the program's name, which names its local socket
    bool serving = false;  // the command runs the server
    std::string state;
};
SystemPaths g_paths;
int g_deviceTimeout = 300;

// The PAM service that guards administration, unless the server is told otherwise.
constexpr const char* kAuthService = "vellmar-printer-app";
constexpr const char* kAdminGroup = "lpadmin";

std::string DefaultStateDirectory(int numOptions, cups_option_t* options) {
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

// The server's options on its command line.
struct ServerOptions {
    int port = 0;
    int deviceTimeout = 300;
    pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
    const char* logFile = nullptr;
    const char* hostname = nullptr;
    const char* auth = kAuthService;  // null: no authentication service
    const char* adminGroup = kAdminGroup;
};

std::optional<int> PortOption(const char* value) {
    char* end = nullptr;
    const long v = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || v < 0 || v > 65535) {
        std::fprintf(stderr, "ERROR: Bad server-port value %s: give a port number.\n", value);
        return std::nullopt;
    }
    return static_cast<int>(v);
}

std::optional<pappl_loglevel_t> LogLevelOption(const char* value) {
    static const std::pair<const char*, pappl_loglevel_t> kLevels[] = {
        {"fatal", PAPPL_LOGLEVEL_FATAL},
        {"error", PAPPL_LOGLEVEL_ERROR},
        {"warn", PAPPL_LOGLEVEL_WARN},
        {"info", PAPPL_LOGLEVEL_INFO},
        {"debug", PAPPL_LOGLEVEL_INFO}};
    for (const auto& [name, level] : kLevels) {
        if (std::strcmp(value, name) == 0) {
            // The framework's debug level writes every request attribute to the log,
            // secure-print PINs included.
            if (std::strcmp(value, "debug") == 0) {
                std::fprintf(stderr,
                             "vellmar-printer-app: log level debug would record secure-print "
                             "PINs; logging at info.\n");
            }
            return level;
        }
    }
    std::fprintf(stderr, "ERROR: Bad log-level value %s: give fatal, error, warn or info.\n",
                 value);
    return std::nullopt;
}

std::optional<ServerOptions> ParseServerOptions(int numOptions, cups_option_t* options) {
    ServerOptions out;
    if (const char* p = cupsGetOption("server-port", numOptions, options)) {
        const std::optional<int> port = PortOption(p);
        if (!port) {
            return std::nullopt;
        }
        out.port = *port;
    }
    if (const char* t = cupsGetOption("device-timeout", numOptions, options)) {
        char* end = nullptr;
        const long v = std::strtol(t, &end, 10);
        if (end == t || *end != '\0' || v < 1 || v > 86400) {
            std::fprintf(stderr, "ERROR: Bad device-timeout value %s: give seconds.\n", t);
            return std::nullopt;
        }
        out.deviceTimeout = static_cast<int>(v);
    }
    if (const char* l = cupsGetOption("log-level", numOptions, options)) {
        const std::optional<pappl_loglevel_t> level = LogLevelOption(l);
        if (!level) {
            return std::nullopt;
        }
        out.level = *level;
    }
    out.logFile = cupsGetOption("log-file", numOptions, options);
    out.hostname = cupsGetOption("listen-hostname", numOptions, options);
    if (const char* auth = cupsGetOption("auth-service", numOptions, options)) {
        out.auth = std::strcmp(auth, "none") == 0 ? nullptr : auth;
    }
    if (const char* group = cupsGetOption("admin-group", numOptions, options)) {
        out.adminGroup = group;
    }
    return out;
}

void SetVersion(pappl_system_t* system) {
    static pappl_version_t version{};
    std::snprintf(version.name, sizeof version.name, "Vellmar Printer Application");
    std::snprintf(version.sversion, sizeof version.sversion, "%s", VL_VERSION);
    std::sscanf(VL_VERSION, "%hu.%hu.%hu", &version.version[0], &version.version[1],
                &version.version[2]);
    papplSystemSetVersions(system, 1, &version);
}

// The callbacks, filters and state of a created system.
void SetUp(pappl_system_t* system, const ServerOptions& server) {
    SetUpDrivers(system);
    AddDocumentFilters(system, kRawFormat);
    papplSystemSetEventCallback(system, OnEvent, nullptr);
    papplSystemAddTimerCallback(system, 0, 2, CheckPrintersReachable, nullptr);
    papplSystemSetFooterHTML(system, "Vellmar Printer Application");
    SetVersion(system);
    SetUpServer(system, g_paths.state + "/vellmar-printer-app.state",
                ServerSocketPath(g_paths.baseName));
    // After the saved state, which may name another group.
    papplSystemSetAdminGroup(system, server.adminGroup);
}

// Administration from other machines needs a password or an authentication service: without
// either, whoever reaches the web page first would own the printers.
bool MayListen(pappl_system_t* system, const ServerOptions& server, const char* listen) {
    char password[256] = "";
    if (std::strcmp(listen, "localhost") == 0 || server.auth != nullptr ||
        papplSystemGetPassword(system, password, sizeof password)[0] != '\0') {
        return true;
    }
    std::fprintf(stderr,
                 "ERROR: Listening on %s without an authentication service needs an "
                 "administrator password first: set it on the web page's Security page while "
                 "the application listens on localhost, or use -o auth-service=NAME.\n",
                 listen);
    return false;
}

// Commands other than the server's (drivers) need only the drivers: nothing of the server's
// state is read, made or written, whoever runs them.
pappl_system_t* CreateBareSystem() {
    pappl_system_t* system =
        papplSystemCreate(PAPPL_SOPTIONS_NONE, "Vellmar Printer Application", 0, nullptr,
                          vlio::TempDir(), "-", PAPPL_LOGLEVEL_ERROR, nullptr, false);
    if (system != nullptr) {
        SetUpDrivers(system);
    }
    return system;
}

pappl_system_t* CreateSystem(int numOptions, cups_option_t* options, void*) {
    if (!g_paths.serving) {
        return CreateBareSystem();
    }
    g_paths.state = DefaultStateDirectory(numOptions, options);
    if (!PrivateDirectory(g_paths.state) || !PrivateDirectory(SpoolDirectory())) {
        return nullptr;
    }
    const std::optional<ServerOptions> server = ParseServerOptions(numOptions, options);
    if (!server) {
        return nullptr;
    }
    g_deviceTimeout = server->deviceTimeout;
    const std::string defaultLog = g_paths.state + "/vellmar-printer-app.log";
    const char* listen = server->hostname != nullptr ? server->hostname : "localhost";
    // No log page: it offers the debug level, which would record secure-print PINs. The web
    // page's own password only where no authentication service guards administration. No TLS:
    // the framework lists an ipps URI only for clients from elsewhere while it names TLS among
    // every printer's security schemes, which IPP clients on this host then find inconsistent;
    // without TLS the framework refuses administration from other hosts, where a password
    // would cross the network in the clear.
    pappl_soptions_t soptions =
        PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_NO_TLS;
    if (server->auth == nullptr) {
        soptions |= PAPPL_SOPTIONS_WEB_SECURITY;
    }
    pappl_system_t* system = papplSystemCreate(
        soptions, "Vellmar Printer Application", server->port, "_print,_universal",
        SpoolDirectory().c_str(), server->logFile != nullptr ? server->logFile : defaultLog.c_str(),
        server->level, server->auth, false);
    if (system == nullptr) {
        std::fprintf(stderr, "ERROR: Cannot create the printer application's system.\n");
        return nullptr;
    }
    SetUp(system, *server);
    // The local host only unless told otherwise; administration from elsewhere needs the
    // system's authentication.
    if (!MayListen(system, *server, listen) || !papplSystemAddListeners(system, listen)) {
        if (std::strcmp(listen, "localhost") != 0 || server->auth != nullptr) {
            std::fprintf(stderr, "ERROR: Cannot listen on %s port %d.\n", listen, server->port);
        }
        papplSystemDelete(system);
        return nullptr;
    }
    return system;
}

}  // namespace

int DeviceTimeoutSeconds() {
    return g_deviceTimeout;
}

const std::string& StateDirectory() {
    return g_paths.state;
}

std::string SpoolDirectory() {
    return g_paths.state + "/spool";
}

}  // namespace vlapp

int main(int argc, char* argv[]) {
    const char* slash = std::strrchr(argv[0], '/');
    vlapp::g_paths.baseName = slash != nullptr ? slash + 1 : argv[0];
    const std::string command = argc > 1 ? argv[1] : "";
    vlapp::g_paths.serving = command == "server";
    if (command == "devices" && !vlapp::DnssdAvailable()) {
        std::fprintf(stderr,
                     "%s: DNS-SD is not available (avahi-daemon is not running): network "
                     "printers are not listed; add them by their address, socket://HOST.\n",
                     vlapp::g_paths.baseName.c_str());
    }
    const int status = papplMainloop(argc, argv, VL_VERSION, nullptr, vlapp::DriverCount(),
                                     vlapp::Drivers(), vlapp::AutoAdd, vlapp::DriverCallback,
                                     nullptr, nullptr, vlapp::CreateSystem, nullptr, nullptr);
    // The framework leaves its local socket behind when the server ends.
    if (command == "server") {
        unlink(vlapp::ServerSocketPath(vlapp::g_paths.baseName).c_str());
    }
    return status;
}
