// One job through the print filter, the same for every front end: the plan (options to per-job
// rc settings, who makes the copies, the paper, the PIN check), the print filter started on an
// unnamed rc file, pages fed onto the model's canvas, the end of the job and what to tell the
// user about it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canvas.h"
#include "copies.h"
#include "error.h"
#include "filterrun.h"
#include "model.h"
#include "options.h"

namespace vldriver {

// What the job asks for, in PPD terms (each front end maps its own names through the option
// table first).
struct JobTicket {
    std::map<std::string, std::string> marked;  // PPD keyword -> choice
    std::string user;                           // as the spooler gives them; made PJL text here
    std::string title;
    std::optional<std::string> pin;  // the hold PIN, exactly as given
    std::string pinName;             // what the user called it ("job-password"), for messages
    int copies = 1;                  // copies still to make
    bool collate = true;
    // What the front end could not honour as asked ("media=... is not a paper of ...").
    std::vector<std::string> warnings;
};

// The size of a page in points and whether its raster is gray.
struct PageSize {
    double widthPt = 0;
    double heightPt = 0;
    bool gray = false;
};

struct JobPlan {
    const Paper* paper = nullptr;
    CopyPlan copies;
    JobSetup setup;
    bool grayJob = false;  // the print filter prints every page in gray
};

// What ends a write to the printer that takes no more: once a write has waited the printer's
// limit (a cancelled job's grace) with nothing taken, the job fails and unblock is called to end
// the write.
struct OutputStall {
    std::function<void()> unblock;
    // The bytes the printer has taken so far, where the output can tell: a write that waits
    // while they grow is a slow printer's, not a stopped one's. Without it a write that waits
    // the limit counts as stopped.
    std::function<uint64_t()> taken;
    int limitSeconds = 300;  // a printer taking nothing for this long has stopped
    int graceSeconds = 10;   // after a cancel, the trailer waits this long
};

// For an output that is a TCP connection: the bytes its peer has acknowledged so far (0 when
// the system cannot tell), for OutputStall::taken.
uint64_t TcpBytesTaken(int fd);

// The print filter: VELLMAR_FILTER when set, else the rastertovellmar beside the running
// program, else the installed one (compiled in: spoolers clear the environment).
std::string PrintFilterPath();

class JobSession {
  public:
    // Lines for the user ("WARNING: ...", the print filter's messages).
    using Report = std::function<void(std::string_view line)>;
    // Where the printer job goes; false when it takes no more.
    using Output = std::function<bool(const void* data, size_t size)>;

    // model: its papers loaded. report: null writes the lines to standard error.
    JobSession(const Model& model, Report report = {});
    ~JobSession();
    JobSession(const JobSession&) = delete;
    JobSession& operator=(const JobSession&) = delete;

    // Plans the job from the ticket and the first page: the error says what to do.
    MaybeError Plan(const JobTicket& ticket, const PageSize& first);
    const JobPlan& plan() const { return plan_; }
    // Reports the ticket's warnings and each option of it that maps to nothing valid.
    void WarnAboutOptions();

    // Starts the print filter on the planned job. Its printer job goes to our standard output,
    // or, with output given, through a pipe that a thread of the session empties into output.
    MaybeError Start(Output output = {}, OutputStall stall = {});

    // Pages: BeginPage, every raster line through the canvas, EndPage. A page of another size
    // than the job's paper keeps its place on it, with a warning naming the page by its number
    // in the document; widthPt 0 when unknown.
    void BeginPage(int page, const RasterFormat& format, double widthPt, double heightPt);
    // The same for a raster that holds only the page's imaging box (see PlaceOnCanvas).
    void BeginPage(int page, const RasterFormat& format, double widthPt, double heightPt,
                   const std::array<double, 4>& imagingBox);
    CanvasWriter& canvas() { return *canvas_; }
    // False when the print filter or the copy spool takes no more.
    bool EndPage();

    // How the input ended.
    enum class Ending { kComplete, kInputEnded };
    // Ends the job: the copies still to make, the print filter's last bytes and its status.
    // The error says what went wrong and what to do.
    MaybeError Finish(Ending ending = Ending::kComplete);
    // Asks the print filter to end the printer job now (it still writes its trailer); from any
    // thread.
    void Cancel();
    // Cancelled through Cancel or by a signal (InstallCancelHandler).
    bool cancelled() const { return cancelled_ || Cancelled(); }

    // Copies of each page the print filter printed, once Finish succeeded.
    const std::vector<int>& printedPages() const { return printed_; }

  private:
    void Say(const std::string& line) const;
    void Begin(int page, const RasterFormat& format, double widthPt, double heightPt,
               const Placement& placement);
    void Pump(vlio::Fd out);
    void Watch();
    int End();
    MaybeError Failure(Ending ending, int status) const;

    const Model& model_;
    Report report_;
    JobPlan plan_;
    std::vector<std::string> warnings_;
    std::string filterPath_;
    TempFile rc_;
    PrintFilterProcess filter_;
    std::unique_ptr<CopySink> sink_;
    std::unique_ptr<CanvasWriter> canvas_;
    Output output_;
    std::thread pump_;
    std::thread watchdog_;
    OutputStall stall_;
    std::atomic<int64_t> writingSince_{0};  // steady clock, seconds; 0 while not writing
    std::atomic<bool> pumped_{false};       // the pump has ended
    std::atomic<bool> stalled_{false};
    std::atomic<bool> outputFailed_{false};
    std::atomic<bool> cancelled_{false};
    bool started_ = false;
    bool passed_ = true;  // every page reached the print filter
    std::vector<int> printed_;
};

}  // namespace vldriver
