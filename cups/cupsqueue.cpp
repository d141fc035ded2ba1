/*
 * Builds the queue a filter job runs on and checks the job's options against it. LoadQueue parses
 * the option text, opens the PPD named by $PPD, marks its defaults and then the job's options,
 * checks that the PPD names a model, loads that model's paper tables and copies the marked choice
 * of each driver option into queue.marked. TicketOf and WantsCollate read queue.options and
 * queue.marked, so they are meaningful only after LoadQueue succeeded. UnknownChoices also looks
 * up the PPD and the model's papers. The helpers in the anonymous namespace format values for
 * messages and test media names.
 */
#include "cupsqueue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "options.h"
#include "ppdgen.h"

// A queue with a PPD keeps its defaults and option mapping in the PPD; libcups's PPD functions
// are the way to read them and are marked deprecated only in favour of driverless printing.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vlcups {

void PpdCloser::operator()(ppd_file_t* ppd) const {
    ppdClose(ppd);
}

namespace {

// Only the exact lowercase words false, no and off count. Null means the option is absent, which
// is not false, so WantsCollate then collates.
bool IsFalse(const char* value) {
    return value != nullptr && (std::strcmp(value, "false") == 0 || std::strcmp(value, "no") == 0 ||
                                std::strcmp(value, "off") == 0);
}

// Keeps at most 64 bytes and replaces each byte below 0x20 and DEL with '?', so a value can
// neither run long nor break a WARNING: line. For a 70-byte value the result is the first 64 bytes
// plus "...".
std::string Shown(std::string_view value) {
    std::string out(value.substr(0, 64));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return value.size() > 64 ? out + "..." : out;
}

// The choice the PPD has marked after its defaults and the job's options, or "(default)" when the
// keyword has no marked choice.
std::string Marked(const Queue& q, const char* keyword) {
    ppd_choice_t* c = ppdFindMarkedChoice(q.ppd.get(), keyword);
    return c != nullptr ? c->choice : "(default)";
}

// True only when the PPD has the keyword as an option and that option lists the choice.
bool IsChoice(const Queue& q, const char* keyword, const char* choice) {
    ppd_option_t* option = ppdFindOption(q.ppd.get(), keyword);
    return option != nullptr && ppdFindChoice(option, choice) != nullptr;
}

// A part of a media value: a paper of the PPD, a source or type, or a size the model has.
bool IsKnownMedia(const Queue& q, const std::string& part) {
    // A PPD choice name under any of these three keywords is accepted as is, before any size
    // lookup.
    for (const char* keyword : {"PageSize", "InputSlot", "MediaType"}) {
        if (IsChoice(q, keyword, part.c_str())) {
            return true;
        }
    }
    // Otherwise the part is tried as a PWG name, then a legacy name, then a PPD size name. The
    // first hit gives the size, which counts only if the model has a paper that PaperForSize
    // accepts. For example, 21000 × 29700 becomes about 595.3 × 841.9 points.
    pwg_media_t* media = pwgMediaForPWG(part.c_str());
    if (media == nullptr) {
        media = pwgMediaForLegacy(part.c_str());
    }
    if (media == nullptr) {
        media = pwgMediaForPPD(part.c_str());
    }
    // PWG sizes are in hundredths of a millimetre.
    return media != nullptr && vldriver::PaperForSize(q.model, media->width * 72.0 / 2540,
                                                      media->length * 72.0 / 2540, "") != nullptr;
}

// Each part with an unknown name adds one warning, and that warning names the paper actually used.
void CheckMedia(const Queue& q, std::string_view value, const Paper& paper,
                std::vector<std::string>& out) {
    size_t start = 0;
    // The loop uses <= so the part after the last comma is checked. For "A4,x" (size 4), the parts
    // are "A4" (end 2, start 3) and "x", where npos is clamped to 4 and start becomes 5, ending
    // the loop. Empty parts, from an empty value or doubled commas, are skipped.
    while (start <= value.size()) {
        const size_t end = std::min(value.find(',', start), value.size());
        const std::string part(value.substr(start, end - start));
        if (!part.empty() && !IsKnownMedia(q, part)) {
            out.push_back("media=" + Shown(part) + " is not a paper of " + q.model.name +
                          "; printing on " + paper.name + " instead.");
        }
        start = end + 1;
    }
}

}  // namespace

