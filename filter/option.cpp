/*
 * Reads the filter's command line into a PjpInfo. "-pi" and "-rc" store the next word, borrowed
 * from argv, "-j" goes through ParseThreads, and the first other word is opened as the page input.
 * "--help" and "--version" print and return kParamsDone; failures return VlError's result, with
 * code 2 for usage mistakes and code 1 for an input that cannot be opened.
 */
#include "option.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "checkedio.h"
#include "vlerror.h"
#include "vlfiletool.h"

namespace {

constexpr const char kUsage[] =
    "Usage: rastertovellmar -pi PAPERINFO -rc RCFILE [-j N] [INPUT.ppm]\n"
    "Turns binary PPM pages (P6, maximum 255, the paper's raster size) into a printer job\n"
    "on standard output.\n"
    "  -pi PAPERINFO  the paper info file: raster size of each paper in pixels\n"
    "  -rc RCFILE     the rc file with the printer's settings\n"
    "  -j N           compress with N threads (1 to 64; the job decodes the same)\n"
    "  INPUT.ppm      the pages; standard input when left out\n"
    "  --help         this text\n"
    "  --version      the program's version\n"
    "Environment: OWNER, TITLE, PASSWORD, OUTPUTTRAY, VLREDVAL, TMPDIR, VELLMAR_ROOT.\n";

// "-j" takes a plain decimal count: digits only, no sign.
bool ParseThreads(std::string_view text, int16_t* threads) {
    // The first-character test keeps out a sign or leading space before ParseDecimal is called.
    // The 1..kMaxThreads range then holds, so "8" gives 8 while "0" or "+4" fail.
    long n = 0;
    if (text.empty() || text[0] < '0' || text[0] > '9' || !vlio::ParseDecimal(text, n) || n < 1 ||
        n > kMaxThreads) {
        return false;
    }
    *threads = static_cast<int16_t>(n);
    return true;
}

}  // namespace

int InterpretParameters(int argc, char** argv, PjpInfo* job) {
    // Defaults are set first, so an error return still leaves stdin as the input and both paths
    // null; nThreads keeps whatever the caller put there.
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
            // A trailing "-pi" with no word after it sets null, which the final check turns into a
            // usage error. A repeated option keeps the last value.
            job->pszPaperInfFile = (i + 1 < argc) ? argv[++i] : nullptr;
        } else if (std::strcmp(arg, "-rc") == 0) {
            job->pszRcFile = (i + 1 < argc) ? argv[++i] : nullptr;
        } else if (std::strcmp(arg, "-j") == 0) {
            if (i + 1 >= argc) {
                return VlError(2, nullptr);
            }
            if (!ParseThreads(argv[++i], &job->nThreads)) {
                return VlError(2, argv[i]);
            }
        } else if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return kParamsDone;
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("rastertovellmar %s\n", VlVersion());
            return kParamsDone;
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
