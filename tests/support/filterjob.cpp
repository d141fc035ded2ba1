/*
 * Builds the pieces a filter run needs: pages of pixels turned into a PPM stream, and a sandbox
 * directory holding the model tables, a paper info file and an rc file. The constructor writes
 * every file; after that, SetSettings may rewrite the rc file at any time. Run and RunWithArgs
 * combine Args and Options with the caller's options and start the filter binary.
 */
#include "filterjob.h"

#include <random>

namespace vltest {

Page SolidPage(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    Page p{width, height, {}};
    p.rgb.reserve(static_cast<size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) {
        p.rgb.insert(p.rgb.end(), {r, g, b});
    }
    return p;
}

Page RandomPage(int width, int height, uint32_t seed) {
    Page p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    std::mt19937 rng(seed);
    // Few distinct values, so that runs, literals and repeated lines all occur.
    for (auto& b : p.rgb)
        b = static_cast<uint8_t>((rng() % 3) * 0x7F);
    return p;
}

std::string Ppm(const Page& page) {
    std::string s =
        "P6\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n255\n";
    s.append(page.rgb.begin(), page.rgb.end());
    return s;
}

FilterSandbox::FilterSandbox(int width, int height) {
    MakeDirs(modelDir());
    MakeDirs(tmpDir());
    const std::string src = SourceDir() + "/models/VLC3500/";
    WriteFile(modelDir() + "/ImagingArea", ReadFile(src + "ImagingArea"));
    WriteFile(modelDir() + "/PaperDimension", ReadFile(src + "PaperDimension"));
    std::string info = "small raster for tests\n";
    // Every listed paper gets the same small raster, so whichever paper the filter picks, it stays
    // small.
    for (const char* paper : {"A4", "Letter", "A5", "Legal"}) {
        info +=
            std::string(paper) + ": " + std::to_string(width) + " " + std::to_string(height) + "\n";
    }
    WriteFile(paperInfoPath(), info);
    // Starts with a section line and no settings.
    SetSettings("");
}

void FilterSandbox::SetSettings(const std::string& lines) {
    WriteFile(rcPath(), "[VLC3500]\n" + lines);
}

RunOptions FilterSandbox::Options(const RunOptions& extra) const {
    RunOptions opt = extra;
    // emplace leaves in place any value that extra already gives a name.
    opt.env.emplace("VELLMAR_ROOT", root());
    opt.env.emplace("TMPDIR", tmpDir());
    for (const char* name : {"PASSWORD", "OWNER", "TITLE", "VLREDVAL", "OUTPUTTRAY"}) {
        opt.env.emplace(name, std::nullopt);
    }
    return opt;
}

RunResult FilterSandbox::Run(const std::string& input, const RunOptions& extra) const {
    return RunWithArgs({}, input, extra);
}

RunResult FilterSandbox::RunWithArgs(const std::vector<std::string>& args, const std::string& input,
                                     const RunOptions& extra) const {
    RunOptions opt = Options(extra);
    opt.stdinData = input;
    return vltest::Run(FilterBin(), Args(args), opt);
}

std::vector<std::string> FilterSandbox::Args(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-pi", paperInfoPath(), "-rc", rcPath()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<std::string> LeftoverSpoolFiles(int pid) {
    std::vector<std::string> left;
    const std::string prefix = "ec_tmppage_" + std::to_string(pid) + "_";
    for (const auto& name : ListDir("/tmp")) {
        // The trailing '_' in the prefix keeps pid 42 from matching the files of pid 420.
        if (name.rfind(prefix, 0) == 0)
            left.push_back(name);
    }
    return left;
}

}  // namespace vltest
