/*
 * Runs the printer application as a child process for end-to-end tests and stands in for the
 * printer on the far end. PrinterApp copies the model files into a private root, starts the server
 * with its own environment, port and state directory, and waits until it accepts connections;
 * after that each IPP call opens a fresh connection through the CUPS library. SocketPrinter
 * listens on loopback in a background thread and stores the bytes of each accepted connection as
 * one job, guarded by mutex_ and announced on changed_. WritePwgDocument builds input pages with a
 * dark mark, and ReadPrintedJob decodes captured bytes back into PJL settings and per-page probes.
 */
#include "appharness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "jobdecode.h"
#include "pageprobe.h"

namespace vltest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string AppBin() {
    return BinDir() + "/vellmar-printer-app";
}

// True once something accepts a TCP connection on the loopback port; the connection is closed at
// once without sending anything.
bool Answers(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

}  // namespace

// ---- SocketPrinter ----------------------------------------------------------------------------

SocketPrinter::SocketPrinter(int port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again while connections from an earlier run still
    // linger in TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 4) != 0) {
        throw std::runtime_error(std::string("cannot listen as the printer: ") +
                                 std::strerror(errno));
    }
    // With port 0 the kernel picks a free port at bind, and getsockname reports the one actually
    // bound into port_.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the socket is listening and port_ is known.
    thread_ = std::thread([this] { Serve(); });
}

// Order matters: stop_ is set under the lock before shutdown wakes the blocked accept4, so Serve
// sees it and returns, and the socket is closed only after join so the thread never uses a closed
// descriptor. If a client still holds a connection open, join waits until that client closes it.
SocketPrinter::~SocketPrinter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
}

void SocketPrinter::Serve() {
    for (;;) {
        const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // Interrupted or aborted accepts are retried; any other failure, or any failure once stop_
        // is set, ends the thread.
        if (c < 0) {
            std::lock_guard lock(mutex_);
            if (stop_ || (errno != EINTR && errno != ECONNABORTED)) {
                return;
            }
            continue;
        }
        // Connections are served one at a time; others wait in the backlog of 4 until this one
        // reaches end of input.
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = read(c, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // Each chunk is appended and announced as it arrives, so a waiter can see part of a
            // job before the sender closes.
            std::lock_guard lock(mutex_);
            current_.append(buf.data(), static_cast<size_t>(n));
            changed_.notify_all();
        }
        close(c);
        // End of input or a read error closes the job: the collected bytes become one entry of
        // jobs_, even when there are none, and current_ starts over.
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(current_));
        current_.clear();
        changed_.notify_all();
    }
}

// ---- PrinterApp -------------------------------------------------------------------------------

PrinterApp::PrinterApp(const std::map<std::string, std::optional<std::string>>& extraEnv,
                       const std::vector<std::string>& serverOptions) {
    // fs::copy_file with default options fails when the target exists, so the model root must not
    // already hold these files.
    const std::string inf = modelRoot() + "/VLC3500/bin/inf";
    MakeDirs(inf);
    MakeDirs(tmpDir());
    for (const auto& e : fs::directory_iterator(SourceDir() + "/models/VLC3500")) {
        fs::copy_file(e.path(), inf + "/" + e.path().filename().string());
    }
    port_ = FreeLoopbackPort();
    // Entries from extraEnv override these. A nullopt value removes the variable from the child's
    // environment: every name in env is dropped from the inherited list, and only names with a
    // value are added back. Example: {"TMPDIR", nullopt} leaves TMPDIR unset in the server.
    std::map<std::string, std::optional<std::string>> env = {
        {"VELLMAR_ROOT", modelRoot()},
        {"VELLMAR_FILTER", FilterBin()},
        {"TMPDIR", tmpDir()},
    };
    for (const auto& [k, v] : extraEnv) {
        env[k] = v;
    }
    // The framework names its local socket after the program: a name of its own keeps this
    // instance off the socket of an installed application and of other tests.
    std::vector<std::string> args = {"vltest-app-" + std::to_string(port_),
                                     "server",
                                     "-o",
                                     "state-directory=" + stateDir(),
                                     "-o",
                                     "server-port=" + std::to_string(port_),
                                     "-o",
                                     "log-file=" + logFile(),
                                     "-o",
                                     "log-level=info"};
    // Each extra option becomes a "-o" pair after the fixed ones.
    for (const std::string& option : serverOptions) {
        args.insert(args.end(), {"-o", option});
    }
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) {
            envText.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        if (v) {
            envText.push_back(k + "=" + *v);
        }
    }
    // argv and envp point into args and envText, which stay unchanged until execve, so the
    // pointers remain valid in the child.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string out = dir_ / "server.out";
    pid_ = fork();
    // In the child, output and errors go to server.out, input comes from /dev/null, and setpgid
    // makes the server leader of its own process group; 127 is the exit status when execve fails.
    if (pid_ == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        setpgid(0, 0);
        execve(AppBin().c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // Polls every 50 ms for up to 30 s. If the child exits early, the wait ends and pid_ is
    // cleared; a timeout leaves pid_ set, so Stop still terminates the process.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (Answers(port_)) {
            ready_ = true;
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only when the server never answered; ready_ stays false and startError_ carries the
    // server's captured output.
    startError_ = "the printer application did not start: " + ReadFile(out);
}

PrinterApp::~PrinterApp() {
    Stop();
}

// Sends SIGTERM first, then after 20 s SIGKILL and a blocking wait. pid_ becomes -1, so a second
// call only repeats the socket cleanup.
void PrinterApp::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid_ = -1;
    }
    // The framework leaves its local socket behind (in /run for root, else in TMPDIR).
    const std::string base = "vltest-app-" + std::to_string(port_);
    // Both possible socket paths are removed whatever the user id. Example: port 8631 and uid 1000
    // with no TMPDIR give /tmp/vltest-app-86311000.sock; as root the path is
    // /run/vltest-app-8631.sock.
    const char* tmp = std::getenv("TMPDIR");
    unlink(("/run/" + base + ".sock").c_str());
    unlink((std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + base +
            std::to_string(getuid()) + ".sock")
               .c_str());
}

