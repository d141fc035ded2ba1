// Build-time tool: writes the PPD of one model from the model's files.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "model.h"
#include "ppdgen.h"
#include "vlfiletool.h"

namespace {

// Status 2 means a wrong command line; failures while generating or writing return 1.
int Usage() {
    std::fprintf(stderr,
                 "Usage: vlppdgen [--filter NAME] [--local] MODEL MODELDIR OUTPUT.ppd\n"
                 "  --filter NAME  the CUPS filter the PPD runs (default rastertovellmar-cups)\n"
                 "  --local        the PPD of a local build: its NickName says so\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    vlcups::PpdInstall install;
    int arg = 1;
    // Options must come before the three positional arguments, and the first argument without "--"
    // ends them. --filter needs a non-empty name after it; anything else starting with "--" prints
    // the usage.
    for (; arg < argc && std::string_view(argv[arg]).starts_with("--"); ++arg) {
        const std::string_view option = argv[arg];
        if (option == "--filter" && arg + 1 < argc && argv[arg + 1][0] != '\0') {
            install.filter = argv[++arg];
        } else if (option == "--local") {
            install.localBuild = true;
        } else {
            return Usage();
        }
    }
    if (argc - arg != 3) {
        return Usage();
    }
    const char* name = argv[arg];
    const char* dir = argv[arg + 1];
    const char* output = argv[arg + 2];
    vldriver::Model model;
    // The paper tables are loaded into model first. The function list and rc file then go into the
    // shared catalogue g_rcInfo, and only if the papers loaded.
    vldriver::MaybeError error = vldriver::LoadModelPapers(name, dir, model);
    std::string ppd;
    if (!error) {
        error = vlcups::GeneratePpdForModel(model, g_rcInfo, VlVersion(), ppd, install);
    }
    if (error) {
        std::fprintf(stderr, "ERROR: %s\n", error->message.c_str());
        return 1;
    }
    // The output is truncated before writing. A failed write only shows at the flush, which
    // reports it naming the output file.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << ppd;
    if (!out.flush()) {
        std::fprintf(stderr, "ERROR: %s: cannot be written\n", output);
        return 1;
    }
    return 0;
}
