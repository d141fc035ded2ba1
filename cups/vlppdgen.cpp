// Build-time tool: writes the PPD of one model from the model's files.
#include <cstdio>
#include <fstream>
#include <string>

#include "model.h"
#include "ppdgen.h"
#include "vlfiletool.h"

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: vlppdgen MODEL MODELDIR OUTPUT.ppd\n");
        return 2;
    }
    vlcups::Model model;
    if (std::string error = vlcups::LoadModelPapers(argv[1], argv[2], model); !error.empty()) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::string error;
    const std::string ppd = vlcups::GeneratePpdForModel(model, g_rcInfo, VlVersion(), error);
    if (ppd.empty()) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << ppd;
    if (!out.flush()) {
        std::fprintf(stderr, "ERROR: %s: cannot be written\n", argv[3]);
        return 1;
    }
    return 0;
}
