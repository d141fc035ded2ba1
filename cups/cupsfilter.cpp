// rastertovellmar-cups: the CUPS filter. Reads the spooler's page raster, places each page on
// the model's canvas and drives the print filter with a per-job rc file.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.h"
#include "copies.h"
#include "filterrun.h"
#include "model.h"
#include "options.h"
#include "ppdgen.h"

// A queue with a PPD keeps its defaults and option mapping in the PPD; libcups's PPD functions
// are the way to read them and are marked deprecated only in favour of driverless printing.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using vlcups::Paper;

struct PpdCloser {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
struct RasterCloser {
    void operator()(cups_raster_t* r) const { cupsRasterClose(r); }
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdCloser>;
using RasterPtr = std::unique_ptr<cups_raster_t, RasterCloser>;

struct Options {
    int count = 0;
    cups_option_t* options = nullptr;
    ~Options() { cupsFreeOptions(count, options); }
    const char* Get(const char* name) const { return cupsGetOption(name, count, options); }
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

// The model name becomes a directory name: letters, digits, '-' and '_' only.
bool IsModelName(std::string_view name) {
    if (name.empty() || name.size() > 31) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

bool IsFalse(const char* value) {
    return value != nullptr && (std::strcmp(value, "false") == 0 || std::strcmp(value, "no") == 0 ||
                                std::strcmp(value, "off") == 0);
}

// Collated unless the job asks otherwise.
bool WantsCollate(const Options& opts) {
    if (const char* mdh = opts.Get("multiple-document-handling")) {
        if (std::strcmp(mdh, "separate-documents-uncollated-copies") == 0) {
            return false;
        }
    }
    return !IsFalse(opts.Get("collate"));
}

// 8-bit chunky gray or RGB, as the spooler renders for this driver's PPD.
bool FormatOf(const cups_page_header2_t& h, vlcups::RasterFormat& f) {
    if (h.cupsBitsPerColor != 8 || h.cupsColorOrder != CUPS_ORDER_CHUNKED) {
        return false;
    }
    f.width = static_cast<int>(h.cupsWidth);
    f.height = static_cast<int>(h.cupsHeight);
    f.inverted = false;
    switch (h.cupsColorSpace) {
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            f.channels = 1;
            break;
        case CUPS_CSPACE_K:
            f.channels = 1;
            f.inverted = true;
            break;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            f.channels = 3;
            break;
        default:
            return false;
    }
    return h.cupsBitsPerPixel == static_cast<unsigned>(8 * f.channels) &&
           h.cupsBytesPerLine == static_cast<unsigned>(f.width * f.channels) && f.width > 0 &&
           f.height > 0 && f.width <= 65535 && f.height <= 65535;
}

std::string PpmHeader(const Paper& paper) {
    return "P6\n" + std::to_string(paper.pixelWidth) + " " + std::to_string(paper.pixelHeight) +
           "\n255\n";
}

// What the print filter's exit status means for the user, and what to do about it.
std::string FilterFailure(int status, const vlcups::Model& model, const std::string& paper,
                          const std::string& path) {
    switch (status) {
        case 1:
            return "The print filter could not read its files (see the message above). Check "
                   "that the model files are installed in " +
                   model.dir + " and readable by the lp user.";
        case 2:
            return "The print filter " + path +
                   " refused its command line: it does not belong to this CUPS filter. "
                   "Reinstall the driver.";
        case 5:
            return "The job settings were refused. Reinstall the driver.";
        case 6:
        case 7:
            return "The paper " + paper + " is missing from " + model.dir +
                   "/paperinfo. Choose another media size or reinstall the model files.";
        case 13:
        case 14:
            return "The ImagingArea or PaperDimension file in " + model.dir +
                   " has a damaged line for " + paper + ". Reinstall the model files.";
        case 126:
        case 127:
            return "The print filter " + path +
                   " cannot be run. Install the driver (cmake --install) or point "
                   "VELLMAR_FILTER at it (SetEnv in cupsd.conf).";
        default:
            if (status > 128) {
                return "The print filter stopped on signal " + std::to_string(status - 128) +
                       ". Print the job again; if it fails again, report it with the job's "
                       "error log.";
            }
            return "The print filter failed with status " + std::to_string(status) + ".";
    }
}

// Where composed pages go: straight to the print filter, or into a spool that is replayed for
// the copies this filter makes.
class PageSink {
  public:
    PageSink(vlcups::PrintFilterProcess& filter, const vlcups::CopyPlan& plan, const Paper& paper)
        : filter_(filter),
          plan_(plan),
          header_(PpmHeader(paper)),
          pageBytes_(static_cast<size_t>(paper.pixelWidth) * 3 * paper.pixelHeight) {
        repeats_ = std::max(plan.sheetCopies, plan.jobCopies);
        groupSize_ = plan.sheetCopies > 1 ? 2 : 0;  // 0: the whole document
    }

    bool Begin(std::string& error) {
        if (repeats_ > 1) {
            return spool_.Create("vlcupspages", false, error);
        }
        return true;
    }

    // Writes one page through writeLines, which feeds lines to the function it is given.
    bool Page(const std::function<bool(const std::function<bool(const uint8_t*, size_t)>&)>& body) {
        if (repeats_ <= 1) {
            const bool ok =
                filter_.Write(header_.data(), header_.size()) &&
                body([this](const uint8_t* p, size_t n) { return filter_.Write(p, n); });
            if (ok) {
                Count(plan_.filterCopies);
            }
            return ok;
        }
        const bool ok = vlcups::WriteAll(spool_.fd(), header_.data(), header_.size()) &&
                        body([this](const uint8_t* p, size_t n) {
                            return !vlcups::Cancelled() && vlcups::WriteAll(spool_.fd(), p, n);
                        });
        if (!ok) {
            return false;
        }
        ++grouped_;
        return groupSize_ == 0 || grouped_ < groupSize_ || Flush();
    }

    // Sends what the spool still holds.
    bool Finish() { return repeats_ <= 1 || grouped_ == 0 || Flush(); }

  private:
    bool Flush() {
        const off_t end = lseek(spool_.fd(), 0, SEEK_CUR);
        for (int copy = 0; copy < repeats_; ++copy) {
            if (lseek(spool_.fd(), 0, SEEK_SET) != 0 || !Replay(end)) {
                return false;
            }
            for (int i = 0; i < grouped_; ++i) {
                Count(1);
            }
            if (plan_.padOdd && grouped_ % 2 == 1 && copy + 1 < repeats_ && !WhitePage()) {
                return false;
            }
        }
        grouped_ = 0;
        return lseek(spool_.fd(), 0, SEEK_SET) == 0 && ftruncate(spool_.fd(), 0) == 0;
    }

    bool Replay(off_t bytes) {
        std::vector<char> buf(1 << 20);
        while (bytes > 0) {
            const ssize_t n = read(spool_.fd(), buf.data(),
                                   static_cast<size_t>(std::min<off_t>(bytes, buf.size())));
            if (n <= 0 || !filter_.Write(buf.data(), static_cast<size_t>(n))) {
                return false;
            }
            bytes -= n;
        }
        return true;
    }

    bool WhitePage() {
        std::vector<uint8_t> white(pageBytes_ / 64 + 3, 0xFF);
        if (!filter_.Write(header_.data(), header_.size())) {
            return false;
        }
        for (size_t left = pageBytes_; left > 0;) {
            const size_t n = std::min(left, white.size());
            if (!filter_.Write(white.data(), n)) {
                return false;
            }
            left -= n;
        }
        Count(1);
        return true;
    }

    void Count(int copies) { std::fprintf(stderr, "PAGE: %d %d\n", ++pages_, copies); }

    vlcups::PrintFilterProcess& filter_;
    vlcups::CopyPlan plan_;
    std::string header_;
    size_t pageBytes_;
    int repeats_ = 1;
    int groupSize_ = 0;
    int grouped_ = 0;
    int pages_ = 0;
    vlcups::TempFile spool_;
};

int Run(int argc, char* argv[]) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr,
                     "Usage: rastertovellmar-cups job-id user title copies options [file]\n"
                     "CUPS runs this filter for queues with a Vellmar PPD.\n");
        return 1;
    }
    vlcups::InstallCancelHandler();
    int fd = STDIN_FILENO;
    if (argc == 7) {
        fd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return Fail(std::string("Cannot open the print file ") + argv[6] + ": " +
                        std::strerror(errno));
        }
    }

