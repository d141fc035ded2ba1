// The printer application's side of the driver: what a model offers through IPP, and one job
// driven through the print filter. The only place the app reaches into the CUPS-side library.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vlapp {

// A media size the model prints: PWG self-describing name and size in hundredths of mm.
struct MediaSize {
    std::string pwgName;
    std::string paper;  // the model's paper name ("A4")
    int width = 0;
    int length = 0;
    int left = 0;  // imageable area margins, hundredths of mm
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// A printer setting of the model offered as a vendor attribute ("<name>", "<name>-default",
// "<name>-supported").
struct VendorOption {
    enum class Kind { kBoolean, kKeyword, kRange };
    std::string name;     // IPP attribute name
    std::string keyword;  // the option's keyword on the CUPS side
    std::string label;    // what people read: the PPD's text for the option
    Kind kind = Kind::kKeyword;
    std::vector<std::string> keywords;       // kKeyword: IPP values, in order
    std::vector<std::string> keywordLabels;  // and the PPD's text for each
    int min = 0;                             // kRange
    int max = 0;
    std::string defaultValue;  // IPP value as text ("true", "vivid", "-3")
};

struct Capabilities {
    std::string model;
    std::vector<MediaSize> media;
    std::string defaultMedia;          // PWG name
    std::vector<std::string> sources;  // PWG media-source keywords
    std::string defaultSource;
    std::vector<std::string> types;  // PWG media-type keywords
    std::string defaultType;
    std::vector<std::string> bins;  // PWG output-bin keywords
    bool longEdge = false;
    bool shortEdge = false;
    bool color = true;
    std::vector<VendorOption> vendor;
};

// Models installed under the model root (directories with a paper info file), sorted.
std::vector<std::string> InstalledModels();

// Reads the model's paper tables, function list and rc file. Empty on success, else a message
// naming the file and what to do.
std::string LoadCapabilities(const std::string& model, Capabilities& caps);

// What a job asks for, in IPP terms.
struct JobOptions {
    std::string media;      // PWG media size name
    std::string source;     // media-source
    std::string type;       // media-type
    std::string outputBin;  // output-bin
    std::string colorMode;  // print-color-mode: "auto", "color", "monochrome"
    std::string sides;      // "one-sided", "two-sided-long-edge", "two-sided-short-edge"
    std::map<std::string, std::string> vendor;  // vendor attribute -> value text
    std::string user;
    std::string title;
    // Secure-print PIN: exactly 4 digits, or the job is refused. It reaches the print filter
    // through PASSWORD only.
    std::string password;
    int copies = 1;
};

// One page's raster as the framework delivers it: 8-bit gray or RGB lines.
struct PageFormat {
    int width = 0;
    int height = 0;
    int channels = 3;
    double widthPt = 0;  // page size in points
    double heightPt = 0;
};

// A job in progress: pages are pushed line by line, placed on the model's canvas and piped
// into the print filter; the printer job it writes goes to output. Not thread-safe; Cancel may
// be called from another thread.
class PrintJob {
  public:
    using Output = std::function<bool(const void* data, size_t size)>;
    using Log = std::function<void(const std::string& line)>;

    PrintJob(Capabilities caps, JobOptions options, Output output, Log log);
    ~PrintJob();
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    // The print filter starts with the first page, whose size decides the paper.
    bool StartPage(const PageFormat& format);
    bool WriteLine(const uint8_t* line);
    bool EndPage();
    // Ends the job: waits for the print filter and the last bytes. False with message() set
    // when something went wrong.
    bool Finish();
    // Asks the print filter to end the printer job now (it still writes its trailer).
    void Cancel();

    int pagesDone() const { return pages_; }
    const std::string& message() const { return message_; }

  private:
    struct Impl;
    bool Fail(const std::string& message);

    std::unique_ptr<Impl> impl_;
    int pages_ = 0;
    std::string message_;
};

}  // namespace vlapp
