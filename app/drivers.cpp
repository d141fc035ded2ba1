// The printer application's drivers: one per installed model, whose capabilities become the
// printer's IPP attributes and the web page's labels.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appcore.h"
#include "hooks.h"
#include "icon.h"
#include "jobs.h"

namespace vlapp {
namespace {

using vldriver::Choice;
using vldriver::IppRole;
using vldriver::MediaSize;
using vldriver::OfferedOption;

// Capabilities of each model, loaded once; PAPPL keeps pointers into them for the printer's
// lifetime, so they stay for the process's.
struct ModelTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Capabilities>> models;
    std::vector<std::string> driverNames;
    std::vector<std::string> descriptions;
    std::vector<std::string> deviceIds;
    std::vector<pappl_pr_driver_t> drivers;

    ModelTable();
};

ModelTable::ModelTable() {
    for (const std::string& model : vldriver::InstalledModels()) {
        driverNames.push_back(kDriverPrefix + model);
        descriptions.push_back("Vellmar " + model);
        deviceIds.push_back("MFG:Vellmar;MDL:" + model + ";CMD:PJL;");
    }
    for (size_t i = 0; i < driverNames.size(); ++i) {
        drivers.push_back(
            {driverNames[i].c_str(), descriptions[i].c_str(), deviceIds[i].c_str(), nullptr});
    }
}

ModelTable& Models() {
    static ModelTable table;
    return table;
}

void CopyString(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

// The IPP values a standard option offers. The automatic source stays among the trays: the
// framework lists an "auto" of its own, but its web page offers only the driver's sources, and
// saving any default there would otherwise move the printer to the first tray.
std::vector<const char*> IppValues(const Capabilities& caps, const char* attribute) {
    std::vector<const char*> out;
    if (const OfferedOption* o = caps.FindIpp(attribute)) {
        for (const Choice& c : o->choices) {
            if (!c.ipp.empty()) {
                out.push_back(c.ipp.c_str());
            }
        }
    }
    return out;
}

std::string IppDefault(const Capabilities& caps, const char* attribute) {
    const OfferedOption* o = caps.FindIpp(attribute);
    return o != nullptr ? o->Default().ipp : std::string();
}

pappl_media_col_t MediaCol(const Capabilities& caps, const std::string& pwg,
                           const std::string& source, int leftRight, int bottomTop) {
    pappl_media_col_t col{};
    if (const MediaSize* m = caps.FindMedia(pwg)) {
        col.size_width = m->width;
        col.size_length = m->length;
    }
    col.left_margin = col.right_margin = leftRight;
    col.top_margin = col.bottom_margin = bottomTop;
    CopyString(col.size_name, sizeof col.size_name, pwg);
    CopyString(col.source, sizeof col.source, source);
    CopyString(col.type, sizeof col.type, IppDefault(caps, "media-type"));
    return col;
}

template <size_t N>
int Fill(const char* (&slots)[N], const std::vector<const char*>& values) {
    const size_t n = std::min(N, values.size());
    std::copy_n(values.begin(), n, slots);
    return static_cast<int>(n);
}

// Sizes, sources, types and bins, and one set of margins for every size: the widest the
// imageable areas need.
void SetMedia(const Capabilities& caps, pappl_pr_driver_data_t* data) {
    for (const MediaSize& m : caps.media) {
        data->left_right = std::max({data->left_right, m.left, m.right});
        data->bottom_top = std::max({data->bottom_top, m.top, m.bottom});
    }
    std::vector<const char*> sizes;
    for (const MediaSize& m : caps.media) {
        sizes.push_back(m.pwgName.c_str());
    }
    data->num_media = Fill(data->media, sizes);
    data->num_source = Fill(data->source, IppValues(caps, "media-source"));
    data->media_default = MediaCol(caps, caps.defaultMedia, IppDefault(caps, "media-source"),
                                   data->left_right, data->bottom_top);
    for (int i = 0; i < data->num_source; ++i) {
        data->media_ready[i] =
            MediaCol(caps, caps.defaultMedia, data->source[i], data->left_right, data->bottom_top);
    }
    data->num_type = Fill(data->type, IppValues(caps, "media-type"));
    data->num_bin = Fill(data->bin, IppValues(caps, "output-bin"));
    data->bin_default = 0;
}

void SetSides(const Capabilities& caps, pappl_pr_driver_data_t* data) {
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    for (const char* sides : IppValues(caps, "sides")) {
        if (std::string_view(sides) == "two-sided-long-edge") {
            data->sides_supported |= PAPPL_SIDES_TWO_SIDED_LONG_EDGE;
        } else if (std::string_view(sides) == "two-sided-short-edge") {
            data->sides_supported |= PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
        }
    }
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    // Back sides arrive upright: the print filter turns them itself.
    data->duplex = PAPPL_DUPLEX_NORMAL;
}

// The model's own settings as vendor attributes: "<name>-supported" and "<name>-default".
void AddVendorAttributes(const Capabilities& caps, pappl_pr_driver_data_t* data, ipp_t* attrs) {
    for (const OfferedOption& o : caps.options) {
        if (o.def->role != IppRole::kVendor || data->num_vendor >= PAPPL_MAX_VENDOR) {
            continue;
        }
        const std::string name(o.def->ipp);
        data->vendor[data->num_vendor++] = o.def->ipp.data();
        const std::string sup = name + "-supported";
        const std::string def = name + "-default";
        const std::string& value = o.Default().ipp;
        if (o.def->IsBoolean()) {
            ippAddBoolean(attrs, IPP_TAG_PRINTER, sup.c_str(), 1);
            ippAddBoolean(attrs, IPP_TAG_PRINTER, def.c_str(), value == "true");
        } else if (o.def->IsNumber()) {
            ippAddRange(attrs, IPP_TAG_PRINTER, sup.c_str(), o.min, o.max);
            ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, def.c_str(), std::stoi(value));
        } else {
            std::vector<const char*> values;
            for (const Choice& c : o.choices) {
                values.push_back(c.ipp.c_str());
            }
            ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, sup.c_str(),
                          static_cast<int>(values.size()), nullptr, values.data());
            ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, def.c_str(), nullptr,
                         value.c_str());
        }
    }
}

