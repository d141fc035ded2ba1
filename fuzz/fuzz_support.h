// Shared pieces of the fuzz targets: scratch files for code that reads paths, and checks that
// turn a broken property into a crash report.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>

#include "vlresource.h"

namespace vlfuzz {

// A directory of this process under $TMPDIR (or /tmp), removed when the process exits normally.
const std::string& ScratchDir();

// Replaces the file at path with data; a failure stops the run.
void WriteFile(const std::string& path, std::string_view data);

// Keeps a channel for check failures open before libFuzzer closes stderr (-close_fd_mask=2);
// call it from LLVMFuzzerInitialize.
void KeepReportChannel();

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// A private copy of the settings catalogue, fresh for every input, so that no run sees what
// an earlier one loaded.
struct SettingsCopy {
    std::array<RcParam, kVlParamCount> params;
    RcInfo info;

    void Reset() {
        std::copy(std::begin(tblVlParams), std::end(tblVlParams), params.begin());
        info = g_rcInfo;
        info.pParams = params.data();
    }
};

}  // namespace vlfuzz

#define VL_FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::vlfuzz::CheckFailed(#condition, __FILE__, __LINE__))
