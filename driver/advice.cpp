/*
 * Turns the print filter's exit status, or 128 plus a signal, into a message that says what failed
 * and what to do. Statuses that point at one cause get fixed advice built from the context's model
 * directory, paper or filter path. Status 1 is told apart by searching the filter's last error
 * line for known phrases, where the first match wins. Said quotes that line without its prefix and
 * trailing marks, and every status 1 message except the one without a line starts with that quote.
 */
#include "advice.h"

namespace vldriver {
namespace {

// The print filter's message without its "ERROR: " and the old messages' " !!".
std::string Said(std::string_view line) {
    // Both prefixes are tried in turn, so "ERROR: cannot open file x !!" becomes "cannot open file
    // x": the prefix goes first, then the leading blank, then the trailing spaces and '!'s, in any
    // mix.
    for (std::string_view prefix : {"ERROR:", "Error:"}) {
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
        }
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '!')) {
        line.remove_suffix(1);
    }
    return "The print filter reported \"" + std::string(line) + "\". ";
}

// Status 1 covers several faults; the print filter's own message tells them apart.
std::string FailureOne(const FailureContext& c) {
    const std::string_view e = c.lastError;
    // Without a message the error cannot be quoted, so the advice is only to retry and report.
    if (e.empty()) {
        return "The print filter failed (status 1) without saying why. Print the job again; if "
               "it fails again, report it with the job's error log.";
    }
    // The phrases are tested in this order, and a line that holds more than one gets the advice of
    // the first.
    if (e.find("cannot open file") != std::string_view::npos) {
        return Said(e) + "Check that the model files are installed in " + c.modelDir +
               " and readable by the lp user.";
    }
    if (e.find("page spool file") != std::string_view::npos) {
        return Said(e) +
               "Free space in the print filter's temporary directory (TMPDIR, "
               "default /tmp), then print the job again.";
    }
    if (e.find("standard output") != std::string_view::npos) {
        return Said(e) +
               "The connection to the printer took no more data: check the printer "
               "and its connection, then print the job again.";
    }
    return Said(e) + "Print the job again; if it fails again, report it with the job's error log.";
}

}  // namespace

std::string FilterFailure(int status, const FailureContext& c) {
    switch (status) {
        case 1:
            return FailureOne(c);
        case 2:
            return "The print filter " + c.filterPath +
                   " refused its command line: it does not belong to this CUPS filter. "
                   "Reinstall the driver.";
        case 5:
            return "The job settings were refused. Reinstall the driver.";
        case 6:
        case 7:
            return "The paper " + c.paper + " is missing from " + c.modelDir +
                   "/paperinfo. Choose another media size or reinstall the model files.";
        case 13:
        case 14:
            return "The ImagingArea or PaperDimension file in " + c.modelDir +
                   " has a damaged line for " + c.paper + ". Reinstall the model files.";
        case 126:
        case 127:
            return "The print filter " + c.filterPath +
                   " cannot be run. Install the driver (cmake --install) or point "
                   "VELLMAR_FILTER at it (SetEnv in cups-files.conf).";
        default:
            // 137 is read as signal 9. Other statuses not listed, such as 3 or 8, fall through to
            // the bare status message.
            if (status > 128) {
                return "The print filter stopped on signal " + std::to_string(status - 128) +
                       ". Print the job again; if it fails again, report it with the job's "
                       "error log.";
            }
            return "The print filter failed with status " + std::to_string(status) + ".";
    }
}

}  // namespace vldriver