// The printer's icons, made once: the framework keeps pointers to them.
void SetIcons(pappl_pr_driver_data_t* data) {
    static const std::string icons[3] = {PrinterIconPng(48), PrinterIconPng(128),
                                         PrinterIconPng(512)};
    for (int i = 0; i < 3; ++i) {
        data->icons[i].data = icons[i].data();
        data->icons[i].datalen = icons[i].size();
    }
}

void SetCallbacks(pappl_pr_driver_data_t* data) {
    data->printfile_cb = PrintRaw;
    data->testpage_cb = TestPage;
    data->identify_cb = Identify;
    data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->rstartjob_cb = StartJob;
    data->rstartpage_cb = StartPage;
    data->rwriteline_cb = WriteLine;
    data->rendpage_cb = EndPage;
    data->rendjob_cb = EndJob;
    data->format = kRawFormat;
}

void SetPrinting(const Capabilities& caps, pappl_pr_driver_data_t* data) {
    CopyString(data->make_and_model, sizeof data->make_and_model, "Vellmar " + caps.model.name);
    data->ppm = 20;
    data->ppm_color = 20;
    data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_POSTCARD;
    data->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    // Portrait, as IPP requires of a default: a page still turns to fit the paper unless the job
    // asks for an orientation itself.
    data->orient_default = IPP_ORIENT_PORTRAIT;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
    data->num_resolution = 1;
    data->x_resolution[0] = data->y_resolution[0] = vldriver::kResolution;
    data->x_default = data->y_default = vldriver::kResolution;
}

std::string StringsQuoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The web page's labels of the vendor options and their values: "<name>" and "<name>.<value>"
// in a strings file; and what an offline printer says (the framework's web page adds a full
// stop).
std::string VendorLabels() {
    std::string strings =
        StringsQuoted("printer-state-reasons.offline") + " = " +
        StringsQuoted("Offline: the printer does not answer; its waiting job prints when it does") +
        ";\n" + StringsQuoted("Bad printer defaults.") + " = " +
        StringsQuoted(
            "A setting is outside what the printer offers (see each setting's range); "
            "nothing was changed.") +
        ";\n";
    std::lock_guard lock(Models().mutex);
    for (const auto& [model, caps] : Models().models) {
        for (const OfferedOption& o : caps->options) {
            if (o.def->role != IppRole::kVendor) {
                continue;
            }
            const std::string name(o.def->ipp);
            std::string label(o.def->label);
            if (o.def->IsNumber()) {
                label += " (" + std::to_string(o.min) + " to " + std::to_string(o.max) + ")";
            }
            strings += StringsQuoted(name) + " = " + StringsQuoted(label) + ";\n";
            for (const Choice& c : o.choices) {
                if (!o.def->IsNumber()) {
                    strings +=
                        StringsQuoted(name + "." + c.ipp) + " = " + StringsQuoted(c.text) + ";\n";
                }
            }
        }
    }
    return strings;
}

