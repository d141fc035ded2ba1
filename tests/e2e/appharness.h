// The printer application under test: started on a free loopback port with its own state
// directory and model root, a socket the test listens on as the printer, IPP requests through
// libcups, and the printed pages read back with the job decoder.
#pragma once

#include <cups/cups.h>
#include <cups/raster.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cupsd.h"  // FreeLoopbackPort
#include "process.h"
#include "receivedjobs.h"

namespace vltest {

// A printer on 127.0.0.1 that keeps the bytes of every connection as one job.
class SocketPrinter : public ReceivedJobs {
  public:
    explicit SocketPrinter(int port = 0);  // 0: a free port
    ~SocketPrinter();
    SocketPrinter(const SocketPrinter&) = delete;
    SocketPrinter& operator=(const SocketPrinter&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve();
    int listen_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// vellmar-printer-app server on a free port; a sandbox model root with the bundled model.
class PrinterApp {
  public:
    // extraEnv: more environment for the server (VELLMAR_FILTER, ...). serverOptions: its
    // "-o" options; by default no authentication service, so that the tests administer it
    // from the local host as its owner would before setting one.
    explicit PrinterApp(const std::map<std::string, std::optional<std::string>>& extraEnv = {},
                        const std::vector<std::string>& serverOptions = {"auth-service=none"});
    ~PrinterApp();
    PrinterApp(const PrinterApp&) = delete;
    PrinterApp& operator=(const PrinterApp&) = delete;

    bool running() const { return ready_; }
    // For failure messages: whether the server still runs, its output and the log's end.
    std::string Diagnostics();
    // Ends the server (SIGTERM) and removes the local socket it leaves behind.
    void Stop();
    const std::string& startError() const { return startError_; }
    int port() const { return port_; }
    std::string dir() const { return dir_.path(); }
    std::string stateDir() const { return dir_ / "state"; }
    std::string tmpDir() const { return dir_ / "tmp"; }
    std::string logFile() const { return dir_ / "app.log"; }
    std::string modelRoot() const { return dir_ / "root"; }
    std::string printerUri(const std::string& name) const;

    // The app's own command line against this server (add, jobs, ...).
    RunResult Command(const std::vector<std::string>& args) const;
    // The same through the server's local socket (as its administrator).
    RunResult LocalCommand(const std::vector<std::string>& args) const;
    // The path of that socket.
    std::string SocketPath() const;
    bool AddPrinter(const std::string& name, const std::string& deviceUri, std::string& error);

    // An IPP request to path on this server; the response, or null.
    IppPtr Request(ipp_t* request, const std::string& path, const std::string& file = {}) const;
    // Print-Job of file; extra adds job attributes. Returns the job id, 0 on failure.
    int PrintFile(const std::string& printer, const std::string& file, const std::string& format,
                  const std::function<void(ipp_t*)>& extra = {}, std::string* error = nullptr);
    // job-state, job-state-message, job-impressions-completed.
    struct JobStatus {
        int state = 0;
        std::string message;
        int impressions = -1;
        std::string reasons;
    };
    JobStatus Status(const std::string& printer, int jobId) const;
    // Waits until the job is completed, canceled or aborted.
    JobStatus WaitForJobEnd(const std::string& printer, int jobId, int timeoutMs) const;
    bool Cancel(const std::string& printer, int jobId) const;
    IppPtr PrinterAttributes(const std::string& printer) const;

  private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string startError_;
};

// A PWG raster document made with libcups: pages of one gray level (or colour) with a black
// square near the top-left corner, so that turned pages show.
struct TestPage {
    bool color = false;
    uint8_t level = 128;  // gray level, or the red of an RGB page (green, blue: 255 - level)
    std::string media = "iso_a4_210x297mm";
};
void WritePwgDocument(const std::string& path, const std::vector<TestPage>& pages,
                      const std::string& sides = "one-sided");

// What one printed page shows.
struct PrintedPage {
    uint32_t width = 0;
    uint32_t height = 0;
    bool color = false;
    int center = -1;  // first channel at the page centre
    bool markTopLeft = false;
    bool markBottomRight = false;
};
struct PrintedJob {
    std::vector<std::pair<std::string, std::string>> pjl;
    std::vector<PrintedPage> pages;
    std::string Pjl(const std::string& key) const;  // "" when missing
};
// Decodes a printer job; throws vljob::JobError when it is damaged.
PrintedJob ReadPrintedJob(const std::string& data);

inline constexpr int kMarkFrom = 200;  // the square covers pixels 200..399 of both axes
inline constexpr int kMarkTo = 400;

}  // namespace vltest
