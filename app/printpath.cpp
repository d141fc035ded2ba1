/*
 * Turns a model's installed files into the capabilities offered over IPP, and runs one job through
 * the model's print filter. InstalledModels lists the model directories. LoadCapabilities loads a
 * model into the process-wide catalogue under g_catalogueMutex and maps its papers, slots, types,
 * bins, duplex modes and vendor settings to PWG and IPP names. A PrintJob starts its filter on the
 * first StartPage, using an rc file built from the job's options. Pages then go through a canvas
 * into the filter's input while a reader thread pumps the filter's output to the device. Finish
 * closes the input, joins the reader and turns the exit status into a message.
 */
#include "printpath.h"

#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "advice.h"
#include "canvas.h"
#include "checkedio.h"
#include "copies.h"
#include "filterrun.h"
#include "model.h"
#include "modelfiles.h"
#include "options.h"
#include "vlfiletool.h"

namespace vlapp {
namespace {

using vlcups::OptionDef;

// The catalogue is process-wide: one model's files are loaded into it at a time.
std::mutex g_catalogueMutex;

// Papers given in whole points differ from the PWG sizes by up to half a point.
constexpr int kSizeSlack = 50;  // hundredths of mm

// Rounds to the nearest hundredth of a millimetre: 612 pt gives 612 × 2540 / 72 = 21590.0, plus
// 0.5, truncated to 21590; 595 pt gives 20990.27 + 0.5, truncated to 20990.
int PointsToHmm(int points) {
    return static_cast<int>(points * 2540.0 / 72.0 + 0.5);
}

// PWG names of the model's input slots and media types; other items keep their own name.
struct NameMap {
    std::string_view item;
    std::string_view pwg;
};
// Items missing from a table still get a name through ToPwg's lower-casing, so "Tray6" becomes
// "tray6", without the hyphen the table gives "tray-1".
constexpr std::array kSources{
    NameMap{"AutoSelect", "auto"},     NameMap{"Tray1", "tray-1"},  NameMap{"Tray2", "tray-2"},
    NameMap{"Tray3", "tray-3"},        NameMap{"Tray4", "tray-4"},  NameMap{"Tray5", "tray-5"},
    NameMap{"MPTray", "by-pass-tray"}, NameMap{"Manual", "manual"},
};
constexpr std::array kTypes{
    NameMap{"Plain", "stationery"},
    NameMap{"Thin", "stationery-lightweight"},
    NameMap{"Thick", "stationery-heavyweight"},
    NameMap{"Thicker", "cardstock"},
    NameMap{"BOND", "stationery-fine"},
    NameMap{"Recycled", "stationery-recycled"},
    NameMap{"Env", "envelope"},
    NameMap{"EnvThin", "envelope-lightweight"},
    NameMap{"EnvThick", "envelope-heavyweight"},
    NameMap{"PostCard", "postcard"},
    NameMap{"Label", "labels"},
    NameMap{"Glossy", "photographic-glossy"},
};
// OutputBin choices: IPP always names a bin, so the printer's own default is not offered.
constexpr std::array kBins{NameMap{"Auto", "auto"}, NameMap{"Upper", "face-down"}};

// Model settings shown as vendor attributes, in the order of the web page.
struct VendorName {
    std::string_view keyword;  // CUPS-side option keyword
    std::string_view name;     // IPP attribute
};
constexpr std::array kVendorNames{
    VendorName{"VLResolution", "resolution-mode"},
    VendorName{"TonerSaveMode", "toner-save"},
    VendorName{"VLSkipBlank", "skip-blank-pages"},
    VendorName{"VLGray", "improve-gray"},
    VendorName{"VLEnhanceBlkPrt", "enhance-black-printing"},
    VendorName{"VLImproveOutput", "improve-output"},
    VendorName{"VLColorMatching", "color-matching"},
    VendorName{"Brightness", "brightness"},
    VendorName{"Contrast", "contrast"},
    VendorName{"RedKey", "red-adjustment"},
    VendorName{"GreenKey", "green-adjustment"},
    VendorName{"BlueKey", "blue-adjustment"},
    VendorName{"VLSpecialRed", "special-red"},
    VendorName{"VLCompression", "compression-streams"},
};

// The table wins; otherwise every character is only lower-cased, with no hyphens added.
std::string ToPwg(std::span<const NameMap> table, const std::string& item) {
    for (const NameMap& m : table) {
        if (m.item == item) {
            return std::string(m.pwg);
        }
    }
    std::string out;
    for (char c : item) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// "VLLessPaperCurl" -> "less-paper-curl", "OFF" -> "off": IPP keywords are lower case.
std::string KeywordOf(std::string_view choice) {
    // The "VL" prefix goes only before an upper-case letter, so "VLow" stays whole and becomes
    // "vlow".
    if (choice.size() > 2 && choice.substr(0, 2) == "VL" &&
        std::isupper(static_cast<unsigned char>(choice[2]))) {
        choice.remove_prefix(2);
    }
    std::string out;
    for (size_t i = 0; i < choice.size(); ++i) {
        const auto c = static_cast<unsigned char>(choice[i]);
        // A hyphen goes only where a lower-case letter meets an upper-case one: "DuplexNoTumble"
        // gives "duplex-no-tumble", while "OFF" has no such pair and gives "off".
        if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(choice[i - 1]))) {
            out += '-';
        }
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

bool IsOnOff(const std::vector<vlcups::Choice>& choices) {
    // Order matters: a list of "ON" then "OFF" is not treated as a switch.
    return choices.size() == 2 && choices[0].name == "OFF" && choices[1].name == "ON";
}

// The choice the model's rc file selects, as the PPD's default is chosen.
std::string RcDefault(const OptionDef& option, const RcInfo& info,
                      const std::vector<vlcups::Choice>& choices) {
    // The option's own default choice comes first. Only without one does the rc row decide: its
    // number for kRcNumber, else its selected item when nIndex is in range.
    std::string wanted(option.defaultChoice);
    if (wanted.empty() && option.row >= 0) {
        const RcParam& p = info.pParams[option.row];
        if (option.target == vlcups::Target::kRcNumber) {
            wanted = std::to_string(p.nValue);
        } else if (p.nIndex >= 0 && p.nIndex < p.nItemCount) {
            wanted = p.ppszCmdItem[p.nIndex];
        }
    }
    for (const vlcups::Choice& c : choices) {
        // kRcItem choices may carry the rc item as their value rather than their name, so either
        // can match.
        if (c.name == wanted || (option.target == vlcups::Target::kRcItem && c.value == wanted)) {
            return c.name;
        }
    }
    // When nothing matches, the first offered choice is the default; an empty list gives an empty
    // string.
    return choices.empty() ? std::string() : choices.front().name;
}

// Chooses one of three IPP shapes. An OFF/ON pair becomes a boolean. Numbers become a range
// bounded by the first and last choice names read as integers, with an env option's min taking the
// lower bound. Anything else becomes keywords via KeywordOf, with labels kept parallel by index.
VendorOption MakeVendor(const VendorName& vn, const OptionDef& option, const RcInfo& info,
                        const std::vector<vlcups::Choice>& choices) {
    VendorOption v;
    v.name = vn.name;
    v.keyword = option.keyword;
    v.label = option.text;
    const std::string def = RcDefault(option, info, choices);
    if (IsOnOff(choices)) {
        v.kind = VendorOption::Kind::kBoolean;
        v.defaultValue = def == "ON" ? "true" : "false";
    } else if (option.target == vlcups::Target::kRcNumber ||
               (option.target == vlcups::Target::kEnv && option.fixed.empty())) {
        // Numbers; "None" (the variable left unset) is 0, which the filter treats alike.
        v.kind = VendorOption::Kind::kRange;
        v.min =
            option.target == vlcups::Target::kEnv ? option.min : std::stoi(choices.front().name);
        v.max = std::stoi(choices.back().name);
        // Maps "None" to "0" so the range default is a number.
        v.defaultValue = def == "None" ? "0" : def;
    } else {
        v.kind = VendorOption::Kind::kKeyword;
        for (const vlcups::Choice& c : choices) {
            v.keywords.push_back(KeywordOf(c.name));
            v.keywordLabels.push_back(c.text);
        }
        v.defaultValue = KeywordOf(def);
    }
    return v;
}

// The CUPS-side choice for a vendor attribute's value; empty when it has none.
std::string ChoiceForVendor(const VendorOption& v, const std::string& value) {
    // Reverses MakeVendor for a value a client sent; an empty result means the value is not one
    // this option offers.
    switch (v.kind) {
        case VendorOption::Kind::kBoolean:
            if (value == "true" || value == "false") {
                return value == "true" ? "ON" : "OFF";
            }
            return {};
        case VendorOption::Kind::kRange:
            // Only VLSpecialRed maps 0 back to its "None" choice; other range values pass on
            // unchanged.
            if (v.keyword == "VLSpecialRed" && value == "0") {
                return "None";
            }
            return value;  // checked by the option mapping
        case VendorOption::Kind::kKeyword:
            if (const OptionDef* option = vlcups::FindOption(v.keyword)) {
                // Fixed choices are compared by their keyword form; otherwise the option's rc row
                // items from tblVlParams are, so "less-paper-curl" finds "VLLessPaperCurl".
                if (!option->fixed.empty()) {
                    for (const vlcups::FixedChoice& f : option->fixed) {
                        if (KeywordOf(f.name) == value) {
                            return std::string(f.name);
                        }
                    }
                    return {};
                }
                const RcParam& row = tblVlParams[option->row];
                for (int i = 0; i < row.nItemCount; ++i) {
                    if (KeywordOf(row.ppszCmdItem[i]) == value) {
                        return row.ppszCmdItem[i];
                    }
                }
            }
            return {};
    }
    return {};
}

// A negative row means the option has no rc row, so the table alone maps a PWG name back, as for
// output bins. Otherwise only the items the model lists can be returned, each compared after
// ToPwg.
std::string ItemFor(std::span<const NameMap> table, int row, const std::string& pwg) {
    if (pwg.empty()) {
        return {};
    }
    if (row < 0) {
        for (const NameMap& m : table) {
            if (m.pwg == pwg) {
                return std::string(m.item);
            }
        }
        return {};
    }
    const RcParam& p = tblVlParams[row];
    for (int i = 0; i < p.nItemCount; ++i) {
        if (ToPwg(table, p.ppszCmdItem[i]) == pwg) {
            return p.ppszCmdItem[i];
        }
    }
    return {};
}

// The print filter next to this program, else the installed one; VELLMAR_FILTER overrides.
std::string FilterPath() {
    // Only a non-empty variable overrides.
    if (const char* env = std::getenv("VELLMAR_FILTER"); env != nullptr && *env != '\0') {
        return env;
    }
    char self[4096];
    // readlink writes no terminator; the string is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        // Keeps the trailing slash, so appending the filter name gives a path in the program's own
        // directory.
        dir.resize(dir.rfind('/') + 1);
        const std::string sibling = dir + "rastertovellmar";
        if (access(sibling.c_str(), X_OK) == 0) {
            return sibling;
        }
    }
    return VL_FILTER_PATH;
}

}  // namespace

// Counts a directory entry as a model only when it is not hidden and its model directory holds a
// regular paperinfo file. The list is sorted by name, and an unreadable root gives an empty list.
std::vector<std::string> InstalledModels() {
    std::vector<std::string> out;
    const std::string root = GetVellmarRoot();
    // closedir runs on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
    if (!dir) {
        return out;
    }
    while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat st {};
        if (stat((vlcups::ModelDir(name) + "/paperinfo").c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Returns an empty string on success, else a message. caps is reset only after both catalogue
// files loaded, so a failure before that leaves the caller's caps as they were.
std::string LoadCapabilities(const std::string& modelName, Capabilities& caps) {
    vlcups::Model model;
    const std::string dir = vlcups::ModelDir(modelName);
    if (std::string error = vlcups::LoadModelPapers(modelName, dir, model); !error.empty()) {
        return error;
    }
    // g_rcInfo is shared by all callers, so the lock is held until the capabilities are built from
    // it.
    std::lock_guard lock(g_catalogueMutex);
    const std::string base = dir + "/vl" + modelName;
    if (LoadFuncFile((base + "func").c_str(), &g_rcInfo) != 0) {
        return base + "func: cannot read the function list";
    }
    if (LoadRcFile((base + "rc").c_str(), &g_rcInfo) != 0) {
        return base + "rc: cannot read the rc file";
    }
    const RcInfo& info = g_rcInfo;
    caps = Capabilities{};
    caps.model = modelName;

    const RcParam& sizes = info.pParams[kRowPageSize];
    std::string defaultPaper;
    // The rc file's selected page size names the default paper, when its index is in range.
    if (sizes.nIndex >= 0 && sizes.nIndex < sizes.nItemCount) {
        defaultPaper = sizes.ppszCmdItem[sizes.nIndex];
    }
    for (int i = 0; i < sizes.nItemCount; ++i) {
        const vlcups::Paper* paper = vlcups::FindPaper(model, sizes.ppszCmdItem[i]);
        // Page sizes the function list disables, or that the paper tables don't describe, are left
        // out.
        if (sizes.anItemEnable[i] == 0 || paper == nullptr) {
            continue;
        }
        MediaSize m;
        m.paper = paper->name;
        m.width = PointsToHmm(paper->width);
        m.length = PointsToHmm(paper->height);
        m.left = PointsToHmm(paper->left);
        m.bottom = PointsToHmm(paper->bottom);
        // right and top hold the far edges of the printable area, so the margin is the distance to
        // the paper's edge: width 612 and right 594 give 18 pt, that is 635.
        m.right = PointsToHmm(paper->width - paper->right);
        m.top = PointsToHmm(paper->height - paper->top);
        // The standard size the paper is (by its name, else by its size), or a custom size.
        pwg_media_t* pwg = pwgMediaForPPD(paper->name.c_str());
        if (pwg == nullptr || std::abs(pwg->width - m.width) > kSizeSlack ||
            std::abs(pwg->length - m.length) > kSizeSlack) {
            pwg = pwgMediaForSize(m.width, m.length);
        }
        // A standard size within the slack replaces the measured one: 595 × 842 pt (20990 × 29704)
        // takes iso_a4's exact 21000 × 29700.
        if (pwg != nullptr && pwg->pwg != nullptr && std::strncmp(pwg->pwg, "custom_", 7) != 0 &&
            std::abs(pwg->width - m.width) <= kSizeSlack &&
            std::abs(pwg->length - m.length) <= kSizeSlack) {
            m.pwgName = pwg->pwg;
            m.width = pwg->width;
            m.length = pwg->length;
        } else {
            // Builds a custom name from the paper's name, with each non-alphanumeric character
            // turned into '-'; a paper whose name cannot be formatted is skipped.
            std::string lower;
            for (char c : paper->name) {
                lower += std::isalnum(static_cast<unsigned char>(c))
                             ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                             : '-';
            }
            char name[128];
            if (pwgFormatSizeName(name, sizeof name, "custom", lower.c_str(), m.width, m.length,
                                  nullptr) == 0) {
                continue;
            }
            m.pwgName = name;
        }
        // A second paper mapping to the same PWG name is dropped; the first one keeps its margins
        // and paper name.
        if (std::none_of(caps.media.begin(), caps.media.end(),
                         [&](const MediaSize& o) { return o.pwgName == m.pwgName; })) {
            caps.media.push_back(m);
        }
        if (paper->name == defaultPaper) {
            caps.defaultMedia = m.pwgName;
        }
    }
    if (caps.media.empty()) {
        return dir + ": the function list enables no paper that the paper tables describe";
    }
    // Without a matching rc default, the first listed size is the default.
    if (caps.defaultMedia.empty()) {
        caps.defaultMedia = caps.media.front().pwgName;
    }

    // Collects the enabled items of an rc row as PWG names. The default is the enabled item at
    // nIndex, else the first enabled one.
    auto items = [&](int row, std::span<const NameMap> table, std::vector<std::string>& out,
                     std::string& def) {
        const RcParam& p = info.pParams[row];
        for (int i = 0; i < p.nItemCount; ++i) {
            if (p.anItemEnable[i] != 0) {
                out.push_back(ToPwg(table, p.ppszCmdItem[i]));
                if (i == p.nIndex) {
                    def = out.back();
                }
            }
        }
        if (def.empty() && !out.empty()) {
            def = out.front();
        }
    };
    items(kRowInputSlot, kSources, caps.sources, caps.defaultSource);
    // The framework offers "auto" of its own.
    std::erase(caps.sources, "auto");
    items(kRowMediaType, kTypes, caps.types, caps.defaultType);
    // Every model gets both bins.
    for (const NameMap& b : kBins) {
        caps.bins.emplace_back(b.pwg);
    }
    // Each duplex direction is offered only when the model offers that choice.
    for (const vlcups::Choice& c : vlcups::OfferedChoices(*vlcups::FindOption("Duplex"), info)) {
        caps.longEdge = caps.longEdge || c.name == "DuplexNoTumble";
        caps.shortEdge = caps.shortEdge || c.name == "DuplexTumble";
    }
    // Vendor attributes follow kVendorNames' order; options that are not found, or that offer no
    // choices, are left out.
    for (const VendorName& vn : kVendorNames) {
        const OptionDef* option = vlcups::FindOption(vn.keyword);
        if (option == nullptr) {
            continue;
        }
        const std::vector<vlcups::Choice> choices = vlcups::OfferedChoices(*option, info);
        if (!choices.empty()) {
            caps.vendor.push_back(MakeVendor(vn, *option, info, choices));
        }
    }
    return {};
}

// The state of one job. sink is built from filter, so filter must stay declared before it. canvas
// exists only after Start succeeds. started is true from a successful Start until End.
// outputFailed is set on the reader thread and read by Finish. paper points into model.
struct PrintJob::Impl {
    Capabilities caps;
    JobOptions options;
    Output output;
    Log log;

    vlcups::Model model;
    std::string filterPath;
    vlcups::TempFile rc;
    vlcups::PrintFilterProcess filter;
    vlcups::PrintFilterSink sink{filter};
    std::optional<vlcups::CanvasWriter> canvas;
    bool started = false;
    std::thread reader;
    std::atomic<bool> outputFailed{false};
    const vlcups::Paper* paper = nullptr;

    // Passes the print filter's standard output to the device until it closes. After the
    // device failed, the rest is read and dropped so the print filter can end.
    void Pump(vlio::Fd out) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = read(out.get(), buf.data(), buf.size());
            // A read interrupted by a signal is retried; zero (end of file) or an error ends the
            // pump.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // Output is called no more after its first failure. The filter is cancelled, but
            // reading goes on to drain the pipe.
            if (!outputFailed && !output(buf.data(), static_cast<size_t>(n))) {
                outputFailed = true;
                filter.Cancel();
            }
        }
    }

    // Ends the print filter: its input closes, its last bytes reach the device, then its
    // status. The reader ends before Wait, so it never signals a process already reaped.
    int End() {
        // With its input closed, the filter can finish. The join waits until the pipe reaches end
        // of file.
        filter.CloseInput();
        if (reader.joinable()) {
            reader.join();
        }
        // Cleared before Wait, so the destructor never ends the same filter twice.
        started = false;
        return filter.Wait();
    }

    bool Start(const PageFormat& first, std::string& error) {
        // A PIN that IsHoldPin rejects stops the job before any model file is read.
        if (!options.password.empty() && !vlcups::IsHoldPin(options.password)) {
            error =
                "The job's PIN must be exactly 4 digits; the job was not printed. Print it "
                "again with a 4-digit PIN.";
            return false;
        }
        const std::string dir = vlcups::ModelDir(caps.model);
        if (std::string e = vlcups::LoadModelPapers(caps.model, dir, model); !e.empty()) {
            error = "Cannot read the " + caps.model + " model files: " + e +
                    ". Install the driver (cmake --install) or set VELLMAR_ROOT.";
            return false;
        }
        // Finds the paper name of the media the job asked for; pwgName is unique in caps.media, so
        // at most one entry matches.
        std::string wanted;
        for (const MediaSize& m : caps.media) {
            if (m.pwgName == options.media) {
                wanted = m.paper;
            }
        }
        // The first page's size decides, with the asked-for paper preferred among matches. The
        // name alone is used only when the size matches no paper.
        paper = vlcups::PaperForSize(model, first.widthPt, first.heightPt, wanted);
        if (paper == nullptr && !wanted.empty()) {
            paper = vlcups::FindPaper(model, wanted);
        }
        if (paper == nullptr) {
            error = "The page size " + std::to_string(static_cast<int>(first.widthPt)) + "x" +
                    std::to_string(static_cast<int>(first.heightPt)) +
                    " points matches no paper of " + caps.model +
                    ". Choose one of the printer's media sizes.";
            return false;
        }

        vlcups::JobRequest request;
        std::map<std::string, std::string>& marked = request.marked;
        if (std::string s = ItemFor(kSources, kRowInputSlot, options.source); !s.empty()) {
            marked["InputSlot"] = s;
        }
        if (std::string t = ItemFor(kTypes, kRowMediaType, options.type); !t.empty()) {
            marked["MediaType"] = t;
        }
        if (std::string b = ItemFor(kBins, -1, options.outputBin); !b.empty()) {
            marked["OutputBin"] = b;
        }
        // "monochrome" gives Gray, "color" gives FullColor, and any other value, "auto" for
        // example, gives RGB.
        marked["ColorModel"] = options.colorMode == "monochrome" ? "Gray"
                               : options.colorMode == "color"    ? "FullColor"
                                                                 : "RGB";
        marked["Duplex"] = options.sides == "two-sided-long-edge"    ? "DuplexNoTumble"
                           : options.sides == "two-sided-short-edge" ? "DuplexTumble"
                                                                     : "None";
        // Only attributes the printer offers are read; a value with no CUPS-side choice is logged
        // and left out.
        for (const VendorOption& v : caps.vendor) {
            auto it = options.vendor.find(v.name);
            if (it == options.vendor.end()) {
                continue;
            }
            if (std::string choice = ChoiceForVendor(v, it->second); !choice.empty()) {
                marked[v.keyword] = choice;
            } else {
                log("Ignoring " + v.name + "=" + it->second + ": not a value of this printer.");
            }
        }
        request.user = options.user;
        request.title = options.title;
        request.password = options.password;
        request.paper = paper->name;
        request.grayRaster = first.channels == 1;
        // Copies below 1 are printed once.
        request.copies = std::max(1, options.copies);
        request.onlineCpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        const vlcups::JobSetup setup = vlcups::MapJob(request);
        for (const std::string& ignored : setup.ignored) {
            log("Option " + ignored + " has no meaning for " + caps.model +
                ", left at its default.");
        }
        // The settings file is written first; the filter reads it through the -rc path.
        if (!rc.Create("vlapprc", true, error)) {
            error = "Cannot create the job's settings file " + error +
                    ". Check that TMPDIR is writable.";
            return false;
        }
        const std::string text = vlcups::RcFileText(caps.model, setup);
        if (!vlio::WriteFull(rc.fd(), text.data(), text.size())) {
            error = "Cannot write the job's settings file " + rc.path() + ": " +
                    std::strerror(errno) + ". Check the free space in TMPDIR.";
            return false;
        }

        filterPath = FilterPath();
        const std::vector<std::string> args{
            "rastertovellmar", "-pi", dir + "/paperinfo",           "-rc",
            rc.path(),         "-j",  std::to_string(setup.threads)};
        int outPipe[2];
        // O_CLOEXEC keeps both ends out of other processes this program starts.
        if (pipe2(outPipe, O_CLOEXEC) != 0) {
            error = std::string("Cannot create a pipe: ") + std::strerror(errno);
            return false;
        }
        vlio::Fd outRead(outPipe[0]);
        // This write end closes when Start returns. After that only the filter holds it, so the
        // reader sees end of file when the filter ends.
        const vlio::Fd outWrite(outPipe[1]);
        // The printer job comes back through the pipe; the print filter's messages go to the
        // job's log.
        filter.RedirectOutput(outWrite.get(),
                              [this](std::string_view line) { log(std::string(line)); });
        if (!filter.Start(filterPath, args, setup.env, error)) {
            error = "Cannot start printing: " + error + ".";
            return false;
        }
        // The canvas, the reader and started come only after the filter runs, so any earlier
        // failure leaves nothing to end.
        canvas.emplace(sink, vlcups::PrintsInGray(setup));
        reader = std::thread(&Impl::Pump, this, std::move(outRead));
        started = true;
        return true;
    }
};

PrintJob::PrintJob(Capabilities caps, JobOptions options, Output output, Log log)
    : impl_(std::make_unique<Impl>()) {
    impl_->caps = std::move(caps);
    impl_->options = std::move(options);
    impl_->output = std::move(output);
    impl_->log = std::move(log);
}

// Cancels and reaps a filter still running; otherwise a joinable reader thread would end the
// process when destroyed.
PrintJob::~PrintJob() {
    if (impl_->started) {
        impl_->filter.Cancel();
        impl_->End();
    }
}

// Keeps the first message only, and returns false so callers can write return Fail(...).
bool PrintJob::Fail(const std::string& message) {
    if (message_.empty()) {
        message_ = message;
    }
    return false;
}

bool PrintJob::StartPage(const PageFormat& format) {
    Impl& d = *impl_;
    // Rejects a page without size, or with other than 1 or 3 channels (4, for example), before any
    // filter starts.
    if (format.width <= 0 || format.height <= 0 || (format.channels != 1 && format.channels != 3)) {
        return Fail("Page " + std::to_string(pages_ + 1) +
                    " is not 8-bit gray or RGB; the job ends here.");
    }
    // Only the first page starts the filter; later pages reuse its paper and settings.
    if (!d.started) {
        std::string error;
        if (!d.Start(format, error)) {
            return Fail(error);
        }
    }
    const vlcups::RasterFormat raster{format.width, format.height, format.channels, false};
    d.canvas->BeginPage(vlcups::PlaceOnCanvas(format.width, format.height, *d.paper), raster);
    return true;
}

bool PrintJob::WriteLine(const uint8_t* line) {
    // A false from the canvas means the filter no longer takes input.
    return impl_->canvas->WriteLine(line) || Fail("The print filter stopped reading the pages.");
}

bool PrintJob::EndPage() {
    if (!impl_->canvas->EndPage()) {
        return Fail("The print filter stopped reading the pages.");
    }
    ++pages_;
    return true;
}

bool PrintJob::Finish() {
    Impl& d = *impl_;
    // Without a started filter there are no pages, so the job fails with its own message.
    if (!d.started) {
        return pages_ > 0 || Fail("The job holds no pages to print.");
    }
    const int status = d.End();
    // A device failure outranks the filter's status, which cancelling it would have changed.
    if (d.outputFailed) {
        return Fail(
            "The printer stopped taking data. Check that it is on and connected, then "
            "print the job again.");
    }
    // Overwrites any earlier message, since the filter's status explains more.
    if (status != 0) {
        // Says more than a failed write before it.
        message_ = vlcups::FilterFailure(
            status, {d.model.dir, d.paper->name, d.filterPath, d.filter.LastError()});
        return false;
    }
    // True only when no earlier step recorded a failure.
    return message_.empty();
}

// Only signals the filter; Finish or the destructor still reaps it and joins the reader.
void PrintJob::Cancel() {
    if (impl_->started) {
        impl_->filter.Cancel();
    }
}

}  // namespace vlapp
