/*
 * Builds a model's PPD as one string from its offered options. The header comes first, then each
 * group in the order Groups() returns, holding the options of caps.options whose group matches, in
 * their order; an option whose group is not among Groups() is not written. The General group also
 * gets a fixed 600 dpi Resolution option. The PageSize option turns into PageSize and PageRegion,
 * plus ImageableArea and PaperDimension entries taken from the model's paper table.
 * GeneratePpdForModel loads the model's settings into the catalogue before generating, and
 * LpadminPpdArgument turns an install directory into the PPD argument for lpadmin.
 */
#include "ppdgen.h"

#include <initializer_list>
#include <vector>

#include "options.h"

namespace vlcups {
namespace {

using vldriver::Choice;
using vldriver::FindPaper;
using vldriver::Group;
using vldriver::Groups;
using vldriver::OfferedOption;
using vldriver::Paper;

// The directories cups-driverd lists PPDs from, and the prefix of the names it gives them.
struct ListedDir {
    std::string_view dir;
    std::string_view prefix;
};
// Each directory ends in '/', so a match on it is a match on a whole path component. The last
// entry's empty prefix makes the name the path below /usr/share/cups/model/ itself.
constexpr ListedDir kListedDirs[] = {
    {"/usr/share/ppd/", "lsb/usr/"},
    {"/usr/local/share/ppd/", "lsb/local/"},
    {"/opt/share/ppd/", "lsb/opt/"},
    {"/usr/share/cups/model/", ""},
};

// Appends the parts and a line feed (appending sidesteps a false GCC 12 -Wrestrict alarm on
// literal + temporary string).
void Line(std::string& out, std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
        out.append(p);
    }
    out += '\n';
}

// Every option gets the same order dependency and is PickOne. The default named here is written
// before the choices that follow it.
void OpenUi(std::string& out, std::string_view keyword, std::string_view text,
            std::string_view defaultChoice) {
    Line(out, {"*OpenUI *", keyword, "/", text, ": PickOne"});
    Line(out, {"*OrderDependency: 10 AnySetup *", keyword});
    Line(out, {"*Default", keyword, ": ", defaultChoice});
}

void CloseUi(std::string& out, std::string_view keyword) {
    Line(out, {"*CloseUI: *", keyword});
}

// The choice's code goes between the quotes exactly as it stands; an empty code gives "".
void ChoiceLine(std::string& out, std::string_view keyword, const Choice& c) {
    Line(out, {"*", keyword, " ", c.name, "/", c.text, ": \"", c.code, "\""});
}

// The same choices are written twice, under PageSize and under PageRegion. Each choice's value is
// dereferenced as a paper that FindPaper finds for the model.
void PaperOptions(std::string& out, const Capabilities& caps, const OfferedOption& sizes) {
    for (std::string_view keyword : {"PageSize", "PageRegion"}) {
        OpenUi(out, keyword, sizes.def->label, sizes.defaultChoice);
        for (const Choice& c : sizes.choices) {
            const Paper& p = *FindPaper(caps.model, c.value);
            // The fields are name, text, value, ipp and code. For a paper 595 by 842 points the
            // code reads "<</PageSize[595 842]/ImagingBBox null>>setpagedevice".
            ChoiceLine(out, keyword,
                       {c.name, c.text, c.value, c.ipp,
                        "<</PageSize[" + std::to_string(p.width) + " " + std::to_string(p.height) +
                            "]/ImagingBBox null>>setpagedevice"});
        }
        CloseUi(out, keyword);
    }
    // The defaults reuse the PageSize default choice, so they name the same paper.
    out += "*DefaultImageableArea: " + sizes.defaultChoice + "\n";
    for (const Choice& c : sizes.choices) {
        const Paper& p = *FindPaper(caps.model, c.value);
        // The imageable area is written as left, bottom, right, top from the paper table.
        out += "*ImageableArea " + c.name + "/" + c.text + ": \"" + std::to_string(p.left) + " " +
               std::to_string(p.bottom) + " " + std::to_string(p.right) + " " +
               std::to_string(p.top) + "\"\n";
    }
    out += "*DefaultPaperDimension: " + sizes.defaultChoice + "\n";
    for (const Choice& c : sizes.choices) {
        const Paper& p = *FindPaper(caps.model, c.value);
        out += "*PaperDimension " + c.name + "/" + c.text + ": \"" + std::to_string(p.width) + " " +
               std::to_string(p.height) + "\"\n";
    }
}

// The PPD's head: what the model is and how CUPS runs its filter.
std::string Header(const std::string& m, const std::string& pcName, std::string_view version,
                   const PpdInstall& install) {
    // Apart from the model name, the version, the filter and the local-build mark, the header is
    // the same for every model.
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
    // The filter takes CUPS raster at cost 0. A local build names its own filter here, so its
    // queues run that filter.
    Line(out, {"*cupsFilter: \"application/vnd.cups-raster 0 ", install.filter, "\""});
    // The model name is written under the driver's own attribute, from which the CUPS filter finds
    // the model's files.
    Line(out, {"*", kModelAttribute, ": \"", m, "\""});
    return out;
}

void Option(std::string& out, const OfferedOption& option) {
    const std::string_view keyword = option.def->ppd;
    OpenUi(out, keyword, option.def->label, option.defaultChoice);
    for (const Choice& c : option.choices) {
        ChoiceLine(out, keyword, c);
    }
    CloseUi(out, keyword);
}

}  // namespace

