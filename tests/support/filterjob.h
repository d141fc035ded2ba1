// Sandboxes for running the filter: model files, paper info, rc file and PPM pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

namespace vltest {

struct Page {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3 bytes, top line first
};

Page SolidPage(int width, int height, uint8_t r, uint8_t g, uint8_t b);
Page RandomPage(int width, int height, uint32_t seed);
std::string Ppm(const Page& page);  // "P6\n<w> <h>\n255\n" and the pixels

// A VELLMAR_ROOT with the bundled model's paper tables, a paper info file giving A4 (and
// every other paper) a small raster, and an rc file; everything in one temporary directory.
class FilterSandbox {
  public:
    explicit FilterSandbox(int width = 4, int height = 3);

    const std::string& dir() const { return tmp_.path(); }
    std::string root() const { return tmp_ / "root"; }
    std::string modelDir() const { return root() + "/VLC3500/bin/inf"; }
    std::string rcPath() const { return tmp_ / "vlVLC3500rc"; }
    std::string paperInfoPath() const { return tmp_ / "paperinfo"; }
    std::string tmpDir() const { return tmp_ / "tmp"; }  // TMPDIR of the runs

    // Rewrites the rc file: the section line "[VLC3500]" followed by these lines.
    void SetSettings(const std::string& lines);

    // Runs the filter with "-pi" and "-rc" on this sandbox, the pages on stdin.
    RunResult Run(const std::string& input, const RunOptions& extra = {}) const;
    // The same with more arguments after "-pi" and "-rc" (for example "-j", "2").
    RunResult RunWithArgs(const std::vector<std::string>& args, const std::string& input,
                          const RunOptions& extra = {}) const;
    // "-pi" and "-rc" for this sandbox, then args.
    std::vector<std::string> Args(const std::vector<std::string>& args = {}) const;
    // Environment every run gets: VELLMAR_ROOT and TMPDIR into the sandbox, no job variables.
    RunOptions Options(const RunOptions& extra = {}) const;

  private:
    TempDir tmp_;
};

// Names in /tmp of the spool files a filter process with this pid left behind.
std::vector<std::string> LeftoverSpoolFiles(int pid);

}  // namespace vltest
