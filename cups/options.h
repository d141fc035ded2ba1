// The options a CUPS queue offers and what each choice sets: an rc item, an rc number, an
// environment variable of the print filter, or the filter's compression threads.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vlresource.h"

namespace vlcups {

enum class Target {
    kRcItem,    // the choice selects an item of a catalogue row
    kRcNumber,  // the choice is the value of a numerical catalogue row
    kEnv,       // the choice sets (or leaves unset) an environment variable
    kThreads,   // the choice decides the compression threads
};

struct FixedChoice {
    std::string_view name;   // PPD choice keyword
    std::string_view text;   // what the user sees
    std::string_view value;  // rc item, variable value ("" leaves it unset), or "1"/"all"
    std::string_view code;   // PostScript for the rasterizer, may be empty
};

struct OptionDef {
    std::string_view keyword;  // PPD main keyword
    std::string_view text;
    std::string_view group;  // PPD group keyword
    Target target;
    int row = -1;                        // catalogue row for kRcItem / kRcNumber
    std::string_view env;                // variable for kEnv
    std::span<const FixedChoice> fixed;  // empty: choices from the catalogue or the range
    int min = 0;                         // kEnv with no fixed choices: "None" and min..max
    int max = 0;
    std::string_view defaultChoice;  // fixed default; empty: from the model's rc file
};

struct Group {
    std::string_view keyword;
    std::string_view text;
};

// Every option in PPD order. PageSize is listed for its rc row; its choices come from the
// paper tables.
std::span<const OptionDef> Options();
std::span<const Group> Groups();
// The option with that PPD keyword; null when there is none.
const OptionDef* FindOption(std::string_view keyword);

struct Choice {
    std::string name;
    std::string text;
    std::string value;
    std::string code;
};

// The choices a model offers for an option: fixed ones whose rc item the function list
// enables (all of them for other targets), enabled catalogue items, or the numeric range.
// info holds the function list's enable flags and ranges.
std::vector<Choice> OfferedChoices(const OptionDef& option, const RcInfo& info);

// The PPD declares the hold PIN as exactly 4 digits; nothing else may reach PASSWORD, which
// the print filter writes into its PJL header as it stands.
bool IsHoldPin(std::string_view pin);

// What a job asks for, as the CUPS filter learns it.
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

}  // namespace vlcups