std::string GeneratePpd(const Capabilities& caps, std::string_view version,
                        const PpdInstall& install) {
    const std::string& m = caps.model.name;
    // The DOS-style name keeps at most the first 8 characters: "VX1234ABCD" gives "VX1234AB.PPD",
    // and a shorter name stays whole. The same name closes the file.
    const std::string pcName = m.substr(0, 8) + ".PPD";
    std::string out = Header(m, pcName, version, install);
    for (const Group& group : Groups()) {
        out += "*OpenGroup: " + std::string(group.keyword) + "/" + std::string(group.label) + "\n";
        // 600 dpi is the only resolution offered. The filter side still accepts 600 divided by a
        // whole number (see ScaleTo600).
        if (group.keyword == "General") {
            OpenUi(out, "Resolution", "Resolution", "600dpi");
            out += "*Resolution 600dpi/600 DPI: \"<</HWResolution[600 600]>>setpagedevice\"\n";
            CloseUi(out, "Resolution");
        }
        for (const OfferedOption& option : caps.options) {
            if (option.def->group != group.keyword) {
                continue;
            }
            // Paper sizes need the extra area and dimension entries, so they skip the generic
            // writer.
            if (option.def->ppd == "PageSize") {
                PaperOptions(out, caps, option);
            } else {
                Option(out, option);
            }
        }
        out += "*CloseGroup: " + std::string(group.keyword) + "\n";
    }
    out += "*% End of " + pcName + "\n";
    return out;
}

std::string GeneratePpd(const Model& model, const RcInfo& info, std::string_view version,
                        const PpdInstall& install) {
    // Offered derives the capabilities (the choices and defaults of each option) from the model
    // and the loaded catalogue.
    return GeneratePpd(vldriver::Offered(model, info), version, install);
}

MaybeError GeneratePpdForModel(const Model& model, RcInfo& info, std::string_view version,
                               std::string& ppd, const PpdInstall& install) {
    // The settings are loaded into info, which changes the caller's catalogue. On an error, ppd is
    // left as it was.
    if (MaybeError e = vldriver::LoadModelSettings(model, info)) {
        return e;
    }
    ppd = GeneratePpd(model, info, version, install);
    return {};
}

// For example, ppdDir "/usr/share/ppd/vellmar" and model "X" give "-m lsb/usr/vellmar/X.ppd", and
// "/srv/ppd" gives "-P /srv/ppd/X.ppd". The trailing '/' is added first so that both the prefix
// test and the path come out the same with or without one.
std::string LpadminPpdArgument(std::string_view ppdDir, std::string_view model) {
    std::string dir(ppdDir);
    if (!dir.ends_with('/')) {
        dir += '/';
    }
    const std::string file = std::string(model) + ".ppd";
    for (const ListedDir& d : kListedDirs) {
        if (dir.starts_with(d.dir)) {
            return "-m " + std::string(d.prefix) + dir.substr(d.dir.size()) + file;
        }
    }
    return "-P " + dir + file;
}

}  // namespace vlcups
