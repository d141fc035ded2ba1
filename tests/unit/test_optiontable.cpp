// The one option table: every option and every choice goes round through its PPD, IPP, LPD and
// rc columns and comes back as itself, and the sample model's offers are the table's.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capabilities.h"
#include "options.h"
#include "process.h"
#include "vlresource.h"

namespace vltest {
namespace {

using vldriver::ChoiceDef;
using vldriver::OptionDef;
using vldriver::Target;

std::string Lookup(const std::vector<std::pair<std::string, std::string>>& list,
                   std::string_view key) {
    for (const auto& [k, v] : list) {
        if (k == key) {
            return v;
        }
    }
    return "(unset)";
}

// Where a choice lands when the job asks for it: the rc setting, the variable or the threads.
std::string Landed(const OptionDef& option, const std::string& ppdChoice) {
    vldriver::JobRequest request;
    request.marked[std::string(option.ppd)] = ppdChoice;
    request.onlineCpus = 4;
    const vldriver::JobSetup setup = vldriver::MapJob(request);
    EXPECT_TRUE(setup.ignored.empty()) << option.ppd << "=" << ppdChoice;
    switch (option.target) {
        case Target::kRcItem:
        case Target::kRcNumber:
            return Lookup(setup.rc, tblVlParams[option.row].pszKey);
        case Target::kEnv: {
            const std::string value = Lookup(setup.env, option.env);
            return value == "(unset)" ? "" : value;
        }
        case Target::kThreads:
            return setup.threads == 1 ? "1" : "all";
    }
    return {};
}

TEST(OptionTable, EveryNameFindsItsOption) {
    for (const OptionDef& o : vldriver::Options()) {
        SCOPED_TRACE(std::string(o.ppd));
        EXPECT_EQ(vldriver::FindOption(o.ppd), &o);
        EXPECT_EQ(vldriver::FindIppOption(o.ipp), &o);
        EXPECT_EQ(vldriver::FindLpdOption(o.lpd), &o);
        EXPECT_FALSE(o.label.empty());
    }
}

TEST(OptionTable, EveryChoiceGoesRoundThroughEveryColumn) {
    for (const OptionDef& o : vldriver::Options()) {
        std::set<std::string_view> ppd;
        std::set<std::string_view> ipp;
        for (const ChoiceDef& c : o.choices) {
            SCOPED_TRACE(std::string(o.ppd) + "=" + std::string(c.ppd));
            EXPECT_TRUE(ppd.insert(c.ppd).second) << "PPD choice twice";
            EXPECT_FALSE(c.label.empty());
            EXPECT_EQ(Landed(o, std::string(c.ppd)), c.value);
            if (o.target == Target::kRcItem) {
                EXPECT_GE(FindRowItem(tblVlParams[o.row], c.value), 0) << "no such rc item";
            }
            if (c.ipp.empty()) {
                continue;  // a choice IPP has no keyword for (the printer's own output bin)
            }
            EXPECT_TRUE(ipp.insert(c.ipp).second) << "IPP value twice";
            EXPECT_EQ(vldriver::IppValueOfChoice(o, c.ppd), std::string(c.ipp));
            EXPECT_EQ(vldriver::PpdChoiceForIpp(o, c.ipp), std::string(c.ppd));
        }
    }
}

// Every item of a catalogue row that an option sets is one of its choices: a model that enables
// an item can offer it on every side.
TEST(OptionTable, EveryRcItemOfTheRowHasItsChoice) {
    for (const OptionDef& o : vldriver::Options()) {
        if (o.target != Target::kRcItem) {
            continue;
        }
        const RcParam& row = tblVlParams[o.row];
        for (int i = 0; i < row.nItemCount; ++i) {
            const std::string_view item = row.ppszCmdItem[i];
            const bool found = std::any_of(o.choices.begin(), o.choices.end(),
                                           [&](const ChoiceDef& c) { return c.value == item; });
            EXPECT_TRUE(found) << o.ppd << " has no choice for " << item;
        }
    }
}

TEST(OptionTable, NumbersGoRoundThroughEveryColumn) {
    for (const OptionDef& o : vldriver::Options()) {
        if (!o.IsNumber()) {
            continue;
        }
        const int min = o.target == Target::kRcNumber ? -20 : o.min;
        const int max = o.target == Target::kRcNumber ? 20 : o.max;
        for (int v : {min, -1, 1, max}) {
            if (v < min || v > max || (v == 0 && o.target == Target::kEnv)) {
                continue;  // a variable's 0 is its "off", below
            }
            SCOPED_TRACE(std::string(o.ppd) + "=" + std::to_string(v));
            const std::string text = std::to_string(v);
            EXPECT_EQ(vldriver::PpdChoiceForIpp(o, text), text);
            EXPECT_EQ(vldriver::IppValueOfChoice(o, text), text);
            EXPECT_EQ(Landed(o, text), text);
        }
    }
    // Special red's 0 is its "off": no variable at all.
    const OptionDef& red = *vldriver::FindIppOption("special-red");
    EXPECT_EQ(vldriver::PpdChoiceForIpp(red, "0"), "None");
    EXPECT_EQ(vldriver::IppValueOfChoice(red, "None"), "0");
    EXPECT_EQ(Landed(red, "None"), "");
    for (const char* bad : {"+5", "5x", "", "1e3"}) {
        EXPECT_EQ(vldriver::PpdChoiceForIpp(red, bad), std::nullopt) << bad;
    }
}

TEST(OptionTable, LpdFlagsNameOneChoiceEach) {
    std::set<std::string_view> flags;
    for (const OptionDef& o : vldriver::Options()) {
        for (const ChoiceDef& c : o.choices) {
            if (!c.flag.empty()) {
                EXPECT_TRUE(flags.insert(c.flag).second) << c.flag;
                EXPECT_EQ(vldriver::FindLpdOption(c.flag), nullptr) << c.flag << " names an option";
            }
        }
    }
    EXPECT_EQ(flags,
              (std::set<std::string_view>{"simplex", "duplex", "duplex-short", "mono", "color"}));
}

// The sample model's offers: what its function list enables, with its rc file's defaults, the
// papers with their PWG sizes and printable areas.
TEST(Capabilities, SampleModelOffersWhatItsFilesEnable) {
    vldriver::Model model;
    ASSERT_EQ(vldriver::LoadModelPapers("VLC3500", SourceDir() + "/models/VLC3500", model),
              std::nullopt);
    vldriver::Catalogue catalogue;
    ASSERT_EQ(vldriver::LoadModelSettings(model, catalogue.info()), std::nullopt);
    const vldriver::Capabilities caps = vldriver::Offered(model, catalogue.info());

    const vldriver::OfferedOption* slots = caps.FindIpp("media-source");
    ASSERT_NE(slots, nullptr);
    EXPECT_NE(slots->FindIpp("tray-3"), nullptr);
    EXPECT_EQ(slots->FindIpp("tray-4"), nullptr);  // not fitted on this model
    EXPECT_EQ(slots->Default().ipp, "auto");
    EXPECT_EQ(caps.FindIpp("resolution-mode")->Default().ipp, "fine");
    const vldriver::OfferedOption* brightness = caps.FindIpp("brightness");
    EXPECT_EQ(brightness->min, -20);
    EXPECT_EQ(brightness->max, 20);
    EXPECT_EQ(brightness->FindIpp("21"), nullptr);
    EXPECT_EQ(caps.FindIpp("special-red")->max, 168);

    EXPECT_EQ(caps.media.size(), 25u);
    EXPECT_EQ(caps.defaultMedia, "iso_a4_210x297mm");
    const vldriver::MediaSize* letter = caps.FindMedia("na_letter_8.5x11in");
    ASSERT_NE(letter, nullptr);
    EXPECT_EQ(letter->width, 21590);
    EXPECT_EQ(letter->length, 27940);
    EXPECT_EQ(letter->left, 423);  // 12 pt
    EXPECT_EQ(letter->top, 423);
}

TEST(Capabilities, PwgNamesGiveTheirSize) {
    struct Case {
        const char* name;
        bool ok;
        int width;
        int length;
    };
    const Case cases[] = {
        {"iso_a4_210x297mm", true, 21000, 29700},
        {"na_number-10_4.125x9.5in", true, 10477, 24130},  // fractions truncated, as libcups does
        {"custom_indianlegal_214.84x345.02mm", true, 21484, 34502},
        {"iso_a4", false, 0, 0},
        {"x_y_210x297cm", false, 0, 0},
        {"x_y_x297mm", false, 0, 0},
        {"x_y_-1x297mm", false, 0, 0},
    };
    for (const Case& c : cases) {
        int w = 0;
        int l = 0;
        EXPECT_EQ(vldriver::PwgNameSize(c.name, w, l), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(w, c.width) << c.name;
            EXPECT_EQ(l, c.length) << c.name;
        }
    }
}

}  // namespace
}  // namespace vltest
