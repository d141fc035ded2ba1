/*
 * Turns the spooler's arguments into a job. Every option the model offers starts at its default.
 * -K then sets the copies, and each -Z word, in order, either sets a job setting (PIN, copies,
 * collation, scaling, orientation) or marks a printer option's choice through the driver's option
 * table. Names and values are matched without regard to case. A word that names nothing, or a
 * value the model lacks, leaves the setting as it was and adds a warning to the job's notes. The
 * warning shows the word cut to length and made printable.
 */
#include "lpdoptions.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "checkedio.h"
#include "options.h"
#include "placement.h"
#include "vlsanitizer.h"

namespace vllpd {
namespace {

using vldriver::Capabilities;
using vldriver::Choice;
using vldriver::OfferedOption;
using vldriver::OptionDef;


// Compares byte by byte, ignoring ASCII case; the cast keeps bytes above 0x7f from reaching
// tolower as negative values, which it does not accept.
bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A word of the job as a message may show it: control characters made visible, long ones cut.
std::string Shown(std::string_view text) {
    // Keeps at most the first 64 bytes: a 70-byte word comes back as 64 bytes plus "...", while a
    // word of exactly 64 bytes gets no mark.
    std::string out(text.substr(0, 64));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text.size() > 64 ? out + "..." : out;
}

// Holds references to the model's capabilities and to the job JobOf is building, so the helpers
// below write straight into that job; it must not outlive either.
struct Context {
    const Capabilities& caps;
    LpdJob& job;

