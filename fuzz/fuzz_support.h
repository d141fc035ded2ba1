// Shared pieces of the fuzz targets: scratch files for code that reads paths, and checks that
// turn a broken property into a crash report.
#pragma once

#include <string>
#include <string_view>

namespace vlfuzz {

// A directory of this process under $TMPDIR (or /tmp), removed when the process exits normally.
const std::string& ScratchDir();

// Replaces the file at path with data; a failure stops the run.
void WriteFile(const std::string& path, std::string_view data);

// Keeps a channel for check failures open before libFuzzer closes stderr (-close_fd_mask=2);
// call it from LLVMFuzzerInitialize.
void KeepReportChannel();

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace vlfuzz

#define VL_FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::vlfuzz::CheckFailed(#condition, __FILE__, __LINE__))
