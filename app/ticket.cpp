// A job's ticket from the framework's print options: every IPP value goes through the option
// table to the PPD choice it stands for.
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "appcore.h"
#include "jobs.h"

namespace vlapp {
namespace {

using vldriver::Choice;
using vldriver::IppRole;
using vldriver::OfferedOption;

const char* SidesKeyword(pappl_sides_t sides) {
    switch (sides) {
        case PAPPL_SIDES_TWO_SIDED_LONG_EDGE:
            return "two-sided-long-edge";
        case PAPPL_SIDES_TWO_SIDED_SHORT_EDGE:
            return "two-sided-short-edge";
        default:
            return "one-sided";
    }
}

// A keyword the job itself gives; empty when it gives none.
std::string JobKeyword(pappl_job_t* job, const char* name) {
    ipp_attribute_t* a = papplJobGetAttribute(job, name);
    const char* value = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
    return value != nullptr ? value : "";
}

// The job's colour mode, else the printer's default: "auto" stays auto (the framework would
// have made it colour), as a CUPS queue's default prints.
std::string ColorMode(pappl_job_t* job) {
    if (std::string mode = JobKeyword(job, "print-color-mode"); !mode.empty()) {
        return mode;
    }
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
    switch (data.color_default) {
        case PAPPL_COLOR_MODE_MONOCHROME:
            return "monochrome";
        case PAPPL_COLOR_MODE_COLOR:
            return "color";
        default:
            return "auto";
    }
}

// The tray the job names in its media-col, else the printer's default tray (the framework
// would take the first tray whose loaded paper matches the job's media).
std::string MediaSource(pappl_job_t* job) {
    if (ipp_attribute_t* col = papplJobGetAttribute(job, "media-col")) {
        ipp_attribute_t* source =
            ippFindAttribute(ippGetCollection(col, 0), "media-source", IPP_TAG_ZERO);
        if (const char* value = source != nullptr ? ippGetString(source, 0, nullptr) : nullptr) {
            return value;
        }
    }
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
    return data.media_default.source;
}

// print-quality, which every IPP client offers and CUPS's driverless queues pass on, picks the
// model's nearest settings where the job does not set them itself: draft saves toner at the
// normal resolution, high prints at the fine resolution. Normal leaves the printer's defaults.
void ApplyPrintQuality(ipp_quality_t quality, std::map<std::string, std::string>& vendor) {
    if (quality == IPP_QUALITY_DRAFT) {
        vendor.try_emplace("toner-save", "true");
        vendor.try_emplace("resolution-mode", "normal");
    } else if (quality == IPP_QUALITY_HIGH) {
        vendor.try_emplace("resolution-mode", "fine");
    }
}

// PAPPL 1.3 looks for the printer's xxx-default values among the job's attributes, where they
// never are: the defaults set on the web page or through IPP are applied here.
void ApplyPrinterDefaults(pappl_printer_t* printer, const Capabilities& caps,
                          std::map<std::string, std::string>& vendor) {
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> attrs(papplPrinterGetDriverAttributes(printer),
                                                   ippDelete);
    if (!attrs) {
        return;
    }
    for (const OfferedOption& o : caps.options) {
        const std::string name(o.def->ipp);
        if (o.def->role != IppRole::kVendor || vendor.count(name) != 0) {
            continue;
        }
        const std::string defName = name + "-default";
        if (ipp_attribute_t* def = ippFindAttribute(attrs.get(), defName.c_str(), IPP_TAG_ZERO)) {
            char value[256];
            ippAttributeString(def, value, sizeof value);
            vendor[name] = value;
        }
    }
}

// A value for a message: control characters replaced, long values cut.
std::string Shown(std::string_view value) {
    std::string out(value.substr(0, 64));
    for (char& c : out) {
        c = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return value.size() > 64 ? out + "..." : out;
}

// Marks the choice an IPP value stands for; a value the printer does not offer keeps the
// option at its default, with a warning.
void Mark(const Capabilities& caps, const std::string& attribute, const std::string& value,
          vldriver::JobTicket& ticket) {
    const OfferedOption* o = caps.FindIpp(attribute);
    if (o == nullptr || value.empty()) {
        return;
    }
    if (const Choice* c = o->FindIpp(value)) {
        ticket.marked[std::string(o->def->ppd)] = c->name;
        return;
    }
    const Choice& used = o->Default();
    ticket.warnings.push_back(attribute + "=" + Shown(value) +
                              " is not a value of this printer; printing with " + attribute + "=" +
                              (used.ipp.empty() ? used.name : used.ipp) + " instead.");
}

}  // namespace

vldriver::JobTicket TicketOf(pappl_job_t* job, const pappl_pr_options_t& options,
                             const Capabilities& caps) {
    vldriver::JobTicket ticket;
    const std::pair<const char*, std::string> standard[] = {
        {"media", options.media.size_name},   {"media-source", MediaSource(job)},
        {"media-type", options.media.type},   {"output-bin", JobKeyword(job, "output-bin")},
        {"print-color-mode", ColorMode(job)}, {"sides", SidesKeyword(options.sides)},
    };
    for (const auto& [attribute, value] : standard) {
        Mark(caps, attribute, value, ticket);
    }
    std::map<std::string, std::string> vendor;
    for (int i = 0; i < options.num_vendor; ++i) {
        vendor[options.vendor[i].name] = options.vendor[i].value;
    }
    ApplyPrintQuality(options.print_quality, vendor);
    ApplyPrinterDefaults(papplJobGetPrinter(job), caps, vendor);
    for (const auto& [attribute, value] : vendor) {
        Mark(caps, attribute, value, ticket);
    }
    if (const char* user = papplJobGetUsername(job)) {
        ticket.user = user;
    }
    if (const char* title = papplJobGetName(job)) {
        ticket.title = title;
    }
    ticket.copies = std::max(1, options.copies);
    ticket.collate = false;
    return ticket;
}

}  // namespace vlapp