std::string PrinterApp::Diagnostics() {
    std::string text;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        text = WIFSIGNALED(status)
                   ? "the server died of signal " + std::to_string(WTERMSIG(status))
                   : "the server exited with " + std::to_string(WEXITSTATUS(status));
        pid_ = -1;
    } else {
        text = pid_ > 0 ? "the server runs" : "the server is not running";
    }
    const std::string log = ReadFile(logFile());
    return text + "\n" + ReadFile(dir_ / "server.out") + "\nlog end:\n" +
           log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

std::string PrinterApp::printerUri(const std::string& name) const {
    return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + name;
}

RunResult PrinterApp::Command(const std::vector<std::string>& args) const {
    RunOptions opt;
    opt.env["VELLMAR_ROOT"] = modelRoot();
    return Run(AppBin(), args, opt);
}

// Runs the tool under the server's program name, so it derives the same local socket name as this
// server instance (see SocketPath).
RunResult PrinterApp::LocalCommand(const std::vector<std::string>& args) const {
    RunOptions opt;
    opt.env["VELLMAR_ROOT"] = modelRoot();
    opt.argv0 = "vltest-app-" + std::to_string(port_);
    return Run(AppBin(), args, opt);
}

// Follows the same rule as the cleanup in Stop: /run for root, else TMPDIR (or /tmp when it is
// unset or empty) with the uid appended to the name.
std::string PrinterApp::SocketPath() const {
    const std::string base = "vltest-app-" + std::to_string(port_);
    const char* tmp = std::getenv("TMPDIR");
    return getuid() == 0 ? "/run/" + base + ".sock"
                         : std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + base +
                               std::to_string(getuid()) + ".sock";
}

bool PrinterApp::AddPrinter(const std::string& name, const std::string& deviceUri,
                            std::string& error) {
    // Adds the printer through the system URI with the VLC3500 driver; error receives the tool's
    // combined output even on success.
    const RunResult r =
        Command({"add", "-u", "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/system", "-d",
                 name, "-m", "vellmar_VLC3500", "-v", deviceUri});
    error = r.out + r.err;
    return r.status == 0;
}

// Each request uses a new unencrypted connection with a 30 s timeout. When connecting fails, the
// request is deleted here, because on the other path cupsDoRequest or cupsDoFileRequest takes
// ownership of it. A null result means no connection or no response.
IppPtr PrinterApp::Request(ipp_t* request, const std::string& path, const std::string& file) const {
    http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                                30000, nullptr);
    if (http == nullptr) {
        ippDelete(request);
        return nullptr;
    }
    // An empty file name sends the request alone; otherwise the file follows it as the document.
    ipp_t* response = file.empty() ? cupsDoRequest(http, request, path.c_str())
                                   : cupsDoFileRequest(http, request, path.c_str(), file.c_str());
    httpClose(http);
    return IppPtr(response);
}

int PrinterApp::PrintFile(const std::string& printer, const std::string& file,
                          const std::string& format, const std::function<void(ipp_t*)>& extra,
                          std::string* error) {
    ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(printer).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "apptest");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 format.c_str());
    // Lets a test add job attributes before the request is sent.
    if (extra) {
        extra(req);
    }
    IppPtr resp = Request(req, "/ipp/print/" + printer, file);
    // Any status above IPP_STATUS_OK_CONFLICTING counts as failure and returns 0, putting the IPP
    // status text and the last CUPS error into error when the caller asked for it.
    if (!resp || ippGetStatusCode(resp.get()) > IPP_STATUS_OK_CONFLICTING) {
        if (error != nullptr) {
            *error = resp ? ippErrorString(ippGetStatusCode(resp.get())) + std::string(": ") +
                                cupsLastErrorString()
                          : cupsLastErrorString();
        }
        return 0;
    }
    return ippGetInteger(ippFindAttribute(resp.get(), "job-id", IPP_TAG_INTEGER), 0);
}

