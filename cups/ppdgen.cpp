#include "ppdgen.h"

#include <initializer_list>
#include <span>
#include <vector>

#include "modelfiles.h"
#include "options.h"
#include "vlfiletool.h"

namespace vlcups {
namespace {

// The choice the model's rc file selects, when the PPD offers it; else the first offered.
std::string DefaultChoice(const OptionDef& option, const RcInfo& info,
                          const std::vector<Choice>& choices) {
    std::string wanted(option.defaultChoice);
    if (wanted.empty() && option.row >= 0) {
        const RcParam& p = info.pParams[option.row];
        if (option.target == Target::kRcNumber) {
            wanted = std::to_string(p.nValue);
        } else if (p.nIndex >= 0 && p.nIndex < p.nItemCount) {
            wanted = p.ppszCmdItem[p.nIndex];
        }
    }
    for (const Choice& c : choices) {
        if (c.name == wanted || (option.target == Target::kRcItem && c.value == wanted)) {
            return c.name;
        }
    }
    return choices.empty() ? std::string() : choices.front().name;
}

// Appends the parts and a line feed (appending sidesteps a false GCC 12 -Wrestrict alarm on
// literal + temporary string).
void Line(std::string& out, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
        out.append(p);
    }
    out += '\n';
}

void OpenUi(std::string& out, std::string_view keyword, std::string_view text,
            std::string_view defaultChoice) {
    Line(out, {"*OpenUI *", keyword, "/", text, ": PickOne"});
    Line(out, {"*OrderDependency: 10 AnySetup *", keyword});
    Line(out, {"*Default", keyword, ": ", defaultChoice});
}

void CloseUi(std::string& out, std::string_view keyword) {
    Line(out, {"*CloseUI: *", keyword});
}

void ChoiceLine(std::string& out, std::string_view keyword, const Choice& c) {
    Line(out, {"*", keyword, " ", c.name, "/", c.text, ": \"", c.code, "\""});
}

std::vector<Choice> PaperChoices(const Model& model, const RcInfo& info) {
    std::vector<Choice> out;
    const RcParam& row = info.pParams[kRowPageSize];
    for (int i = 0; i < row.nItemCount; ++i) {
        const Paper* paper = FindPaper(model, row.ppszCmdItem[i]);
        if (row.anItemEnable[i] == 0 || paper == nullptr) {
            continue;
        }
        out.push_back({paper->name, row.ppszPrmItem[i], paper->name,
                       "<</PageSize[" + std::to_string(paper->width) + " " +
                           std::to_string(paper->height) + "]/ImagingBBox null>>setpagedevice"});
    }
    return out;
}

void PaperOptions(std::string& out, const Model& model, const RcInfo& info,
                  const OptionDef& option) {
    const std::vector<Choice> choices = PaperChoices(model, info);
    if (choices.empty()) {
        return;
    }
    const std::string def = DefaultChoice(option, info, choices);
    for (std::string_view keyword : {"PageSize", "PageRegion"}) {
        OpenUi(out, keyword, option.text, def);
        for (const Choice& c : choices) {
            ChoiceLine(out, keyword, c);
        }
        CloseUi(out, keyword);
    }
    out += "*DefaultImageableArea: " + def + "\n";
    for (const Choice& c : choices) {
        const Paper* p = FindPaper(model, c.name);
        out += "*ImageableArea " + c.name + "/" + c.text + ": \"" + std::to_string(p->left) + " " +
               std::to_string(p->bottom) + " " + std::to_string(p->right) + " " +
               std::to_string(p->top) + "\"\n";
    }
    out += "*DefaultPaperDimension: " + def + "\n";
    for (const Choice& c : choices) {
        const Paper* p = FindPaper(model, c.name);
        out += "*PaperDimension " + c.name + "/" + c.text + ": \"" + std::to_string(p->width) +
               " " + std::to_string(p->height) + "\"\n";
    }
}

}  // namespace

