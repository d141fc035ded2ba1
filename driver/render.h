// Documents rendered as the CUPS chain renders them: PostScript and images made into PDF first,
// every page placed by the placement rules and drawn once by Ghostscript, run as a program of
// its own under time and memory limits, onto the printable area of the job's paper. The pages
// stream out one at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canvas.h"
#include "checkedio.h"
#include "docformat.h"
#include "error.h"
#include "model.h"
#include "placement.h"
#include "pnmstream.h"
#include "process.h"

namespace vldriver {

struct RenderOptions {
    std::optional<Scaling> scaling;  // print-scaling; none given: the format's default
    Orientation orientation = Orientation::kAbsent;
    bool gray = false;      // render in gray (monochrome jobs)
    int cpuSeconds = 300;   // processor time of each renderer process
    int wallSeconds = 900;  // the whole document
    uint64_t memoryBytes = uint64_t{2} << 30;
};

// Ghostscript (VELLMAR_GS, else /usr/bin/gs) and the image converter (VELLMAR_IMAGETOPDF, else
// vlimagetopdf beside the running program, else the installed one).
std::string GhostscriptPath();
std::string ImageConverterPath();

class DocumentRenderer {
  public:
    using Report = std::function<void(std::string_view line)>;

    explicit DocumentRenderer(Report report);
    ~DocumentRenderer();
    DocumentRenderer(const DocumentRenderer&) = delete;
    DocumentRenderer& operator=(const DocumentRenderer&) = delete;

    // Makes the document (open at fd, of a format Renders) a PDF where it is not one and lists
    // its pages. The error says what is wrong with the document.
    MaybeError Open(int fd, DocFormat format, const Paper& paper, const RenderOptions& options);
    static bool Renders(DocFormat format);
    int pageCount() const { return static_cast<int>(pages_.size()); }

    // Starts drawing the pages.
    MaybeError Start();
    // The next page's raster (the printable area of the paper); false after the last one or when
    // the renderer failed (Finish says why).
    bool NextPage(RasterFormat& format);
    // The next count lines of the page.
    bool ReadLines(uint8_t* lines, int count);
    // Waits for the renderer: the error names the page that could not be drawn and why.
    MaybeError Finish();
    // Ends the renderer now; from any thread.
    void Cancel();

  private:
    MaybeError Convert(int fd, DocFormat format);
    MaybeError Probe();
    pid_t Run(std::vector<std::string> args, int stdinFd, int stdoutFd, vlio::Fd& errors);
    int RunToEnd(std::vector<std::string> args, int stdinFd, int stdoutFd);
    void Note(std::string_view line);
    std::string Said();
    std::string ConverterError();
    std::vector<std::string> BaseArgs() const;
    void Watch();
    void KillAll();

    Report report_;
    const Paper* paper_ = nullptr;
    RenderOptions options_;
    DocFormat format_ = DocFormat::kPdf;
    vlio::Fd document_;  // the document, a PDF by now, readable from its start
    vlio::TempFile converted_;
    vlio::TempFile program_;
    std::string tmpDir_;  // the renderer's own temporary directory
    std::vector<PageInfo> pages_;
    std::vector<std::string> messages_;  // what the renderer said (for the error)

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<pid_t> children_;
    bool cancelled_ = false;
    bool timedOut_ = false;
    bool done_ = false;
    std::thread watchdog_;

    pid_t renderer_ = -1;
    vlio::Fd output_;
    LineReader rendererMessages_;
    std::optional<PnmStream> pnm_;
    int delivered_ = 0;
    bool broken_ = false;  // the page stream was not what was asked for
};

}  // namespace vldriver