// The web interface names a vendor option by looking its attribute name up in the client's
// language: without entries it shows the raw names. The labels are the option table's, in
// English for every language the framework ships. PAPPL 1.3 adds
// printer-strings-languages-supported to the printer's own attributes on every request while a
// strings resource is registered, so the resource is dropped again once its entries are loaded.
void AddVendorLabels(pappl_system_t* system) {
    static const std::string strings = VendorLabels();  // the framework may keep a pointer
    if (strings.empty()) {
        return;
    }
    for (const char* language : {"de", "en", "es", "fr", "it", "ja", "nb-NO", "pl", "tr"}) {
        const std::string path = std::string("/vellmar-labels-") + language + ".strings";
        papplSystemAddStringsData(system, path.c_str(), language, strings.c_str());
        papplSystemRemoveResource(system, path.c_str());
    }
}

}  // namespace

std::string ModelOfDriver(const char* driverName) {
    const std::string name = driverName != nullptr ? driverName : "";
    const size_t n = std::strlen(kDriverPrefix);
    return name.compare(0, n, kDriverPrefix) == 0 ? name.substr(n) : std::string();
}

const Capabilities* CapabilitiesFor(const std::string& model, std::string& error) {
    ModelTable& table = Models();
    std::lock_guard lock(table.mutex);
    auto it = table.models.find(model);
    if (it != table.models.end()) {
        return it->second.get();
    }
    auto caps = std::make_unique<Capabilities>();
    if (const vldriver::MaybeError e = vldriver::LoadCapabilities(model, *caps)) {
        error = e->message;
        return nullptr;
    }
    return table.models.emplace(model, std::move(caps)).first->second.get();
}

const Capabilities& CapabilitiesOf(pappl_printer_t* printer) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    return *static_cast<const Capabilities*>(data.extension);
}

int DriverCount() {
    return static_cast<int>(Models().drivers.size());
}

pappl_pr_driver_t* Drivers() {
    return Models().drivers.data();
}

bool DriverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri,
                    const char*, pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
    // Every way of creating a printer (IPP, the command line, the web page, the saved state)
    // comes here: a printer writes only to a printer.
    if (deviceUri == nullptr || !IsPrinterDeviceUri(deviceUri, DnssdAvailable())) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Device URI \"%s\" %s.",
                 deviceUri != nullptr ? deviceUri : "", kDeviceUriRefused);
        return false;
    }
    const std::string model = ModelOfDriver(driverName);
    std::string error = "no such driver";
    const Capabilities* caps = model.empty() ? nullptr : CapabilitiesFor(model, error);
    if (caps == nullptr) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver %s: %s", driverName, error.c_str());
        return false;
    }
    data->extension = const_cast<Capabilities*>(caps);
    SetCallbacks(data);
    SetIcons(data);
    SetPrinting(*caps, data);
    SetSides(*caps, data);
    SetMedia(*caps, data);
    if (*attrs == nullptr) {
        *attrs = ippNew();
    }
    AddVendorAttributes(*caps, data, *attrs);
    // IPP Everywhere attributes the framework leaves out. The model has one rendering, chosen
    // by its colour matching setting, and no Get-Printer-Supported-Values preferences.
    ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported",
                 nullptr, "auto");
    ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default",
                 nullptr, "auto");
    ippAddBoolean(*attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    return true;
}

const char* AutoAdd(const char*, const char* deviceUri, const char* deviceId, void*) {
    if (deviceId == nullptr ||
        (deviceUri != nullptr && !IsPrinterDeviceUri(deviceUri, DnssdAvailable()))) {
        return nullptr;
    }
    cups_option_t* pairs = nullptr;
    const int n = papplDeviceParseID(deviceId, &pairs);
    const char* mfg = cupsGetOption("MANUFACTURER", n, pairs);
    if (mfg == nullptr) {
        mfg = cupsGetOption("MFG", n, pairs);
    }
    const char* mdl = cupsGetOption("MODEL", n, pairs);
    if (mdl == nullptr) {
        mdl = cupsGetOption("MDL", n, pairs);
    }
    const char* found = nullptr;
    if (mfg != nullptr && mdl != nullptr && strcasecmp(mfg, "Vellmar") == 0) {
        for (const pappl_pr_driver_t& d : Models().drivers) {
            if (strcasecmp(ModelOfDriver(d.name).c_str(), mdl) == 0) {
                found = d.name;
            }
        }
    }
    cupsFreeOptions(n, pairs);
    return found;
}

void SetUpDrivers(pappl_system_t* system) {
    papplSystemSetPrinterDrivers(system, DriverCount(), Drivers(), AutoAdd, nullptr, DriverCallback,
                                 nullptr);
    for (const pappl_pr_driver_t& d : Models().drivers) {
        std::string error;
        CapabilitiesFor(ModelOfDriver(d.name), error);
    }
    AddVendorLabels(system);
}

}  // namespace vlapp