    Options opts;
    opts.count = cupsParseOptions(argv[5], 0, &opts.options);
    const char* ppdPath = std::getenv("PPD");
    PpdPtr ppd(ppdPath != nullptr ? ppdOpenFile(ppdPath) : nullptr);
    if (!ppd) {
        return Fail("The queue has no readable PPD" +
                    (ppdPath != nullptr ? std::string(" (") + ppdPath + ")" : std::string()) +
                    ". Add the queue with the Vellmar PPD (lpadmin -m vellmar/MODEL.ppd).");
    }
    ppdMarkDefaults(ppd.get());
    cupsMarkOptions(ppd.get(), opts.count, opts.options);
    ppd_attr_t* modelAttr =
        ppdFindAttr(ppd.get(), std::string(vlcups::kModelAttribute).c_str(), nullptr);
    if (modelAttr == nullptr || modelAttr->value == nullptr || !IsModelName(modelAttr->value)) {
        return Fail(
            "The queue's PPD does not name a Vellmar model. Add the queue again with "
            "the PPD of your printer model.");
    }
    vlcups::Model model;
    if (std::string error =
            vlcups::LoadModelPapers(modelAttr->value, vlcups::ModelDir(modelAttr->value), model);
        !error.empty()) {
        return Fail("Cannot read the " + std::string(modelAttr->value) + " model files: " + error +
                    ". Install the driver (cmake --install) or set VELLMAR_ROOT.");
    }