PrinterApp::JobStatus PrinterApp::Status(const std::string& printer, int jobId) const {
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(printer).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    IppPtr resp = Request(req, "/ipp/print/" + printer);
    JobStatus s;
    // Without a response the default JobStatus is returned unchanged.
    if (!resp) {
        return s;
    }
    s.state = ippGetInteger(ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM), 0);
    if (const char* m = ippGetString(
            ippFindAttribute(resp.get(), "job-state-message", IPP_TAG_TEXT), 0, nullptr)) {
        s.message = m;
    }
    if (ipp_attribute_t* a =
            ippFindAttribute(resp.get(), "job-impressions-completed", IPP_TAG_INTEGER)) {
        s.impressions = ippGetInteger(a, 0);
    }
    if (ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
        // All reasons arrive as one comma-separated text, cut to 1023 characters.
        char text[1024];
        ippAttributeString(a, text, sizeof text);
        s.reasons = text;
    }
    return s;
}

PrinterApp::JobStatus PrinterApp::WaitForJobEnd(const std::string& printer, int jobId,
                                                int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    JobStatus s;
    while (Clock::now() < deadline) {
        s = Status(printer, jobId);
        // Canceled, aborted and completed are the states at or above IPP_JSTATE_CANCELED, so any
        // of them ends the wait; on timeout the last status read is returned.
        if (s.state >= IPP_JSTATE_CANCELED) {
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
}

bool PrinterApp::Cancel(const std::string& printer, int jobId) const {
    ipp_t* req = ippNewRequest(IPP_OP_CANCEL_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(printer).c_str());
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    IppPtr resp = Request(req, "/ipp/print/" + printer);
    // Only a plain IPP_STATUS_OK counts; an OK with ignored or conflicting attributes gives false.
    return resp && ippGetStatusCode(resp.get()) == IPP_STATUS_OK;
}

IppPtr PrinterApp::PrinterAttributes(const std::string& printer) const {
    ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(printer).c_str());
    return Request(req, "/ipp/print/" + printer);
}

// ---- Documents and printed jobs ---------------------------------------------------------------

void WritePwgDocument(const std::string& path, const std::vector<TestPage>& pages,
                      const std::string& sides) {
    // Writes a PWG raster at 600 dpi in which each page has one uniform level and a black square
    // over columns and rows kMarkFrom to kMarkTo - 1; each header also carries the total page
    // count.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
    for (const TestPage& p : pages) {
        cups_page_header2_t h;
        cupsRasterInitPWGHeader(&h, pwgMediaForPWG(p.media.c_str()), p.color ? "srgb_8" : "sgray_8",
                                600, 600, sides.c_str(), "normal");
        h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages.size());
        cupsRasterWriteHeader2(r, &h);
        // Example for a colour page at level 200: plain pixels are (200, 55, 55), the first
        // channel at the level and the others at 255 minus it; a grey page writes the level
        // itself.
        const int bpp = p.color ? 3 : 1;
        std::vector<unsigned char> plain(h.cupsBytesPerLine);
        std::vector<unsigned char> marked(h.cupsBytesPerLine);
        for (unsigned x = 0; x < h.cupsWidth; ++x) {
            for (int c = 0; c < bpp; ++c) {
                const unsigned char v =
                    p.color ? static_cast<unsigned char>(c == 0 ? p.level : 255 - p.level)
                            : p.level;
                plain[x * bpp + c] = v;
                const bool inMark =
                    static_cast<int>(x) >= kMarkFrom && static_cast<int>(x) < kMarkTo;
                marked[x * bpp + c] = inMark ? 0 : v;
            }
        }
        // Rows inside the mark use the line with black columns and other rows the plain line, so
        // the mark is the square where both ranges meet.
        for (unsigned y = 0; y < h.cupsHeight; ++y) {
            const bool inMark = static_cast<int>(y) >= kMarkFrom && static_cast<int>(y) < kMarkTo;
            cupsRasterWritePixels(r, inMark ? marked.data() : plain.data(), h.cupsBytesPerLine);
        }
    }
    cupsRasterClose(r);
    close(fd);
}

// The first matching key wins; an absent key and an empty value both give an empty string.
std::string PrintedJob::Pjl(const std::string& key) const {
    for (const auto& [k, v] : pjl) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

PrintedJob ReadPrintedJob(const std::string& data) {
    PrintedJob job;
    vljob::JobReader reader(data);
    // The PJL settings come from the envelope header, before any page is read.
    job.pjl = reader.envelope().header.settings;
    while (reader.NextPage()) {
        const vljob::PageHeader& h = reader.header();
        PrintedPage page;
        page.width = h.width;
        page.height = h.height;
        page.color = h.IsColor();
        // Every page is probed at the same coordinate, the middle of the mark; its center value
        // and mark corners are copied into the page.
        const PageProbe probe = ProbePage(reader, (kMarkFrom + kMarkTo) / 2);
        page.center = probe.center;
        page.markTopLeft = probe.markTopLeft;
        page.markBottomRight = probe.markBottomRight;
        job.pages.push_back(page);
    }
    return job;
}

}  // namespace vltest
