// What to tell administrators and users when the print filter fails: what went wrong and what to
// do about it.
#pragma once

#include <string>
#include <string_view>

namespace vldriver {

struct FailureContext {
    std::string modelDir;    // the model files the print filter was given
    std::string paper;       // the job's paper
    std::string filterPath;  // the print filter that ran
    std::string lastError;   // the print filter's last ERROR: line, empty when none
};

// What the print filter's exit status (or 128 + signal) means for the user.
std::string FilterFailure(int status, const FailureContext& context);

}  // namespace vldriver
