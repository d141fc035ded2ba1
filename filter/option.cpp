#include "option.h"

#include <cstdio>
#include <cstring>

#include "vlerror.h"

int InterpretParameters(int argc, char** argv, PjpInfo* job) {
    job->fpInput = stdin;
    job->pszPaperInfFile = nullptr;
    job->pszRcFile = nullptr;

    if (argc < 2) {
        return VlError(2, nullptr);
    }

    bool haveInput = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The word after "-pi" or "-rc" is taken as the value whatever it looks like.
        if (std::strcmp(arg, "-pi") == 0) {
            job->pszPaperInfFile = (i + 1 < argc) ? argv[++i] : nullptr;
        } else if (std::strcmp(arg, "-rc") == 0) {
            job->pszRcFile = (i + 1 < argc) ? argv[++i] : nullptr;
        } else if (haveInput) {
            return VlError(2, arg);
        } else {
            FILE* fp = std::fopen(arg, "rb");
            if (fp == nullptr) {
                return VlError(1, arg);
            }
            job->fpInput = fp;
            haveInput = true;
        }
    }

    if (job->pszRcFile == nullptr || job->pszPaperInfFile == nullptr) {
        return VlError(2, nullptr);
    }
    return 0;
}
