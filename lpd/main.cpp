// vellmar-lpdfilter: the input filter (if=) of an LPD spooler's printcap entry, installed per
// model as vellmar-lpdfilter_<MODEL>. The job's document comes on standard input and the printer
// job goes to standard output, through the driver core as the CUPS filter and the printer
// application print.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities.h"
#include "lpdargs.h"
#include "lpdjob.h"
#include "lpdoptions.h"
#include "model.h"
#include "shield.h"

namespace {

constexpr std::string_view kProgram = "vellmar-lpdfilter";

void PrintHelp() {
    std::printf(
        "Usage: vellmar-lpdfilter_MODEL [-Z OPTION[=VALUE],...] [-n USER] [-J TITLE] [LPD "
        "filter arguments] [ACCOUNTING-FILE] < DOCUMENT > PRINTER-JOB\n"
        "       vellmar-lpdfilter --help | --version\n"
        "\n"
        "The input filter (if=) of an LPRng or BSD lpd printcap entry: prints a PDF, PostScript,\n"
        "PNG, JPEG or PPM document for the model its name ends with. -Z options "
        "(comma-separated):\n"
        "  paper=A4  sides=two-sided-long-edge  duplex  duplex-short  simplex  mono  color\n"
        "  toner-save  media-source=tray-1  media-type=Thick  copies=N  pin=NNNN  ...\n"
        "and every PPD option as KEYWORD=CHOICE (Duplex=DuplexNoTumble). See "
        "vellmar-lpdfilter(1).\n"
        "Exit status: 0 printed, 1 try again later, 2 discard the job.\n");
}

// The model the program's name ends with ("vellmar-lpdfilter_VLC3500"); empty when none.
std::string ModelOfProgram(const char* argv0) {
    const std::string_view name = argv0 != nullptr ? argv0 : "";
    const std::string prefix = std::string(kProgram) + "_";
    const size_t at = name.rfind(prefix);
    if (at == std::string_view::npos || name.find('/', at) != std::string_view::npos) {
        return {};
    }
    const std::string_view model = name.substr(at + prefix.size());
    return vldriver::IsModelName(model) ? std::string(model) : std::string();
}

std::string InstalledList() {
    std::string list;
    for (const std::string& m : vldriver::InstalledModels()) {
        list += (list.empty() ? "" : ", ") + m;
    }
    return list.empty() ? "none" : list;
}

// The PIN must not stay readable in the process list, nor in the environment the helpers get
// (LPRng passes the -Z options in the variable Z too).
void HidePins(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-Z", 2) == 0) {
            vllpd::HidePins(argv[i][2] != '\0' || i + 1 == argc ? argv[i] + 2 : argv[++i]);
        }
    }
    unsetenv("Z");
}

int RunJob(const std::string& model, const vllpd::LpdArgs& args) {
    vldriver::Capabilities caps;
    if (const vldriver::MaybeError e = vldriver::LoadCapabilities(model, caps)) {
        std::fprintf(stderr,
                     "ERROR: Cannot read the %s model files: %s. Install the driver, or check "
                     "the model named by the filter's name in the printcap entry.\n",
                     model.c_str(), e->message.c_str());
        return vllpd::kRetry;
    }
    const vllpd::LpdJob job = vllpd::JobOf(args, caps);
    for (const std::string& note : job.notes) {
        std::fprintf(stderr, "%s\n", note.c_str());
    }
    return vllpd::PrintJob(caps, job, STDIN_FILENO);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        PrintHelp();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vellmar-lpdfilter %s\n", VL_VERSION);
        return 0;
    }
    const std::string model = ModelOfProgram(argv[0]);
    if (model.empty()) {
        std::fprintf(stderr,
                     "ERROR: vellmar-lpdfilter runs as vellmar-lpdfilter_MODEL, the link named "
                     "for the printer model (installed models: %s); put that name in the "
                     "printcap entry's if= line.\n",
                     InstalledList().c_str());
        return vllpd::kRetry;
    }
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const vllpd::LpdArgs args = vllpd::ParseLpdArgs(words);
    HidePins(argc, argv);
    return vllpd::RunShielded([&] { return RunJob(model, args); });
}
