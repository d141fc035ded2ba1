// The server's life: its local socket open to administrators only, its state file saved whole
// or not at all and mended before it is loaded, waiting jobs started at once after a restart,
// and a prompt stop on SIGTERM that keeps every job for the next start.
#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appcore.h"
#include "checkedio.h"
#include "hooks.h"
#include "jobs.h"
#include "pin.h"

namespace vlapp {
namespace {

struct ServerState {
    std::string stateFile;
    std::string socket;
    std::atomic<bool> stopping{false};
};
ServerState g_server;

void OnStopSignal(int) {
    g_server.stopping = true;
}

// ---- The saved state ----

// A "Job" line with state="5" (processing) or "6" (stopped) comes back pending: no job runs
// after a restart until the framework starts it, and the framework starts only pending ones.
std::string RequeuedJobLine(const std::string& line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        const size_t key = line.find(' ', i);
        if (key == std::string::npos) {
            break;
        }
        out.append(line, i, key + 1 - i);
        const size_t eq = line.find("=\"", key + 1);
        if (eq == std::string::npos) {
            i = key + 1;
            break;
        }
        size_t end = eq + 2;
        while (end < line.size() && line[end] != '"') {
            end += line[end] == '\\' ? 2 : 1;
        }
        const std::string name = line.substr(key + 1, eq - key - 1);
        const std::string value = line.substr(eq + 2, end - eq - 2);
        out += name + "=\"" +
               (name == "state" && (value == "5" || value == "6") ? std::string("3") : value) +
               "\"";
        i = end + 1;
    }
    out.append(line, std::min(i, line.size()), std::string::npos);
    return out;
}

void RequeueProcessingJobs(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return;
    }
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += (line.starts_with("Job ") ? RequeuedJobLine(line) : line) + "\n";
    }
    in.close();
    const std::string tmp = path + ".new";
    std::ofstream out(tmp, std::ios::trunc);
    if (out << text && out.flush()) {
        out.close();
        rename(tmp.c_str(), path.c_str());
    } else {
        unlink(tmp.c_str());
    }
}

// The framework adds a restored job's identity attributes and then reads the saved ones after
// them: every such attribute would be there twice.
void DropSavedIdentities(const std::string& file) {
    vlio::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> attrs(ippNew(), ippDelete);
    if (!fd.valid() || ippReadFile(fd.get(), attrs.get()) != IPP_STATE_DATA) {
        return;
    }
    for (const char* name : {"job-id", "job-uri", "job-uuid", "job-printer-uri", "job-name",
                             "job-originating-user-name"}) {
        while (ipp_attribute_t* a = ippFindAttribute(attrs.get(), name, IPP_TAG_ZERO)) {
            ippDeleteAttribute(attrs.get(), a);
        }
    }
    const std::string tmp = file + ".new";
    vlio::Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.valid() && ippWriteFile(out.get(), attrs.get()) == IPP_STATE_DATA &&
        fsync(out.get()) == 0) {
        rename(tmp.c_str(), file.c_str());
    } else {
        unlink(tmp.c_str());
    }
}

void DropSavedIdentitiesInSpool() {
    const std::string spool = SpoolDirectory();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(spool.c_str()), closedir);
    while (const dirent* e = dir ? readdir(dir.get()) : nullptr) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.ends_with(".ipp")) {
            DropSavedIdentities(spool + "/" + name);
        }
    }
}

// A saved state is whole when its last line is complete and, once it lists printers, closes
// the last of them.
bool WholeState(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (s.empty() || s.back() != '\n') {
        return false;
    }
    return s.find("\n<Printer ") == std::string::npos && !s.starts_with("<Printer ")
               ? true
               : s.ends_with("</Printer>\n");
}

bool SaveState(pappl_system_t* system, void*) {
    const std::string tmp = g_server.stateFile + ".new";
    unlink(tmp.c_str());
    bool ok = papplSystemSaveState(system, tmp.c_str()) && WholeState(tmp);
    if (ok) {
        vlio::Fd fd(open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
        ok = fd.valid() && fsync(fd.get()) == 0 &&
             rename(tmp.c_str(), g_server.stateFile.c_str()) == 0;
    }
    if (!ok) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR,
                 "Cannot save the printers and their settings in %s: %s. The last saved state "
                 "is kept; free space there.",
                 g_server.stateFile.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
    return ok;
}

// ---- Start and stop ----

// The local socket: the framework makes it open to everyone. It is for administrators: the
// server's own user, root, and the admin group.
void RestrictSocket(pappl_system_t* system) {
    char group[256] = "";
    papplSystemGetAdminGroup(system, group, sizeof group);
    const struct group* g = group[0] != '\0' ? getgrnam(group) : nullptr;
    const bool shared = g != nullptr && chown(g_server.socket.c_str(), -1, g->gr_gid) == 0;
    chmod(g_server.socket.c_str(), shared ? 0770 : 0700);
}

// Starts every printer's waiting jobs: the framework starts restored jobs only when another
// job arrives.
void StartWaitingJobs(pappl_printer_t* printer, void*) {
    if (papplPrinterGetNumberOfActiveJobs(printer) > 0) {
        papplPrinterResume(printer);
    }
}

bool OnStart(pappl_system_t* system, void*) {
    // The framework installs its own handlers when it starts; it would wait for every queued
    // job, up to a minute, before it stops.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    RestrictSocket(system);
    RemoveStalePins(system);
    papplSystemIteratePrinters(system, StartWaitingJobs, nullptr);
    return false;  // once
}

// Stops at once on SIGTERM: the printing jobs end their printer jobs with the trailer, the state
// keeps every unfinished job (it prints again after the next start), and nothing is left.
bool CheckStop(pappl_system_t* system, void*) {
    if (!g_server.stopping) {
        return true;
    }
    papplLog(system, PAPPL_LOGLEVEL_INFO, "Stopping: unfinished jobs print after the next start.");
    // Saved first, with the jobs that print now still unfinished.
    SaveState(system, nullptr);
    CancelRunningJobs();
    unlink(g_server.socket.c_str());
    _exit(0);
}

}  // namespace

void SetUpServer(pappl_system_t* system, const std::string& stateFile, const std::string& socket) {
    g_server.stateFile = stateFile;
    g_server.socket = socket;
    RequeueProcessingJobs(stateFile);
    DropSavedIdentitiesInSpool();
    papplSystemLoadState(system, stateFile.c_str());
    papplSystemSetSaveCallback(system, SaveState, nullptr);
    papplSystemAddTimerCallback(system, 0, 0, OnStart, nullptr);
    papplSystemAddTimerCallback(system, 0, 1, CheckStop, nullptr);
}

std::string ServerSocketPath(const std::string& baseName) {
    char path[1024] = "";
    return _papplMainloopGetServerPath(baseName.c_str(), getuid(), path, sizeof path);
}

bool ServerStopping() {
    return g_server.stopping;
}

}  // namespace vlapp
