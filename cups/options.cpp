/*
 * Defines the driver's job options and turns the PPD choices a job has marked into the print
 * filter's settings. Each entry in kOptions has a target: an rc row item, an rc row number, an
 * environment variable, or the thread count. A fixed choice table replaces the row's own items.
 * OfferedChoices lists what an option may offer from the rc tables. MapJob maps marked choices
 * back through ChoiceValue, and its JobSetup is what PrintsInGray and RcFileText read.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <limits>

#include "checkedio.h"
#include "modelfiles.h"

namespace vlcups {
namespace {

constexpr std::array kGroups{
    Group{"General", "General"},
    Group{"VLQuality", "Print Quality"},
    Group{"VLColor", "Colour Adjustment"},
    Group{"VLJob", "Job"},
};

// The filter turns long-edge back sides itself, so the rasterizer gets no Tumble hint beyond
// what the page header needs to report.
constexpr std::array kDuplexChoices{
    FixedChoice{"None", "Off", "None", "<</Duplex false>>setpagedevice"},
    FixedChoice{"DuplexNoTumble", "Long Edge (Standard)", "DuplexNoTumble",
                "<</Duplex true/Tumble false>>setpagedevice"},
    FixedChoice{"DuplexTumble", "Short Edge (Flip)", "DuplexTumble",
                "<</Duplex true/Tumble true>>setpagedevice"},
};

// Colour pages reach the filter as 8-bit RGB, grayscale pages as 8-bit gray (white 255).
constexpr std::string_view kRgbCode =
    "<</cupsColorSpace 1/cupsColorOrder 0/cupsBitsPerColor 8>>setpagedevice";
constexpr std::string_view kGrayCode =
    "<</cupsColorSpace 0/cupsColorOrder 0/cupsBitsPerColor 8>>setpagedevice";
constexpr std::array kColorChoices{
    FixedChoice{"RGB", "Colour", "Auto", kRgbCode},
    FixedChoice{"FullColor", "Colour, no mono page detection", "FullColor", kRgbCode},
    FixedChoice{"Gray", "Grayscale", "Mono", kGrayCode},
};

// OUTPUTTRAY "OFF" asks for the upper tray without finishing; any other value for automatic
// selection; unset leaves the bin to the printer.
constexpr std::array kOutputBinChoices{
    FixedChoice{"PrinterDefault", "Printer Default", "", ""},
    FixedChoice{"Upper", "Upper Tray (Face Down)", "OFF", ""},
    FixedChoice{"Auto", "Automatic", "ON", ""},
};

// MapJob only tests for the value "1", which gives one thread. Any other value falls back to
// ThreadsFor.
constexpr std::array kCompressionChoices{
    FixedChoice{"Parallel", "All Processor Cores", "all", ""},
    FixedChoice{"Single", "One Stream", "1", ""},
};

// The choices come from the rc row unless fixed is given. The remaining fields stay empty or zero.
constexpr OptionDef Item(std::string_view keyword, std::string_view text, std::string_view group,
                         int row, std::span<const FixedChoice> fixed = {}) {
    return OptionDef{keyword, text, group, Target::kRcItem, row, {}, fixed, 0, 0, {}};
}

// Number options all sit in the colour group. OfferedChoices takes their range from the rc row.
constexpr OptionDef Number(std::string_view keyword, std::string_view text, int row) {
    return OptionDef{keyword, text, "VLColor", Target::kRcNumber, row, {}, {}, 0, 0, {}};
}

// MapJob applies options and FindOption searches them in this order. Env options have row -1 and
// carry their own range, e.g. 0 to 168 for VLSpecialRed, with None meaning unset.
constexpr std::array kOptions{
    Item("PageSize", "Media Size", "General", kRowPageSize),
    Item("InputSlot", "Paper Source", "General", kRowInputSlot),
    Item("MediaType", "Media Type", "General", kRowMediaType),
    Item("Duplex", "2-Sided Printing", "General", kRowDuplex, kDuplexChoices),
    Item("ColorModel", "Colour Mode", "General", kRowMonoColor, kColorChoices),
    OptionDef{"OutputBin", "Output Bin", "General", Target::kEnv, -1, "OUTPUTTRAY",
              kOutputBinChoices, 0, 0, "PrinterDefault"},
    Item("VLResolution", "Resolution Mode", "VLQuality", kRowResolution),
    Item("TonerSaveMode", "Toner Save", "VLQuality", kRowTonerSaveMode),
    Item("VLImproveOutput", "Improve Output", "VLQuality", kRowImproveOutput),
    Item("VLColorMatching", "Colour Matching", "VLColor", kRowColorMatching),
    Item("VLGray", "Improve Gray", "VLColor", kRowGray),
    Item("VLEnhanceBlkPrt", "Enhance Black Printing", "VLColor", kRowEnhanceBlkPrt),
    Number("Brightness", "Brightness", kRowBrightness),
    Number("Contrast", "Contrast", kRowContrast),
    Number("RedKey", "Red", kRowRedKey),
    Number("GreenKey", "Green", kRowGreenKey),
    Number("BlueKey", "Blue", kRowBlueKey),
    OptionDef{
        "VLSpecialRed", "Special Red", "VLColor", Target::kEnv, -1, "VLREDVAL", {}, 0, 168, "None"},
    Item("VLSkipBlank", "Skip Blank Pages", "VLJob", kRowSkipBlank),
    OptionDef{"VLCompression",
              "Compression",
              "VLJob",
              Target::kThreads,
              -1,
              {},
              kCompressionChoices,
              0,
              0,
              "Parallel"},
};

// The whole text must be a decimal integer within [min, max]; PPD choices carry no plus sign.
std::optional<int> ParseInt(std::string_view text, int min, int max) {
    // A leading '+' is rejected before parsing. For example, "+5" fails and "-3" passes when min
    // is -10 or lower.
    long value = 0;
    if (text.starts_with('+') || !vlio::ParseDecimal(text, value) || value < min || value > max) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Also false when the row does not list the item at all.
bool IsEnabled(const RcParam& p, std::string_view item) {
    const int i = FindRowItem(p, item);
    return i >= 0 && p.anItemEnable[i] != 0;
}

// The value a choice stands for, or nullopt when the choice is not one this option has.
std::optional<std::string> ChoiceValue(const OptionDef& option, const std::string& choice) {
    // A fixed table is the complete list: the choice maps to that table's value and is not checked
    // against the rc row.
    if (!option.fixed.empty()) {
        for (const FixedChoice& f : option.fixed) {
            if (f.name == choice) {
                return std::string(f.value);
            }
        }
        return std::nullopt;
    }
    switch (option.target) {
        case Target::kRcItem:
            // Checked against the static row table whether or not the item is enabled, and passed
            // through unchanged.
            if (FindRowItem(tblVlParams[option.row], choice) >= 0) {
                return choice;
            }
            return std::nullopt;
        // A number must fit int16 and is written back from the parsed value.
        case Target::kRcNumber:
            if (auto v = ParseInt(choice, std::numeric_limits<int16_t>::min(),
                                  std::numeric_limits<int16_t>::max())) {
                return std::to_string(*v);
            }
            return std::nullopt;
        case Target::kEnv:
            // None maps to an empty value, which MapJob leaves out of the environment, so the
            // variable stays unset.
            if (choice == "None") {
                return std::string();
            }
            if (auto v = ParseInt(choice, option.min, option.max)) {
                return std::to_string(*v);
            }
            return std::nullopt;
        // The only thread option in kOptions has a fixed table, so it returns above.
        case Target::kThreads:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::span<const OptionDef> Options() {
    return kOptions;
}
std::span<const Group> Groups() {
    return kGroups;
}

const OptionDef* FindOption(std::string_view keyword) {
    for (const OptionDef& o : kOptions) {
        if (o.keyword == keyword) {
            return &o;
        }
    }
    return nullptr;
}

std::vector<Choice> OfferedChoices(const OptionDef& option, const RcInfo& info) {
    std::vector<Choice> out;
    // row is null for row -1. The switch below dereferences it only for the two rc targets, which
    // always have a row in kOptions.
    const RcParam* row = option.row >= 0 ? &info.pParams[option.row] : nullptr;
    if (!option.fixed.empty()) {
        for (const FixedChoice& f : option.fixed) {
            // With a row, a fixed choice is offered only if the row enables its value. For
            // example, Duplex's None is offered only when the Duplex row enables None.
            if (row == nullptr || IsEnabled(*row, f.value)) {
                out.push_back({std::string(f.name), std::string(f.text), std::string(f.value),
                               std::string(f.code)});
            }
        }
        return out;
    }
    // Each integer in [min, max] becomes one choice whose name, text and value are all its decimal
    // form.
    auto addRange = [&out](int min, int max) {
        for (int v = min; v <= max; ++v) {
            const std::string s = std::to_string(v);
            out.push_back({s, s, s, ""});
        }
    };
    switch (option.target) {
        case Target::kRcItem:
            for (int i = 0; i < row->nItemCount; ++i) {
                if (row->anItemEnable[i] != 0) {
                    out.push_back(
                        {row->ppszCmdItem[i], row->ppszPrmItem[i], row->ppszCmdItem[i], ""});
                }
            }
            break;
        case Target::kRcNumber:
            addRange(row->nMin, row->nMax);
            break;
        case Target::kEnv:
            // Env options offer None first, with an empty value meaning unset.
            out.push_back({"None", "Off", "", ""});
            addRange(option.min, option.max);
            break;
        case Target::kThreads:
            break;
    }
    return out;
}

// Clamps to [1, kMaxThreads], so a CPU count of 0 or less still gives one thread.
int ThreadsFor(int onlineCpus) {
    return std::clamp(onlineCpus, 1, kMaxThreads);
}

// Collects one value per rc row first, so later steps can overwrite a row. Rows are then emitted
// in row order, not option order.
JobSetup MapJob(const JobRequest& request) {
    JobSetup setup;
    std::array<std::optional<std::string>, kVlParamCount> rows;
    setup.threads = ThreadsFor(request.onlineCpus);
    for (const OptionDef& option : kOptions) {
        auto it = request.marked.find(std::string(option.keyword));
        if (it == request.marked.end()) {
            continue;
        }
        std::optional<std::string> value = ChoiceValue(option, it->second);
        if (!value) {
            // A choice that ChoiceValue rejects is recorded as keyword=choice in ignored and
            // changes nothing else.
            setup.ignored.push_back(it->first + "=" + it->second);
            continue;
        }
        switch (option.target) {
            case Target::kRcItem:
            case Target::kRcNumber:
                rows[option.row] = *value;
                break;
            case Target::kEnv:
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
        rows[kRowPageSize] = request.paper;
    }
    if (request.grayRaster) {
        rows[kRowMonoColor] = "Mono";
    }
    // Copies are at least one (0 gives "1"), and the rc collate row is always OFF.
    rows[kRowCopies] = std::to_string(std::max(request.copies, 1));
    rows[kRowCollate] = "OFF";
    // Only rows that received a value are written, in tblVlParams order.
    for (int row = 0; row < kVlParamCount; ++row) {
        if (rows[row]) {
            setup.rc.emplace_back(tblVlParams[row].pszKey, *rows[row]);
        }
    }
    // Empty identity fields add no variable. Since Start removes the job variables, they then stay
    // unset for the filter.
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

// Exactly four ASCII digits: "0123" passes, while "123" and "12a4" fail.
bool IsHoldPin(std::string_view pin) {
    return pin.size() == 4 &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks for the colour row's key in rc. A setup without that row counts as colour.
bool PrintsInGray(const JobSetup& setup) {
    for (const auto& [key, value] : setup.rc) {
        if (key == tblVlParams[kRowMonoColor].pszKey) {
            return value == "Mono";
        }
    }
    return false;
}

// Passes only the rc pairs, so env and threads do not reach the file.
std::string RcFileText(std::string_view model, const JobSetup& setup) {
    return ::RcFileText(model, setup.rc);
}

}  // namespace vlcups