// Returns at the first step that fails with a message saying what to do. The queue may then be
// partly filled.
MaybeError LoadQueue(const char* optionText, Queue& queue) {
    queue.options.Parse(optionText);
    const char* ppdPath = std::getenv("PPD");
    // Without $PPD, or when the file cannot be parsed, ppd stays empty and the message includes
    // the path if there is one.
    queue.ppd.reset(ppdPath != nullptr ? ppdOpenFile(ppdPath) : nullptr);
    if (!queue.ppd) {
        return vldriver::Fail(
            "The queue has no readable PPD" +
            (ppdPath != nullptr ? std::string(" (") + ppdPath + ")" : std::string()) +
            ". Add the queue with the Vellmar PPD (lpadmin " +
            LpadminPpdArgument(VL_PPD_DIR, "MODEL") + ").");
    }
    ppd_file_t* ppd = queue.ppd.get();
    // Defaults are marked first so that the job's options, marked next, override them.
    // cupsMarkOptions takes a non-const array, hence the cast.
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, queue.options.count(),
                    const_cast<cups_option_t*>(queue.options.options()));
    // The model comes from a PPD attribute, not the queue name, and must pass IsModelName before
    // its directory is read.
    ppd_attr_t* attr = ppdFindAttr(ppd, std::string(kModelAttribute).c_str(), nullptr);
    if (attr == nullptr || attr->value == nullptr || !vldriver::IsModelName(attr->value)) {
        return vldriver::Fail(
            "The queue's PPD does not name a Vellmar model. Add the queue again with the PPD of "
            "your printer model.");
    }
    if (MaybeError error =
            vldriver::LoadModelPapers(attr->value, vldriver::ModelDir(attr->value), queue.model)) {
        return vldriver::Fail("Cannot read the " + std::string(attr->value) +
                              " model files: " + error->message +
                              ". Install the driver (cmake --install) or set VELLMAR_ROOT.");
    }
    // Only keywords from the driver's option table that have a marked choice in the PPD are
    // copied. TicketOf passes this map on as the ticket's marked choices.
    for (const vldriver::OptionDef& o : vldriver::Options()) {
        const std::string keyword(o.ppd);
        if (ppd_choice_t* c = ppdFindMarkedChoice(ppd, keyword.c_str())) {
            queue.marked[keyword] = c->choice;
        }
    }
    return {};
}

// The value separate-documents-uncollated-copies turns collation off before collate is consulted.
// Otherwise only a collate value accepted by IsFalse turns it off.
bool WantsCollate(const Queue& queue) {
    if (const char* mdh = queue.options.Get("multiple-document-handling")) {
        if (std::strcmp(mdh, "separate-documents-uncollated-copies") == 0) {
            return false;
        }
    }
    return !IsFalse(queue.options.Get("collate"));
}

vldriver::JobTicket TicketOf(const Queue& queue, const char* user, const char* title,
                             const char* copies, unsigned headerCopies) {
    vldriver::JobTicket ticket;
    ticket.marked = queue.marked;
    ticket.user = user;
    ticket.title = title;
    // A job-password option becomes the ticket's PIN, and the option name is recorded with it.
    if (const char* pin = queue.options.Get("job-password")) {
        ticket.pin = pin;
        ticket.pinName = "job-password";
    }
    // The job counts as raster only when CONTENT_TYPE is exactly the CUPS raster type. A missing
    // or different type does not.
    const char* contentType = std::getenv("CONTENT_TYPE");
    const bool rasterJob =
        contentType != nullptr && std::strcmp(contentType, "application/vnd.cups-raster") == 0;
    // The header's copy count is capped at 1000000 before the cast, so a huge unsigned value
    // cannot turn negative. The copies text goes through atoi, so non-numeric text gives 0.
    ticket.copies = vldriver::CopiesToMake(static_cast<int>(std::min(headerCopies, 1000000u)),
                                           std::atoi(copies), rasterJob);
    ticket.collate = WantsCollate(queue);
    return ticket;
}

std::vector<std::string> UnknownChoices(const Queue& queue, const Paper& paper) {
    std::vector<std::string> out;
    // Walks the options the job sent rather than the PPD's marked state, so each bad value gets
    // its own text.
    for (int i = 0; i < queue.options.count(); ++i) {
        const cups_option_t& o = queue.options.options()[i];
        const std::string_view name = o.name;
        // All three size options are checked as media, by choice name or by size against the
        // model.
        if (name == "media" || name == "PageSize" || name == "PageRegion") {
            CheckMedia(queue, o.value, paper, out);
        } else if (name == "sides") {
            const std::string_view v = o.value;
            // sides is checked against the three IPP values directly, and the warning reports the
            // Duplex choice the PPD has marked.
            if (v != "one-sided" && v != "two-sided-long-edge" && v != "two-sided-short-edge") {
                out.push_back("sides=" + Shown(v) +
                              " is not a choice of this printer; printing "
                              "with Duplex=" +
                              Marked(queue, "Duplex") + " instead.");
            }
        } else if (ppd_option_t* option = ppdFindOption(queue.ppd.get(), o.name);
                   option != nullptr && ppdFindChoice(option, o.value) == nullptr) {
            // Options the PPD does not define are not reported. Only a defined option with an
            // unlisted value produces a text.
            out.push_back(std::string(option->keyword) + "=" + Shown(o.value) +
                          " is not a choice of this printer; printing with " + option->keyword +
                          "=" + Marked(queue, option->keyword) + " instead.");
        }
    }
    return out;
}

}  // namespace vlcups
