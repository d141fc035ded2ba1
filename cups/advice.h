// What the CUPS side tells administrators and users when printing fails: what went wrong and
// what to do about it.
#pragma once

#include <string>
#include <string_view>

namespace vlcups {

// The lpadmin arguments that pick a model's PPD installed in ppdDir: "-m NAME" with the name
// lpinfo -m lists where CUPS lists that directory, else "-P PATH".
std::string LpadminPpdArgument(std::string_view ppdDir, std::string_view model);

struct FailureContext {
    std::string modelDir;    // the model files the print filter was given
    std::string paper;       // the job's paper
    std::string filterPath;  // the print filter that ran
    std::string lastError;   // the print filter's last ERROR: line, empty when none
};

// What the print filter's exit status (or 128 + signal) means for the user.
std::string FilterFailure(int status, const FailureContext& context);

}  // namespace vlcups
