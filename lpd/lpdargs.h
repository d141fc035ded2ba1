// The command line an LPD spooler gives an input filter, in LPRng's form ("-nuser", "-Jtitle",
// "-Zduplex,mono") and BSD lpd's ("-w132 -l66 -i0 -n user -h host acctfile").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vllpd {

struct LpdArgs {
    std::string user;        // -n (LPRng's -L when -n is missing)
    std::string host;        // -h
    std::string title;       // LPRng's -J, else BSD's -j
    std::string jobName;     // -j: BSD's job name, LPRng's job number
    std::string logName;     // -L
    std::string format;      // -F: the spooler's format letter (the document is told by content)
    std::string accounting;  // the last word that is not an option
    std::vector<std::string> zWords;    // every -Z value split at commas, in order, empty left out
    std::optional<std::string> copies;  // -K, where a spooler passes it
};

// Reads the arguments after the program's name. Letters the spoolers give values to take the
// rest of their word or, when that is empty, the next word unless it starts with '-'; any
// other letter is taken and ignored, as spoolers pass more than a filter needs.
LpdArgs ParseLpdArgs(const std::vector<std::string_view>& args);

// Names of -Z options whose value is a secret (the hold PIN).
bool IsPinName(std::string_view name);

// Overwrites, in place, the values of PIN options in the text of a -Z argument ("duplex,pin=1234"
// becomes "duplex,pin=****"), so that the PIN does not stay readable in the process list.
void HidePins(char* options);

}  // namespace vllpd