    RasterPtr raster(cupsRasterOpen(fd, CUPS_RASTER_READ));
    cups_page_header2_t h;
    if (!raster || !cupsRasterReadHeader2(raster.get(), &h)) {
        return Fail("The job holds no pages to print.");
    }
    vlcups::RasterFormat format;
    if (!FormatOf(h, format)) {
        return Fail("The page raster is not 8-bit gray or RGB (colour space " +
                    std::to_string(h.cupsColorSpace) + ", " + std::to_string(h.cupsBitsPerPixel) +
                    " bits per pixel). Use the PPD that came with this driver.");
    }
    std::map<std::string, std::string> marked;
    for (const vlcups::OptionDef& o : vlcups::Options()) {
        const std::string keyword(o.keyword);
        if (ppd_choice_t* c = ppdFindMarkedChoice(ppd.get(), keyword.c_str())) {
            marked[keyword] = c->choice;
        }
    }
    const Paper* paper = vlcups::PaperForSize(model, h.PageSize[0], h.PageSize[1],
                                              marked.count("PageSize") ? marked["PageSize"] : "");
    if (paper == nullptr && marked.count("PageSize")) {
        paper = vlcups::FindPaper(model, marked["PageSize"]);
    }
    if (paper == nullptr) {
        return Fail("The page size " + std::to_string(h.PageSize[0]) + "x" +
                    std::to_string(h.PageSize[1]) + " points matches no paper of " + model.name +
                    ". Choose one of the printer's media sizes.");
    }

    const char* contentType = std::getenv("CONTENT_TYPE");
    const bool rasterJob =
        contentType != nullptr && std::strcmp(contentType, "application/vnd.cups-raster") == 0;
    const int copies =
        vlcups::CopiesToMake(static_cast<int>(h.NumCopies), std::atoi(argv[4]), rasterJob);
    const bool duplex = marked.count("Duplex") && marked["Duplex"] != "None";
    const vlcups::CopyPlan plan = vlcups::PlanCopies(copies, WantsCollate(opts), duplex);

    vlcups::JobRequest request;
    request.marked = marked;
    request.user = argv[2];
    request.title = argv[3];
    if (const char* password = opts.Get("job-password")) {
        request.password = password;
    }
    request.paper = paper->name;
    request.grayRaster = format.channels == 1;
    request.copies = plan.filterCopies;
    request.onlineCpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const vlcups::JobSetup setup = vlcups::MapJob(request);
    for (const std::string& ignored : setup.ignored) {
        std::fprintf(stderr, "DEBUG: option %s has no meaning for %s, left at its default\n",
                     ignored.c_str(), model.name.c_str());
    }

    std::string error;
    vlcups::TempFile rc;
    if (!rc.Create("vlcupsrc", true, error)) {
        return Fail("Cannot create the job's settings file " + error +
                    ". Check that CUPS's TempDir is writable by the lp user.");
    }
    const std::string rcText = vlcups::RcFileText(model.name, setup);
    if (!vlcups::WriteAll(rc.fd(), rcText.data(), rcText.size())) {
        return Fail("Cannot write the job's settings file " + rc.path() + ": " +
                    std::strerror(errno) + ". Check the free space in CUPS's TempDir.");
    }

    const char* override = std::getenv("VELLMAR_FILTER");
    const std::string filterPath =
        override != nullptr && *override != '\0' ? override : VL_FILTER_PATH;
    const std::vector<std::string> args{
        "rastertovellmar", "-pi", model.dir + "/paperinfo",     "-rc",
        rc.path(),         "-j",  std::to_string(setup.threads)};
    vlcups::PrintFilterProcess filter;
    PageSink sink(filter, plan, *paper);
    if (!sink.Begin(error) || !filter.Start(filterPath, args, setup.env, error)) {
        return Fail("Cannot start printing: " + error + ".");
    }

    bool more = true;
    bool sent = true;
    for (int page = 1; more && sent && !vlcups::Cancelled(); ++page) {
        if (page > 1 && !FormatOf(h, format)) {
            std::fprintf(stderr, "ERROR: Page %d is not 8-bit gray or RGB; the job ends here.\n",
                         page);
            break;
        }
        std::fprintf(stderr, "INFO: Printing page %d\n", page);
        const vlcups::Placement place = vlcups::PlaceOnCanvas(format.width, format.height, *paper);
        std::vector<uint8_t> lineBuf;
        sent = sink.Page([&](const std::function<bool(const uint8_t*, size_t)>& out) {
            return vlcups::ComposePage(
                place, format,
                [&](uint8_t* line) {
                    return cupsRasterReadPixels(raster.get(), line, h.cupsBytesPerLine) ==
                           h.cupsBytesPerLine;
                },
                [&](const uint8_t* line) {
                    return out(line, static_cast<size_t>(place.canvasWidth) * 3);
                });
        });
        more = sent && cupsRasterReadHeader2(raster.get(), &h);
    }
    if (sent && !vlcups::Cancelled()) {
        sent = sink.Finish();
    }
    const int status = filter.Wait();
    if (vlcups::Cancelled()) {
        std::fprintf(stderr, "INFO: Job cancelled\n");
        return 0;
    }
    if (status != 0) {
        return Fail(FilterFailure(status, model, paper->name, filterPath));
    }
    if (!sent) {
        return Fail(
            "The page data of the job ended early or could not be passed on. Print the "
            "job again.");
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return Run(argc, argv);
}