    void Warn(const std::string& text) { job.notes.push_back("WARNING: " + text); }
};

// The option a -Z name stands for: its LPD name, PPD keyword or IPP attribute, in any case.
const OptionDef* OptionNamed(std::string_view name) {
    // The first table entry that matches any of its three names wins.
    for (const OptionDef& o : vldriver::Options()) {
        if (Same(name, o.lpd) || Same(name, o.ppd) || Same(name, o.ipp)) {
            return &o;
        }
    }
    return nullptr;
}

// Accepts true/yes/on/1 and false/no/off/0 in any case; anything else, the empty string included,
// gives no value, so the caller can warn.
std::optional<bool> Truth(std::string_view value) {
    for (const std::string_view yes : {"true", "yes", "on", "1"}) {
        if (Same(value, yes)) {
            return true;
        }
    }
    for (const std::string_view no : {"false", "no", "off", "0"}) {
        if (Same(value, no)) {
            return false;
        }
    }
    return std::nullopt;
}

// The offered choice a value names: an IPP keyword or PPD choice, exactly or in another case
// (when that names one choice only); booleans also as yes/no, on/off.
const Choice* ChoiceFor(const OfferedOption& o, std::string_view value) {
    // Boolean options are looked up only by the IPP keyword "true" or "false", so "On" finds the
    // choice whose IPP keyword is "true"; a value that is no truth word finds nothing.
    if (o.def->IsBoolean()) {
        const std::optional<bool> truth = Truth(value);
        return truth ? o.FindIpp(*truth ? "true" : "false") : nullptr;
    }
    if (const Choice* c = o.FindIpp(value)) {
        return c;
    }
    if (const Choice* c = o.Find(value)) {
        return c;
    }
    // Case-blind fallback: "a4" finds a choice named "A4", but if more than one choice matches
    // this way, the value is ambiguous and nothing is returned.
    const Choice* found = nullptr;
    for (const Choice& c : o.choices) {
        if (Same(c.ipp, value) || Same(c.name, value)) {
            if (found != nullptr && found != &c) {
                return nullptr;
            }
            found = &c;
        }
    }
    return found;
}

// Marks the choice value names; asked is the -Z word as the user wrote it.
void Mark(Context& ctx, const OptionDef& def, std::string_view value, std::string_view asked) {
    const OfferedOption* o = ctx.caps.Find(def.ppd);
    if (o == nullptr) {
        ctx.Warn(Shown(asked) + ": " + ctx.caps.model.name + " has no " + std::string(def.label) +
                 " setting; ignored.");
        return;
    }
    const std::string keyword(def.ppd);
    if (const Choice* c = ChoiceFor(*o, value)) {
        // The PPD choice name is stored, whatever form the value was given in, so later readers of
        // the ticket see the model's own spelling.
        ctx.job.ticket.marked[keyword] = c->name;
        return;
    }
    // The ticket already holds this keyword's default from JobOf, or an earlier word's choice, so
    // the warning names what will actually print.
    ctx.Warn(Shown(asked) + " is not a choice of " + ctx.caps.model.name + "; printing with " +
             keyword + "=" + ctx.job.ticket.marked[keyword] + " instead.");
}

void SetCopies(Context& ctx, std::string_view value, std::string_view asked) {
    long copies = 0;
    // ParseDecimal accepts a leading sign, so '+' is refused here by hand; "0", "-2", "+3" and
    // "2x" all keep the previous count. The parser's saturation keeps the value within int.
    if (!vlio::ParseDecimal(value, copies) || value.starts_with('+') || copies < 1) {
        ctx.Warn(Shown(asked) + " is not a number of copies; printing " +
                 std::to_string(ctx.job.ticket.copies) + ".");
        return;
    }
    ctx.job.ticket.copies = static_cast<int>(copies);
}

// The job's own settings that are not printer options; false when name is none of them.
bool ApplyJobSetting(Context& ctx, const std::string& name, std::string_view value,
                     std::string_view asked) {
    LpdJob& job = ctx.job;
    // Names arrive lowercased from ApplyWord, while the value keeps its case.
    if (IsPinName(name)) {
        job.ticket.pin = std::string(value);
        job.ticket.pinName = name;
    } else if (name == "copies") {
        SetCopies(ctx, value, asked);
    } else if (name == "collate") {
        const std::optional<bool> truth = Truth(value);
        if (truth) {
            job.ticket.collate = *truth;
        } else {
            ctx.Warn(Shown(asked) + " is neither true nor false; copies are collated.");
        }
    } else if (name == "print-scaling" || name == "scaling") {
        // An unknown scaling or orientation clears the setting rather than keeping what an earlier
        // word set.
        job.render.scaling = vldriver::ScalingNamed(Lower(value));
        if (!job.render.scaling) {
            ctx.Warn(Shown(asked) + " is not a scaling (auto, auto-fit, fit, fill, none); " +
                     "the document's pages are scaled as it says.");
        }
    } else if (name == "orientation-requested" || name == "orientation") {
        const auto o = vldriver::OrientationNamed(Lower(value));
        job.render.orientation = o.value_or(vldriver::Orientation::kAbsent);
        if (!o) {
            ctx.Warn(Shown(asked) + " is not an orientation (portrait, landscape, " +
                     "reverse-landscape, reverse-portrait); the pages are turned as they fit.");
        }
    } else {
        return false;
    }
    return true;
}

// A word without '=': a choice's flag ("duplex", "mono"), a boolean option's name (meaning
// true), or "landscape" / "portrait".
void ApplyFlag(Context& ctx, std::string_view word) {
    // Choice flags are tried first, then boolean option names, then the two orientation words; the
    // first match ends the search.
    for (const OptionDef& def : vldriver::Options()) {
        for (const vldriver::ChoiceDef& c : def.choices) {
            if (!c.flag.empty() && Same(c.flag, word)) {
                Mark(ctx, def, c.ppd, word);
                return;
            }
        }
    }
    if (const OptionDef* def = OptionNamed(word); def != nullptr && def->IsBoolean()) {
        // A bare boolean option name means true, and goes through ChoiceFor's truth lookup.
        Mark(ctx, *def, "true", word);
        return;
    }
    if (Same(word, "landscape") || Same(word, "portrait")) {
        ApplyJobSetting(ctx, "orientation", Lower(word), word);
        return;
    }
    ctx.Warn(Shown(word) + " is not an option of " + ctx.caps.model.name + "; ignored.");
}

void ApplyWord(Context& ctx, std::string_view word) {
    // Only the first '=' splits: "Title=a=b" gives the name "title" and the value "a=b".
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
        ApplyFlag(ctx, word);
        return;
    }
    const std::string name = Lower(word.substr(0, eq));
    const std::string_view value = word.substr(eq + 1);
    // Job settings are tried before the option table, so "copies=2" is never looked up as a
    // printer option.
    if (ApplyJobSetting(ctx, name, value, word)) {
        return;
    }
    if (const OptionDef* def = OptionNamed(name)) {
        Mark(ctx, *def, value, word);
        return;
    }
    ctx.Warn(Shown(word) + " is not an option of " + ctx.caps.model.name + "; ignored.");
}

}  // namespace

LpdJob JobOf(const LpdArgs& args, const Capabilities& caps) {
    LpdJob job;
    // Defaults come first, so a rejected word leaves a marked value to fall back on and to name in
    // its warning.
    for (const OfferedOption& o : caps.options) {
        job.ticket.marked[std::string(o.def->ppd)] = o.defaultChoice;
    }
    job.ticket.user = args.user;
    job.ticket.title = args.title;
    Context ctx{caps, job};
    if (args.copies) {
        // -K is applied before the -Z words, so a copies= word overrides it; "-K" plus the value
        // is rebuilt as the text a warning shows.
        SetCopies(ctx, *args.copies, "-K" + *args.copies);
    }
    for (const std::string& word : args.zWords) {
        ApplyWord(ctx, word);
    }
    const auto color = job.ticket.marked.find("ColorModel");
    // Gray only when the marked ColorModel choice is exactly "Gray"; since Mark stores the PPD
    // name, a choice given in another case still matches here.
    job.render.gray = color != job.ticket.marked.end() && color->second == "Gray";
    if (kAddressSanitizer) {
        // The image converter is built as this program is, and AddressSanitizer reserves far
        // more address space for its shadow memory than any limit leaves.
        job.render.memoryBytes = 0;
    }
    return job;
}

}  // namespace vllpd
