/*
 * Supplies the fuzz targets' shared helpers. A per-process scratch directory is made by mkdtemp on
 * the first ScratchDir call, and the function-local static's destructor removes it at normal exit.
 * WriteFile replaces files with fuzz input. Check failures go through a duplicate of stderr, so
 * they still reach the user after libFuzzer closes stderr. KeepReportChannel must run before that
 * close happens.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "checkedio.h"

namespace vlfuzz {

namespace {

struct Scratch {
    std::string path;

    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vlfuzz.XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the directory it
        // created.
        VL_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

int g_reportFd = STDERR_FILENO;

}  // namespace

const std::string& ScratchDir() {
    static const Scratch scratch;
    return scratch.path;
}

void WriteFile(const std::string& path, std::string_view data) {
    vlio::File fp(std::fopen(path.c_str(), "wb"));
    VL_FUZZ_CHECK(fp != nullptr);
    VL_FUZZ_CHECK(std::fwrite(data.data(), 1, data.size(), fp.get()) == data.size());
}

void KeepReportChannel() {
    if (const int fd = dup(STDERR_FILENO); fd >= 0) {
        g_reportFd = fd;
    }
}

void CheckFailed(const char* condition, const char* file, int line) {
    const std::string text =
        std::string(file) + ":" + std::to_string(line) + ": check failed: " + condition + "\n";
    [[maybe_unused]] const ssize_t ignored = write(g_reportFd, text.data(), text.size());
    std::abort();
}

}  // namespace vlfuzz
