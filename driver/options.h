// The one option table: every setting a job can choose, with its name and values on each
// side (rc file, PPD, IPP, LPD), its label, range and default, and the mapping of a job's
// choices to the print filter's per-job rc settings and variables.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vlresource.h"

namespace vldriver {

enum class Target {
    kRcItem,    // the choice selects an item of a catalogue row
    kRcNumber,  // the choice is the value of a numerical catalogue row
    kEnv,       // the choice sets (or leaves unset) an environment variable
    kThreads,   // the choice decides the compression threads
};

// How IPP clients see an option: a job template attribute that IPP itself defines (the printer
// framework handles it), one of the model's own ("vendor") attributes, or none.
enum class IppRole { kNone, kStandard, kVendor };

// One value of an option, named on every side.
struct ChoiceDef {
    std::string_view value;  // rc item, variable value ("" leaves it unset), or threads "1"/"all"
    std::string_view ppd;    // PPD choice keyword
    std::string_view label;  // what people read
    std::string_view ipp;    // IPP keyword (PWG names); "true"/"false" for a boolean attribute
    std::string_view flag;   // a bare LPD option word that selects this choice, or empty
    std::string_view code;   // PostScript for the rasterizer, may be empty
};

struct OptionDef {
    std::string_view ppd;    // PPD main keyword
    std::string_view label;  // what people read
    std::string_view group;  // PPD group keyword
    std::string_view ipp;    // IPP attribute name
    IppRole role = IppRole::kNone;
    std::string_view lpd;  // LPD option name ("-Z name=value")
    Target target = Target::kRcItem;
    int row = -1;                        // catalogue row for kRcItem / kRcNumber
    std::string_view env;                // variable for kEnv
    std::span<const ChoiceDef> choices;  // empty for numbers
    int min = 0;  // kEnv numbers: "None" (off) and min..max; rc numbers take the function list's
    int max = 0;
    std::string_view defaultChoice;  // fixed default (PPD choice); empty: the model's rc file

    bool IsNumber() const { return choices.empty() && target != Target::kThreads; }
    // A boolean attribute: its choices are "false" and "true" on the IPP side.
    bool IsBoolean() const;
};

struct Group {
    std::string_view keyword;
    std::string_view label;
};

// Every option in PPD order. PageSize's choices are the papers; a model offers those its paper
// tables describe.
std::span<const OptionDef> Options();
std::span<const Group> Groups();
// The option with that PPD keyword, IPP attribute or LPD name; null when there is none.
const OptionDef* FindOption(std::string_view ppdKeyword);
const OptionDef* FindIppOption(std::string_view attribute);
const OptionDef* FindLpdOption(std::string_view name);

// A choice as a model offers it (numbers are made from the range).
struct Choice {
    std::string name;   // PPD choice keyword
    std::string text;   // label
    std::string value;  // rc item, variable value, threads
    std::string ipp;    // IPP value ("true", "vivid", "-3")
    std::string code;   // PostScript
};

// The choices a model offers for an option: those whose rc item the function list enables (all
// of them for other targets), or the numeric range. info holds the function list's enable flags
// and ranges.
std::vector<Choice> OfferedChoices(const OptionDef& option, const RcInfo& info);

// The PPD choice an IPP value stands for (numbers: the decimal text, with special red's 0 as
// "None"); nullopt when the option has no such value. Ranges are not checked here.
std::optional<std::string> PpdChoiceForIpp(const OptionDef& option, std::string_view value);
// The IPP value of a PPD choice; nullopt when the option has no such choice.
std::optional<std::string> IppValueOfChoice(const OptionDef& option, std::string_view choice);

// The PPD declares the hold PIN as exactly 4 digits; nothing else may reach PASSWORD, which
// the print filter writes into its PJL header as it stands.
bool IsHoldPin(std::string_view pin);

// What a job asks for, in PPD terms, as a front end learns it.
struct JobRequest {
    std::map<std::string, std::string> marked;  // PPD keyword -> chosen choice
    std::string user;
    std::string title;
    std::string password;  // job-password, empty when none
    std::string paper;     // paper of the page raster (already matched to the model)
    bool grayRaster = false;
    int copies = 1;  // copies the print filter makes of each page (see copies.h)
    int onlineCpus = 1;
};

struct JobSetup {
    std::vector<std::pair<std::string, std::string>> rc;   // key, value; in catalogue order
    std::vector<std::pair<std::string, std::string>> env;  // identity variables that are set
    int threads = 1;
    std::vector<std::string> ignored;  // "Keyword=Choice" that map to nothing valid
};

// Turns a request into the per-job rc settings and the print filter's variables. Only item
// names of the catalogue and numbers this function formats reach the rc file.
JobSetup MapJob(const JobRequest& request);

// True when the setup makes the print filter print every page in gray.
bool PrintsInGray(const JobSetup& setup);

// The rc file text for a model: the section line and one line per setting.
std::string RcFileText(std::string_view model, const JobSetup& setup);

// Compression threads for the print filter: online CPUs clamped to 1..64.
int ThreadsFor(int onlineCpus);

}  // namespace vldriver
