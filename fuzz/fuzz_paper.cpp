// The paper lookups on arbitrary paper info, ImagingArea and PaperDimension files.
// Input: the paper to select, then the three files, separated by lines of "====":
//   A4\n====\n<paper info>\n====\n<ImagingArea>\n====\n<PaperDimension>
// A paper name the catalogue does not know leaves the default paper selected.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "paper.h"
#include "rastertovellmar.h"
#include "vlfiletool.h"
#include "vlresource.h"

namespace {

constexpr std::string_view kSeparator = "\n====\n";
constexpr const char kPrinter[] = "FUZZ";

struct Paths {
    std::string root = vlfuzz::ScratchDir() + "/root";
    std::string model = root + "/" + kPrinter + "/bin/inf";
    std::string paperInfo = vlfuzz::ScratchDir() + "/paperinfo";
};

const Paths& Files() {
    static const Paths paths;
    return paths;
}

// Cuts off and returns everything before the next separator (all of rest when there is none).
std::string_view Next(std::string_view& rest) {
    const size_t at = rest.find(kSeparator);
    const std::string_view part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kSeparator.size());
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vlfuzz::KeepReportChannel();
    const Paths& files = Files();
    for (const std::string& dir : {files.root, files.root + "/" + kPrinter,
                                   files.root + "/" + kPrinter + "/bin", files.model}) {
        VL_FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
    }
    VL_FUZZ_CHECK(setenv("VELLMAR_ROOT", files.root.c_str(), 1) == 0);
    std::copy(std::begin(kPrinter), std::end(kPrinter), g_rcInfo.szPrinterName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Paths& files = Files();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string paper(Next(rest));
    vlfuzz::WriteFile(files.paperInfo, Next(rest));
    vlfuzz::WriteFile(files.model + "/ImagingArea", Next(rest));
    vlfuzz::WriteFile(files.model + "/PaperDimension", rest);

    RcParam& pageSize = g_rcInfo.pParams[kRowPageSize];
    const int16_t defaultPaper = pageSize.nIndex;
    SetSelectionParam(kRowPageSize, paper.c_str(), &g_rcInfo, 0);

    PjpInfo job{};
    const int info = GetPaperInf(files.paperInfo.c_str(), &job);
    VL_FUZZ_CHECK(info == 0 || info == 6 || info == 7);
    if (info == 0) {
        VL_FUZZ_CHECK(job.nPixelWidth >= 0 && job.nPixelHeight >= 0);
    }
    const int area = GetImagingArea(&job, &g_rcInfo);
    VL_FUZZ_CHECK(area == 0 || area == 7 || area == 13 || area == 14);

    pageSize.nIndex = defaultPaper;
    return 0;
}
