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

const char* ColorKeyword(pappl_color_mode_t mode) {
    switch (mode) {
        case PAPPL_COLOR_MODE_MONOCHROME:
            return "monochrome";
        case PAPPL_COLOR_MODE_COLOR:
            return "color";
        default:
            return "auto";
    }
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

// Marks the choice an IPP value stands for; a value the printer does not offer is logged and
// the option keeps its default.
void Mark(pappl_job_t* job, const Capabilities& caps, const std::string& attribute,
          const std::string& value, vldriver::JobTicket& ticket) {
    const OfferedOption* o = caps.FindIpp(attribute);
    if (o == nullptr || value.empty()) {
        return;
    }
    if (const Choice* c = o->FindIpp(value)) {
        ticket.marked[std::string(o->def->ppd)] = c->name;
    } else {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Ignoring %s=%s: not a value of this printer.",
                    attribute.c_str(), value.c_str());
    }
}

}  // namespace

vldriver::JobTicket TicketOf(pappl_job_t* job, const pappl_pr_options_t& options,
                             const Capabilities& caps) {
    vldriver::JobTicket ticket;
    const std::pair<const char*, std::string> standard[] = {
        {"media", options.media.size_name},
        {"media-source", options.media.source},
        {"media-type", options.media.type},
        {"output-bin", options.output_bin},
        {"print-color-mode", ColorKeyword(options.print_color_mode)},
        {"sides", SidesKeyword(options.sides)},
    };
    for (const auto& [attribute, value] : standard) {
        Mark(job, caps, attribute, value, ticket);
    }
    std::map<std::string, std::string> vendor;
    for (int i = 0; i < options.num_vendor; ++i) {
        vendor[options.vendor[i].name] = options.vendor[i].value;
    }
    ApplyPrintQuality(options.print_quality, vendor);
    ApplyPrinterDefaults(papplJobGetPrinter(job), caps, vendor);
    for (const auto& [attribute, value] : vendor) {
        Mark(job, caps, attribute, value, ticket);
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
