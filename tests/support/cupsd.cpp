#include "cupsd.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace vltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

}  // namespace

// The port is held after it is returned: a connection to it is closed from its own side first,
// which leaves that side in TIME_WAIT for a minute. The system gives the port to no other
// socket that asks for any free port in that time, while a server that binds it by number with
// SO_REUSEADDR (cupsd, the printer application, lpd and the tests' printers all do) takes it at
// once.
int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(s);
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const int accepted = accept(s, nullptr, nullptr);
        if (accepted >= 0) {
            close(accepted);  // this side first: its end of the connection waits
        }
    }
    close(client);
    close(s);
    return ntohs(addr.sin_port);
}

PrivateCupsd::PrivateCupsd() {
    // In /tmp, which lp can reach whatever TMPDIR says.
    char tmpl[] = "/tmp/vlcups.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        throw std::runtime_error("cannot create a directory for cupsd in /tmp");
    }
    dir_ = tmpl;
    try {
        Prepare();
    } catch (...) {
        RemoveTree(dir_);
        throw;
    }
}

PrivateCupsd::~PrivateCupsd() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    RemoveTree(dir_);
}

void PrivateCupsd::Prepare() {
    for (const char* d : {"conf", "spool", "cache", "state", "tmp", "log", "bin"}) {
        fs::create_directories(dir_ + "/" + d);
    }
    // Copies, not links: the system's directories may be closed to lp.
    for (const char* d : {"filter", "backend", "daemon", "notifier", "driver"}) {
        const fs::path from = fs::path(kSystemServerBin) / d;
        const fs::path to = dir_ + "/bin/" + d;
        fs::create_directories(to);
        if (!fs::exists(from)) {
            continue;
        }
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::permissions(to, kOpen);
        for (const auto& e : fs::directory_iterator(to)) {
            if (!e.is_symlink()) {
                fs::permissions(e.path(), kOpen);
            }
        }
    }
    port_ = FreeLoopbackPort();
    WriteFile(dir_ + "/conf/cupsd.conf",
              "Listen " + socket() + "\nListen 127.0.0.1:" + std::to_string(port_) +
                  "\nLogLevel info\nMaxLogSize 0\nBrowsing No\nDefaultAuthType None\n"
                  "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                  "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
}

bool PrivateCupsd::Start() {
    const bool asRoot = geteuid() == 0;
    std::string files = asRoot ? "User lp\nGroup lp\nSystemGroup lp\n" : "";
    files += "ServerRoot " + dir_ + "/conf\nServerBin " + dir_ + "/bin\nRequestRoot " + dir_ +
             "/spool\nCacheDir " + dir_ + "/cache\nStateDir " + dir_ + "/state\nTempDir " + dir_ +
             "/tmp\nAccessLog " + dir_ + "/log/access_log\nErrorLog " + errorLog() + "\nPageLog " +
             dir_ + "/log/page_log\n" + filesConf_;
    WriteFile(dir_ + "/conf/cups-files.conf", files);
    fs::permissions(dir_, kOpen);
    uid_t uid = 0;
    gid_t gid = 0;
    if (asRoot) {
        const passwd* lp = getpwnam("lp");
        if (lp == nullptr) {
            return false;
        }
        uid = lp->pw_uid;
        gid = lp->pw_gid;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            lchown(e.path().c_str(), uid, gid);
        }
        lchown(dir_.c_str(), uid, gid);
    }
    pid_ = fork();
    if (pid_ == 0) {
        if (asRoot && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            _exit(125);
        }
        execl(kCupsd, kCupsd, "-f", "-c", (dir_ + "/conf/cupsd.conf").c_str(), "-s",
              (dir_ + "/conf/cups-files.conf").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // lpstat -r exits 0 either way; only its words tell.
    for (int i = 0; i < 200; ++i) {
        if (Client("/usr/bin/lpstat", {"-r"}).out == "scheduler is running\n") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

RunResult PrivateCupsd::Client(const std::string& program,
                               const std::vector<std::string>& args) const {
    RunOptions opt;
    // Messages the tests read, in English.
    opt.env = {{"CUPS_SERVER", socket()}, {"LC_ALL", std::string("C")}};
    return Run(program, args, opt);
}

}  // namespace vltest
