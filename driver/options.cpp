/*
 * Holds the one option table for every front end: each setting a job can choose, with its choices
 * named for the rc file, PPD, IPP and LPD sides. It also holds the functions that translate
 * between those sides. kOptions is built from the choice arrays through Item and Number, and every
 * lookup and translator walks that single table, so its order is PPD order. MapJob collects a
 * job's marked PPD choices into per-row slots and emits them in catalogue row order, then adds the
 * filter's variables and thread count. A compile-time check keeps PPD, IPP and LPD names unique,
 * so each lookup has one answer.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <limits>

#include "checkedio.h"
#include "modelfiles.h"

namespace vldriver {
namespace {

// PPD groups as keyword and label; each option names its group by the keyword in its group column.
constexpr std::array kGroups{
    Group{"General", "General"},
    Group{"VLQuality", "Print Quality"},
    Group{"VLColor", "Color Adjustment"},
    Group{"VLJob", "Job"},
};

// The papers by their PWG self-describing names: standard sizes where the paper is one, else
// a custom size made from the paper's own dimensions.
constexpr std::array kPaperChoices{
    ChoiceDef{"A4", "A4", "A4", "iso_a4_210x297mm", {}, {}},
    ChoiceDef{"Letter", "Letter", "Letter", "na_letter_8.5x11in", {}, {}},
    ChoiceDef{"Legal", "Legal", "Legal", "na_legal_8.5x14in", {}, {}},
    ChoiceDef{"Executive", "Executive", "Executive", "na_executive_7.25x10.5in", {}, {}},
    ChoiceDef{"A5", "A5", "A5", "iso_a5_148x210mm", {}, {}},
    ChoiceDef{
        "PRA5Rotated", "PRA5Rotated", "A5 Landscape", "custom_pra5rotated_209.9x148.17mm", {}, {}},
    ChoiceDef{"A6", "A6", "A6", "iso_a6_105x148mm", {}, {}},
    ChoiceDef{"ISOB5", "ISOB5", "ISO B5", "iso_b5_176x250mm", {}, {}},
    ChoiceDef{"JISB5", "JISB5", "JIS B5", "jis_b5_182x257mm", {}, {}},
    ChoiceDef{"JISB6", "JISB6", "JIS B6", "jis_b6_128x182mm", {}, {}},
    ChoiceDef{"EnvDL", "EnvDL", "Envelope DL", "iso_dl_110x220mm", {}, {}},
    ChoiceDef{"EnvC5", "EnvC5", "Envelope C5", "iso_c5_162x229mm", {}, {}},
    ChoiceDef{"Env10", "Env10", "Envelope #10", "na_number-10_4.125x9.5in", {}, {}},
    ChoiceDef{"EnvMonarch", "EnvMonarch", "Envelope Monarch", "na_monarch_3.875x7.5in", {}, {}},
    ChoiceDef{"Vl3x5", "Vl3x5", "3 x 5 in", "na_index-3x5_3x5in", {}, {}},
    ChoiceDef{"FanFoldGermanLegal", "FanFoldGermanLegal", "Folio", "na_foolscap_8.5x13in", {}, {}},
    ChoiceDef{"Postcard", "Postcard", "Hagaki", "jpn_hagaki_100x148mm", {}, {}},
    ChoiceDef{"EnvYou4", "EnvYou4", "Envelope You 4", "jpn_you4_105x235mm", {}, {}},
    ChoiceDef{"EnvChou3", "EnvChou3", "Envelope Chou 3", "jpn_chou3_120x235mm", {}, {}},
    ChoiceDef{"210x270mm", "210x270mm", "210 x 270 mm", "om_210x270mm_210x270mm", {}, {}},
    ChoiceDef{"195x270mm", "195x270mm", "16K 195 x 270 mm", "om_195x270mm_195x270mm", {}, {}},
    ChoiceDef{"184x260mm", "184x260mm", "16K 184 x 260 mm", "om_184x260mm_184x260mm", {}, {}},
    ChoiceDef{"197x273mm", "197x273mm", "16K 197 x 273 mm", "om_197x273mm_197x273mm", {}, {}},
    ChoiceDef{"MexicanLegal", "MexicanLegal", "Mexico Legal", "na_oficio_8.5x13.4in", {}, {}},
    ChoiceDef{
        "IndianLegal", "IndianLegal", "India Legal", "custom_indianlegal_214.84x345.02mm", {}, {}},
};

// Each value is an rc item of its catalogue row. OfferedChoices shows a choice only when the
// model's function list enables that item, and ChoiceValue rejects a marked choice whose item the
// row does not have.
constexpr std::array kSourceChoices{
    ChoiceDef{"AutoSelect", "AutoSelect", "Automatic", "auto", {}, {}},
    ChoiceDef{"Tray1", "Tray1", "Tray 1", "tray-1", {}, {}},
    ChoiceDef{"Tray2", "Tray2", "Tray 2", "tray-2", {}, {}},
    ChoiceDef{"Tray3", "Tray3", "Tray 3", "tray-3", {}, {}},
    ChoiceDef{"Tray4", "Tray4", "Tray 4", "tray-4", {}, {}},
    ChoiceDef{"Tray5", "Tray5", "Tray 5", "tray-5", {}, {}},
    ChoiceDef{"MPTray", "MPTray", "Multipurpose Tray", "by-pass-tray", {}, {}},
    ChoiceDef{"Manual", "Manual", "Manual Feed", "manual", {}, {}},
};

constexpr std::array kTypeChoices{
    ChoiceDef{"Plain", "Plain", "Plain Paper", "stationery", {}, {}},
    ChoiceDef{"Thin", "Thin", "Thin Paper", "stationery-lightweight", {}, {}},
    ChoiceDef{"Thick", "Thick", "Thick Paper", "stationery-heavyweight", {}, {}},
    ChoiceDef{"Thicker", "Thicker", "Thicker Paper", "cardstock", {}, {}},
    ChoiceDef{"BOND", "BOND", "Bond Paper", "stationery-fine", {}, {}},
    ChoiceDef{"Recycled", "Recycled", "Recycled Paper", "stationery-recycled", {}, {}},
    ChoiceDef{"Env", "Env", "Envelope", "envelope", {}, {}},
    ChoiceDef{"EnvThin", "EnvThin", "Thin Envelope", "envelope-lightweight", {}, {}},
    ChoiceDef{"EnvThick", "EnvThick", "Thick Envelope", "envelope-heavyweight", {}, {}},
    ChoiceDef{"PostCard", "PostCard", "Postcard", "postcard", {}, {}},
    ChoiceDef{"Label", "Label", "Labels", "labels", {}, {}},
    ChoiceDef{"Glossy", "Glossy", "Glossy Paper", "photographic-glossy", {}, {}},
};

// The filter turns long-edge back sides itself, so the rasterizer gets no Tumble hint beyond
// what the page header needs to report.
constexpr std::array kDuplexChoices{
    ChoiceDef{"None", "None", "Off", "one-sided", "simplex", "<</Duplex false>>setpagedevice"},
    ChoiceDef{"DuplexNoTumble", "DuplexNoTumble", "Long Edge (Standard)", "two-sided-long-edge",
              "duplex", "<</Duplex true/Tumble false>>setpagedevice"},
    ChoiceDef{"DuplexTumble", "DuplexTumble", "Short Edge (Flip)", "two-sided-short-edge",
              "duplex-short", "<</Duplex true/Tumble true>>setpagedevice"},
};

// Colour pages reach the filter as 8-bit RGB, grayscale pages as 8-bit gray (white 255).
constexpr std::string_view kRgbCode =
    "<</cupsColorSpace 1/cupsColorOrder 0/cupsBitsPerColor 8>>setpagedevice";
constexpr std::string_view kGrayCode =
    "<</cupsColorSpace 0/cupsColorOrder 0/cupsBitsPerColor 8>>setpagedevice";
// The PPD names (RGB, FullColor, Gray) differ from the rc items (Auto, FullColor, Mono). Mono is
// the item that MapJob forces for a gray raster and that PrintsInGray looks for. Both colour
// choices set up the rasterizer for RGB, and only Mono sets it up for gray.
constexpr std::array kColorChoices{
    ChoiceDef{"Auto", "RGB", "Color", "auto", {}, kRgbCode},
    ChoiceDef{"FullColor", "FullColor", "Color, no mono page detection", "color", "color",
              kRgbCode},
    ChoiceDef{"Mono", "Gray", "Grayscale", "monochrome", "mono", kGrayCode},
};

// OUTPUTTRAY "OFF" asks for the upper tray without finishing; any other value for automatic
// selection; unset leaves the bin to the printer. IPP always names a bin, so the printer's
// own default has no IPP keyword.
constexpr std::array kOutputBinChoices{
    ChoiceDef{"", "PrinterDefault", "Printer Default", {}, {}, {}},
    ChoiceDef{"ON", "Auto", "Automatic", "auto", {}, {}},
    ChoiceDef{"OFF", "Upper", "Upper Tray (Face Down)", "face-down", {}, {}},
};

constexpr std::array kResolutionChoices{
    ChoiceDef{"Normal", "Normal", "Normal (600 dpi)", "normal", {}, {}},
    ChoiceDef{"Fine", "Fine", "Fine (2400 dpi class)", "fine", {}, {}},
};

// Shared by toner save, improve gray, enhance black printing and skip blank pages. The IPP values
// "false" then "true" make each of those options boolean through IsBoolean.
constexpr std::array kOnOffChoices{
    ChoiceDef{"OFF", "OFF", "Off", "false", {}, {}},
    ChoiceDef{"ON", "ON", "On", "true", {}, {}},
};

// The first item is OFF, as in kOnOffChoices, but the IPP values are keywords, so IsBoolean is
// false and the attribute stays a keyword.
constexpr std::array kImproveOutputChoices{
    ChoiceDef{"OFF", "OFF", "Off", "off", {}, {}},
    ChoiceDef{"VLLessPaperCurl", "VLLessPaperCurl", "Reduce Paper Curl", "less-paper-curl", {}, {}},
    ChoiceDef{"VLFixIntensity", "VLFixIntensity", "Improve Toner Fixing", "fix-intensity", {}, {}},
};

constexpr std::array kColorMatchingChoices{
    ChoiceDef{"Auto", "Auto", "Automatic", "auto", {}, {}},
    ChoiceDef{"Normal", "Normal", "Normal", "normal", {}, {}},
    ChoiceDef{"Vivid", "Vivid", "Vivid", "vivid", {}, {}},
    ChoiceDef{"None", "None", "None", "none", {}, {}},
};

// MapJob's kThreads case reads only the value: "1" gives one thread, and anything else gives
// ThreadsFor(onlineCpus).
constexpr std::array kCompressionChoices{
    ChoiceDef{"all", "Parallel", "All Processor Cores", "parallel", {}, {}},
    ChoiceDef{"1", "Single", "One Stream", "single", {}, {}},
};

// The option's columns, from the PPD keyword to the LPD name.
struct Names {
    std::string_view ppd;
    std::string_view label;
    std::string_view group;
    std::string_view ipp;
    IppRole role;
    std::string_view lpd;
};

// An option that selects a catalogue row item: no variable, no range and no fixed default, so the
// model's rc file supplies the default.
constexpr OptionDef Item(const Names& n, int row, std::span<const ChoiceDef> choices) {
    return OptionDef{n.ppd, n.label, n.group, n.ipp, n.role, n.lpd, Target::kRcItem,
                     row,   {},      choices, 0,     0,      {}};
}

// A numeric catalogue row: OfferedChoices takes its range from the model's function list row,
// while ChoiceValue accepts any int16.
constexpr OptionDef Number(const Names& n, int row) {
    return OptionDef{n.ppd, n.label, n.group, n.ipp, n.role, n.lpd, Target::kRcNumber,
                     row,   {},      {},      0,     0,      {}};
}

constexpr IppRole kStandard = IppRole::kStandard;
constexpr IppRole kVendor = IppRole::kVendor;

// Three rows are written out in full: OutputBin and VLSpecialRed are kEnv options with row -1 and
// a variable name, and VLCompression sets threads. Each has a fixed default. VLSpecialRed has no
// choices and takes "None" or 0..168 for VLREDVAL.
constexpr std::array kOptions{
    Item({"PageSize", "Media Size", "General", "media", kStandard, "paper"}, kRowPageSize,
         kPaperChoices),
    Item({"InputSlot", "Paper Source", "General", "media-source", kStandard, "media-source"},
         kRowInputSlot, kSourceChoices),
    Item({"MediaType", "Media Type", "General", "media-type", kStandard, "media-type"},
         kRowMediaType, kTypeChoices),
    Item({"Duplex", "2-Sided Printing", "General", "sides", kStandard, "sides"}, kRowDuplex,
         kDuplexChoices),
    Item({"ColorModel", "Color Mode", "General", "print-color-mode", kStandard, "color-mode"},
         kRowMonoColor, kColorChoices),
    OptionDef{"OutputBin", "Output Bin", "General", "output-bin", kStandard, "output-bin",
              Target::kEnv, -1, "OUTPUTTRAY", kOutputBinChoices, 0, 0, "PrinterDefault"},
    Item({"VLResolution", "Resolution Mode", "VLQuality", "resolution-mode", kVendor,
          "resolution-mode"},
         kRowResolution, kResolutionChoices),
    Item({"TonerSaveMode", "Toner Save", "VLQuality", "toner-save", kVendor, "toner-save"},
         kRowTonerSaveMode, kOnOffChoices),
    Item({"VLImproveOutput", "Improve Output", "VLQuality", "improve-output", kVendor,
          "improve-output"},
         kRowImproveOutput, kImproveOutputChoices),
    Item({"VLColorMatching", "Color Matching", "VLColor", "color-matching", kVendor,
          "color-matching"},
         kRowColorMatching, kColorMatchingChoices),
    Item({"VLGray", "Improve Gray", "VLColor", "improve-gray", kVendor, "improve-gray"}, kRowGray,
         kOnOffChoices),
    Item({"VLEnhanceBlkPrt", "Enhance Black Printing", "VLColor", "enhance-black-printing", kVendor,
          "enhance-black-printing"},
         kRowEnhanceBlkPrt, kOnOffChoices),
    Number({"Brightness", "Brightness", "VLColor", "brightness", kVendor, "brightness"},
           kRowBrightness),
    Number({"Contrast", "Contrast", "VLColor", "contrast", kVendor, "contrast"}, kRowContrast),
    Number({"RedKey", "Red", "VLColor", "red-adjustment", kVendor, "red-adjustment"}, kRowRedKey),
    Number({"GreenKey", "Green", "VLColor", "green-adjustment", kVendor, "green-adjustment"},
           kRowGreenKey),
    Number({"BlueKey", "Blue", "VLColor", "blue-adjustment", kVendor, "blue-adjustment"},
           kRowBlueKey),
    OptionDef{"VLSpecialRed",
              "Special Red",
              "VLColor",
              "special-red",
              kVendor,
              "special-red",
              Target::kEnv,
              -1,
              "VLREDVAL",
              {},
              0,
              168,
              "None"},
    Item({"VLSkipBlank", "Skip Blank Pages", "VLJob", "skip-blank-pages", kVendor,
          "skip-blank-pages"},
         kRowSkipBlank, kOnOffChoices),
    OptionDef{"VLCompression",
              "Compression",
              "VLJob",
              "compression-streams",
              kVendor,
              "compression-streams",
              Target::kThreads,
              -1,
              {},
              kCompressionChoices,
              0,
              0,
              "Parallel"},
};

// Every name on every side is unique, so each side finds its option and choice unambiguously.
constexpr bool NamesAreUnique() {
    for (size_t i = 0; i < kOptions.size(); ++i) {
        for (size_t j = i + 1; j < kOptions.size(); ++j) {
            if (kOptions[i].ppd == kOptions[j].ppd || kOptions[i].ipp == kOptions[j].ipp ||
                kOptions[i].lpd == kOptions[j].lpd) {
                return false;
            }
        }
    }
    return true;
}
// A duplicate name fails the build instead of leaving FindBy to return silently whichever option
// comes first.
static_assert(NamesAreUnique());

// The whole text must be a decimal integer within [min, max]; PPD choices carry no plus sign.
std::optional<int> ParseInt(std::string_view text, int min, int max) {
    long value = 0;
    // A leading '+' is refused before parsing. The range is checked on the long, so the cast below
    // never narrows. Example: "-3" in int16 gives -3, while "+3" and "40000" give nullopt.
    if (text.starts_with('+') || !vlio::ParseDecimal(text, value) || value < min || value > max) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

bool IsEnabled(const RcParam& p, std::string_view item) {
    // FindRowItem gives a negative index for an item the row lacks, and such an item counts as
    // disabled.
    const int i = FindRowItem(p, item);
    return i >= 0 && p.anItemEnable[i] != 0;
}

// Compares the PPD keyword exactly and returns a pointer into the static choice table, so the
// pointer stays valid.
const ChoiceDef* FindChoice(const OptionDef& option, std::string_view ppdChoice) {
    for (const ChoiceDef& c : option.choices) {
        if (c.ppd == ppdChoice) {
            return &c;
        }
    }
    return nullptr;
}

// The value a choice stands for, or nullopt when the choice is not one this option has.
std::optional<std::string> ChoiceValue(const OptionDef& option, const std::string& choice) {
    // Choices are matched by PPD keyword. An rc item choice must also be an item of its catalogue
    // row in tblVlParams, so a name the catalogue lacks never reaches the rc file.
    if (!option.choices.empty()) {
        const ChoiceDef* c = FindChoice(option, choice);
        if (c == nullptr || (option.target == Target::kRcItem &&
                             FindRowItem(tblVlParams[option.row], c->value) < 0)) {
            return std::nullopt;
        }
        return std::string(c->value);
    }
    // Only the int16 field width is enforced here, not the function list's range. Example: "-3"
    // gives "-3", and "40000" gives nullopt.
    if (option.target == Target::kRcNumber) {
        if (auto v = ParseInt(choice, std::numeric_limits<int16_t>::min(),
                              std::numeric_limits<int16_t>::max())) {
            return std::to_string(*v);
        }
        return std::nullopt;
    }
    // What remains is a kEnv number such as special red. "None" gives an empty value, which MapJob
    // leaves unset. Otherwise the number must be within min..max, so "168" passes and "169" fails.
    if (choice == "None") {
        return std::string();
    }
    if (auto v = ParseInt(choice, option.min, option.max)) {
        return std::to_string(*v);
    }
    return std::nullopt;
}

// name picks the column to compare. The scan is linear, the first match wins, and the result is
// null when no option has that name.
template <typename Name>
const OptionDef* FindBy(Name name, std::string_view wanted) {
    for (const OptionDef& o : kOptions) {
        if (name(o) == wanted) {
            return &o;
        }
    }
    return nullptr;
}

// Inclusive on both ends, so 0..168 adds 169 entries, and min > max adds none. Each number serves
// as its own name, label, value and IPP value, with no PostScript.
void AddRange(std::vector<Choice>& out, int min, int max) {
    for (int v = min; v <= max; ++v) {
        const std::string s = std::to_string(v);
        out.push_back({s, s, s, s, ""});
    }
}

}  // namespace

bool OptionDef::IsBoolean() const {
    // Order matters: "false" must be the first choice and "true" the second.
    return choices.size() == 2 && choices[0].ipp == "false" && choices[1].ipp == "true";
}

// The span views the static table, so it stays valid for the whole program.
std::span<const OptionDef> Options() {
    return kOptions;
}
std::span<const Group> Groups() {
    return kGroups;
}

// The three lookups differ only in the column the accessor returns.
const OptionDef* FindOption(std::string_view ppdKeyword) {
    return FindBy([](const OptionDef& o) { return o.ppd; }, ppdKeyword);
}
const OptionDef* FindIppOption(std::string_view attribute) {
    return FindBy([](const OptionDef& o) { return o.ipp; }, attribute);
}
const OptionDef* FindLpdOption(std::string_view name) {
    return FindBy([](const OptionDef& o) { return o.lpd; }, name);
}

std::vector<Choice> OfferedChoices(const OptionDef& option, const RcInfo& info) {
    std::vector<Choice> out;
    // Only kRcItem and kRcNumber options have a row. Env and threads options have row -1 and get
    // no enable filter.
    const RcParam* row = option.row >= 0 ? &info.pParams[option.row] : nullptr;
    if (!option.choices.empty()) {
        for (const ChoiceDef& c : option.choices) {
            // Without a row every choice is offered; with one, only those the model's function
            // list enables.
            if (row == nullptr || IsEnabled(*row, c.value)) {
                out.push_back({std::string(c.ppd), std::string(c.label), std::string(c.value),
                               std::string(c.ipp), std::string(c.code)});
            }
        }
        return out;
    }
    if (option.target == Target::kRcNumber) {
        // Each kRcNumber option in kOptions has a row, so row is non-null here. The range is the
        // model's own nMin..nMax.
        AddRange(out, row->nMin, row->nMax);
    } else if (option.target == Target::kEnv) {
        // An env number is offered as "None" (empty value, IPP 0) followed by min..max, so special
        // red has 170 choices.
        out.push_back({"None", "Off", "", "0", ""});
        AddRange(out, option.min, option.max);
    }
    return out;
}

std::optional<std::string> PpdChoiceForIpp(const OptionDef& option, std::string_view value) {
    if (!option.choices.empty()) {
        for (const ChoiceDef& c : option.choices) {
            // An empty IPP keyword never matches, so a choice without one, such as the printer
            // default bin, cannot be reached from IPP.
            if (!c.ipp.empty() && c.ipp == value) {
                return std::string(c.ppd);
            }
        }
        return std::nullopt;
    }
    long number = 0;
    // Numbers are not range-checked here. IsNumber excludes kThreads, so compression is reachable
    // only through its choices.
    if (!option.IsNumber() || value.starts_with('+') || !vlio::ParseDecimal(value, number)) {
        return std::nullopt;
    }
    // Mirrors IppValueOfChoice, so special red's "None" and IPP 0 translate back and forth.
    if (option.target == Target::kEnv && number == 0) {
        return "None";
    }
    return std::to_string(number);
}

std::optional<std::string> IppValueOfChoice(const OptionDef& option, std::string_view choice) {
    if (!option.choices.empty()) {
        const ChoiceDef* c = FindChoice(option, choice);
        // A choice with no IPP keyword, such as PrinterDefault, has no IPP value.
        if (c == nullptr || c->ipp.empty()) {
            return std::nullopt;
        }
        return std::string(c->ipp);
    }
    if (option.target == Target::kEnv && choice == "None") {
        return "0";
    }
    long number = 0;
    if (!option.IsNumber() || !vlio::ParseDecimal(choice, number)) {
        return std::nullopt;
    }
    // The parsed number is printed again, so the IPP value is plain decimal text.
    return std::to_string(number);
}

int ThreadsFor(int onlineCpus) {
    // Zero or a negative CPU count gives 1 thread.
    return std::clamp(onlineCpus, 1, kMaxThreads);
}

JobSetup MapJob(const JobRequest& request) {
    JobSetup setup;
    // One slot per catalogue row. A later write replaces an earlier one, and the emit loop below
    // outputs slots in row order whatever the option order.
    std::array<std::optional<std::string>, kVlParamCount> rows;
    // Set before the loop so that an unmarked compression option still means one thread per CPU.
    setup.threads = ThreadsFor(request.onlineCpus);
    for (const OptionDef& option : kOptions) {
        auto it = request.marked.find(std::string(option.ppd));
        // Unmarked options stay out of the setup, leaving the model's rc file value in force.
        if (it == request.marked.end()) {
            continue;
        }
        std::optional<std::string> value = ChoiceValue(option, it->second);
        if (!value) {
            // An invalid choice is reported as "Keyword=Choice" and otherwise dropped.
            setup.ignored.push_back(it->first + "=" + it->second);
            continue;
        }
        switch (option.target) {
            case Target::kRcItem:
            case Target::kRcNumber:
                rows[option.row] = *value;
                break;
            case Target::kEnv:
                // An empty value, such as the printer default bin or special red's "None", sets no
                // variable.
                if (!value->empty()) {
                    setup.env.emplace_back(option.env, *value);
                }
                break;
            case Target::kThreads:
                setup.threads = *value == "1" ? 1 : ThreadsFor(request.onlineCpus);
                break;
        }
    }
    // The page raster decides what the pages are: its paper, and gray pages print mono.
    if (!request.paper.empty()) {
        // The raster's paper replaces any marked PageSize.
        rows[kRowPageSize] = request.paper;
    }
    if (request.grayRaster) {
        // A gray raster forces Mono over any marked colour mode. A colour raster keeps the marked
        // choice.
        rows[kRowMonoColor] = "Mono";
    }
    // A copy count of 0 or below becomes 1. Collation is always OFF whatever the job marked.
    rows[kRowCopies] = std::to_string(std::max(request.copies, 1));
    rows[kRowCollate] = "OFF";
    for (int row = 0; row < kVlParamCount; ++row) {
        if (rows[row]) {
            setup.rc.emplace_back(tblVlParams[row].pszKey, *rows[row]);
        }
    }
    // Identity variables follow the option variables in env and are set only when non-empty.
    if (!request.user.empty()) {
        setup.env.emplace_back("OWNER", request.user);
    }
    if (!request.title.empty()) {
        setup.env.emplace_back("TITLE", request.title);
    }
    if (!request.password.empty()) {
        setup.env.emplace_back("PASSWORD", request.password);
    }
    return setup;
}

bool IsHoldPin(std::string_view pin) {
    // Exactly four ASCII digits: "0123" passes, while "123" and "12a4" fail.
    return pin.size() == 4 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PrintsInGray(const JobSetup& setup) {
    // The first colour row entry decides. When the row is absent the result is false, whatever the
    // model's rc file sets.
    for (const auto& [key, value] : setup.rc) {
        if (key == tblVlParams[kRowMonoColor].pszKey) {
            return value == "Mono";
        }
    }
    return false;
}

std::string RcFileText(std::string_view model, const JobSetup& setup) {
    // The leading :: calls the global RcFileText from modelfiles.h rather than this overload,
    // passing only the rc pairs.
    return ::RcFileText(model, setup.rc);
}

}  // namespace vldriver
