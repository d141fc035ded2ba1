/*
 * Builds what a model offers from its installed files. LoadCapabilities reads the paper tables,
 * then the function list and rc file into a private Catalogue, and Offered walks the option table.
 * It keeps each option with at least one offered choice and picks its default from the rc file.
 * Ranges come from the parameter row or the option definition. PageSize choices are narrowed to
 * papers the tables describe and turned into MediaSize entries in hundredths of a millimetre.
 * Lookups on the result are linear scans returning the first match.
 */
#include "capabilities.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "modelfiles.h"
#include "vlfiletool.h"

namespace vldriver {
namespace {

// 72 points make an inch and 2540 hundredths of a millimetre make one; adding 0.5 rounds half up
// for non-negative input. Example: 612 points is 612 * 2540 / 72 = 21590.
int PointsToHmm(int points) {
    return static_cast<int>(points * 2540.0 / 72.0 + 0.5);
}

// The choice the model's rc file selects, when it is offered; else the first offered.
std::string DefaultChoice(const OptionDef& option, const RcInfo& info,
                          const std::vector<Choice>& choices) {
    std::string wanted(option.defaultChoice);
    // The rc file is consulted only when the option table gives no default and the option has a
    // parameter row.
    if (wanted.empty() && option.row >= 0) {
        const RcParam& p = info.pParams[option.row];
        if (option.target == Target::kRcNumber) {
            wanted = std::to_string(p.nValue);
        } else if (p.nIndex >= 0 && p.nIndex < p.nItemCount) {
            wanted = p.ppszCmdItem[p.nIndex];
        }
    }
    for (const Choice& c : choices) {
        // For rc items the rc holds the item's command text, so a choice also matches by its
        // value, not only by its PPD name.
        if (c.name == wanted || (option.target == Target::kRcItem && c.value == wanted)) {
            return c.name;
        }
    }
    // Empty only for an empty choice list; Offered drops such options before asking.
    return choices.empty() ? std::string() : choices.front().name;
}

// PageSize: the papers the function list enables and the paper tables describe.
std::vector<Choice> PaperChoices(const OptionDef& option, const Model& model, const RcInfo& info) {
    std::vector<Choice> out;
    for (Choice& c : OfferedChoices(option, info)) {
        // A choice whose value names no paper in the tables is dropped, so PageSize never offers a
        // size without known geometry.
        if (FindPaper(model, c.value) != nullptr) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

MediaSize MediaOf(const Choice& c, const Paper& paper) {
    MediaSize m;
    m.pwgName = c.ipp;
    m.paper = paper.name;
    // The size a PWG name carries wins; the paper's own point size is used only when the name
    // carries none.
    if (!PwgNameSize(c.ipp, m.width, m.length)) {
        m.width = PointsToHmm(paper.width);
        m.length = PointsToHmm(paper.height);
    }
    m.left = PointsToHmm(paper.left);
    m.bottom = PointsToHmm(paper.bottom);
    // paper.right and paper.top are the imaging area's far edges measured from the origin, so the
    // margin is the paper size minus them. Example: width 612, right 594 gives 18 points, 635.
    m.right = PointsToHmm(paper.width - paper.right);
    m.top = PointsToHmm(paper.height - paper.top);
    return m;
}

// One dimension of a PWG name ("8.5", "210") in units of which `scale` make one of the name's
// (2540 hundredths of a millimetre to the inch). The fraction is truncated, as libcups does.
bool ParseDimension(std::string_view text, int scale, int& out) {
    // find returns npos when there is no dot; min turns that into size, so whole is the entire
    // text.
    const size_t dot = std::min(text.find('.'), text.size());
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot < text.size() ? text.substr(dot + 1) : "";
    auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // At most five digits per part bound the result well inside int. A trailing dot with no
    // fraction ("8.") and any non-digit are refused, so the from_chars results below need no
    // check.
    if (whole.empty() || whole.size() > 5 || fraction.size() > 5 || !digits(whole) ||
        !digits(fraction) || (dot < text.size() && fraction.empty())) {
        return false;
    }
    int w = 0;
    int f = 0;
    int denominator = 1;
    std::from_chars(whole.data(), whole.data() + whole.size(), w);
    std::from_chars(fraction.data(), fraction.data() + fraction.size(), f);
    for (size_t i = 0; i < fraction.size(); ++i) {
        denominator *= 10;
    }
    // The fraction is scaled in 64 bits and truncated. Example: "8.5" with scale 2540 gives 8 *
    // 2540 + 5 * 2540 / 10 = 21590.
    out = w * scale + static_cast<int>(int64_t{f} * scale / denominator);
    // A zero size such as "0" or "0.0" counts as no size.
    return out > 0;
}

}  // namespace

const Choice* OfferedOption::Find(std::string_view ppdChoice) const {
    for (const Choice& c : choices) {
        if (c.name == ppdChoice) {
            return &c;
        }
    }
    return nullptr;
}

const Choice* OfferedOption::FindIpp(std::string_view ippValue) const {
    // The IPP value is mapped to its PPD choice name first; a value with no mapping finds nothing.
    const std::optional<std::string> name = PpdChoiceForIpp(*def, ippValue);
    return name ? Find(*name) : nullptr;
}

const Choice& OfferedOption::Default() const {
    const Choice* c = Find(defaultChoice);
    // Falls back to the first choice; choices must not be empty.
    return c != nullptr ? *c : choices.front();
}

const OfferedOption* Capabilities::Find(std::string_view ppdKeyword) const {
    for (const OfferedOption& o : options) {
        if (o.def->ppd == ppdKeyword) {
            return &o;
        }
    }
    return nullptr;
}

const OfferedOption* Capabilities::FindIpp(std::string_view attribute) const {
    for (const OfferedOption& o : options) {
        if (o.def->ipp == attribute) {
            return &o;
        }
    }
    return nullptr;
}

const MediaSize* Capabilities::FindMedia(std::string_view pwgName) const {
    for (const MediaSize& m : media) {
        if (m.pwgName == pwgName) {
            return &m;
        }
    }
    return nullptr;
}

Capabilities Offered(const Model& model, const RcInfo& info) {
    Capabilities caps;
    caps.model = model;
    for (const OptionDef& option : Options()) {
        OfferedOption offered;
        offered.def = &option;
        // Only the PageSize rc item gets the paper-filtered list; every other option takes what
        // the function list enables.
        offered.choices = option.target == Target::kRcItem && option.row == kRowPageSize
                              ? PaperChoices(option, model, info)
                              : OfferedChoices(option, info);
        if (offered.choices.empty()) {
            continue;  // the function list offers nothing of it
        }
        offered.defaultChoice = DefaultChoice(option, info, offered.choices);
        // rc numbers take their range from the loaded parameter row; other number options use the
        // table's fixed range, and non-numbers keep 0..0.
        if (option.target == Target::kRcNumber) {
            offered.min = info.pParams[option.row].nMin;
            offered.max = info.pParams[option.row].nMax;
        } else if (option.IsNumber()) {
            offered.min = option.min;
            offered.max = option.max;
        }
        caps.options.push_back(std::move(offered));
    }
    if (const OfferedOption* sizes = caps.Find("PageSize")) {
        for (const Choice& c : sizes->choices) {
            // FindPaper cannot return null here, since PaperChoices kept only choices whose paper
            // it found.
            caps.media.push_back(MediaOf(c, *FindPaper(model, c.value)));
            if (c.name == sizes->defaultChoice) {
                caps.defaultMedia = c.ipp;
            }
        }
    }
    return caps;
}

MaybeError LoadModelSettings(const Model& model, RcInfo& info) {
    // For model N in directory D the files are D/vlNfunc and D/vlNrc, loaded in that order.
    const std::string base = model.dir + "/vl" + model.name;
    const std::string func = base + "func";
    const std::string rc = base + "rc";
    if (LoadFuncFile(func.c_str(), &info) != 0) {
        return Fail(func + ": cannot read the function list");
    }
    if (LoadRcFile(rc.c_str(), &info) != 0) {
        return Fail(rc + ": cannot read the rc file");
    }
    return {};
}

MaybeError LoadCapabilities(std::string_view name, Capabilities& caps) {
    Model model;
    const std::string dir = ModelDir(name);
    if (MaybeError e = LoadModelPapers(std::string(name), dir, model)) {
        return e;
    }
    Catalogue catalogue;
    // Settings go into a fresh Catalogue, so the process-wide g_rcInfo and its rows stay as they
    // were.
    if (MaybeError e = LoadModelSettings(model, catalogue.info())) {
        return e;
    }
    caps = Offered(model, catalogue.info());
    if (caps.media.empty()) {
        return Fail(dir + ": the function list enables no paper that the paper tables describe");
    }
    return {};
}

Catalogue::Catalogue() : info_(g_rcInfo) {
    // The catalogue starts as a copy of the process-wide info and parameter rows, then points its
    // info at its own rows; copying is deleted because info_.pParams points into this object.
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), std::begin(params_));
    info_.pParams = params_;
}

bool PwgNameSize(std::string_view name, int& width, int& length) {
    const size_t sep = name.rfind('_');
    // At least five characters must follow the last underscore: one digit, an 'x', another digit
    // and a two-letter unit.
    if (sep == std::string_view::npos || name.size() - sep < 6) {
        return false;
    }
    std::string_view dims = name.substr(sep + 1);
    const std::string_view unit = dims.substr(dims.size() - 2);
    // Unknown units give scale 0, which makes the result false. Example: "iso_a4_210x297mm" gives
    // 21000 by 29700.
    const int scale = unit == "mm" ? 100 : unit == "in" ? 2540 : 0;
    dims.remove_suffix(2);
    const size_t x = dims.find('x');
    return scale != 0 && x != std::string_view::npos &&
           ParseDimension(dims.substr(0, x), scale, width) &&
           ParseDimension(dims.substr(x + 1), scale, length);
}

}  // namespace vldriver