std::string GeneratePpd(const Model& model, const RcInfo& info, std::string_view version,
                        const PpdInstall& install) {
    const std::string& m = model.name;
    const std::string pcName = m.substr(0, 8) + ".PPD";
    std::string out;
    out += "*PPD-Adobe: \"4.3\"\n";
    out += "*% Made from the " + m + " model files at build time.\n";
    out += "*FormatVersion: \"4.3\"\n";
    out += "*FileVersion: \"" + std::string(version) + "\"\n";
    out += "*LanguageVersion: English\n";
    out += "*LanguageEncoding: ISOLatin1\n";
    out += "*PCFileName: \"" + pcName + "\"\n";
    out += "*Manufacturer: \"Vellmar\"\n";
    out += "*Product: \"(" + m + ")\"\n";
    out += "*ModelName: \"Vellmar " + m + "\"\n";
    out += "*ShortNickName: \"Vellmar " + m + "\"\n";
    // The version stays last: the package's PPD updater matches queues without it.
    out += "*NickName: \"Vellmar " + m + (install.localBuild ? " (local build)" : "") + ", " +
           std::string(version) + "\"\n";
    out += "*PSVersion: \"(3010.000) 0\"\n";
    out += "*LanguageLevel: \"3\"\n";
    out += "*ColorDevice: True\n";
    out += "*DefaultColorSpace: RGB\n";
    out += "*FileSystem: False\n";
    out += "*Throughput: \"20\"\n";
    out += "*LandscapeOrientation: Plus90\n";
    out += "*TTRasterizer: Type42\n";
    out += "*cupsVersion: 2.4\n";
    out += "*cupsModelNumber: 0\n";
    out += "*cupsLanguages: \"en\"\n";
    // The filter makes uncollated copies; collated copies come from the spooler, which also
    // pads odd-length documents for duplex so that each copy starts on a new sheet.
    out += "*cupsManualCopies: False\n";
    // Back sides arrive upright: the filter turns long-edge back sides itself.
    out += "*cupsBackSide: Normal\n";
    // Private hold: the printer releases the job on a four-digit PIN.
    out += "*cupsJobPassword: \"1111\"\n";
    out += "*cupsFilter: \"application/vnd.cups-raster 0 " + std::string(install.filter) + "\"\n";
    out += "*" + std::string(kModelAttribute) + ": \"" + m + "\"\n";

    for (const Group& group : Groups()) {
        out += "*OpenGroup: " + std::string(group.keyword) + "/" + std::string(group.text) + "\n";
        if (group.keyword == "General") {
            OpenUi(out, "Resolution", "Resolution", "600dpi");
            out += "*Resolution 600dpi/600 DPI: \"<</HWResolution[600 600]>>setpagedevice\"\n";
            CloseUi(out, "Resolution");
        }
        for (const OptionDef& option : Options()) {
            if (option.group != group.keyword) {
                continue;
            }
            if (option.keyword == "PageSize") {
                PaperOptions(out, model, info, option);
                continue;
            }
            const std::vector<Choice> choices = OfferedChoices(option, info);
            if (choices.empty()) {
                continue;  // the function list offers nothing of it
            }
            OpenUi(out, option.keyword, option.text, DefaultChoice(option, info, choices));
            for (const Choice& c : choices) {
                ChoiceLine(out, option.keyword, c);
            }
            CloseUi(out, option.keyword);
        }
        out += "*CloseGroup: " + std::string(group.keyword) + "\n";
    }
    out += "*% End of " + pcName + "\n";
    return out;
}

std::string GeneratePpdForModel(const Model& model, RcInfo& info, std::string_view version,
                                std::string& error, const PpdInstall& install) {
    const std::string base = model.dir + "/vl" + model.name;
    const std::string func = base + "func";
    const std::string rc = base + "rc";
    if (LoadFuncFile(func.c_str(), &info) != 0) {
        error = func + ": cannot read the function list";
        return {};
    }
    if (LoadRcFile(rc.c_str(), &info) != 0) {
        error = rc + ": cannot read the rc file";
        return {};
    }
    return GeneratePpd(model, info, version, install);
}

}  // namespace vlcups
