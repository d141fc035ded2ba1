/*
 * Runs the settings tool on the global record g_rcInfo. The model name is taken from the program
 * name after "vlprintconf_". The model's function file is loaded, then the rc file under a lock,
 * and the tool either lists the options or applies option pairs and rewrites the rc file.
 * ApplyCommandParameters walks argv in pairs, and ApplyPair maps each pair through CommandSearch
 * to a setter, turning any refusal into a VlError code with the pair as its text. The lock is a
 * local of VlPrintConfMain, so it stays alive through WriteRcFile.
 */
#include "vlprintconf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "checkedio.h"
#include "debugtool.h"
#include "vlerror.h"
#include "vlfiletool.h"

namespace {

constexpr std::string_view kProgramPrefix = "vlprintconf_";
constexpr std::size_t kNameFieldSize = 32;  // szPrinterName and szModelName, NUL included
constexpr std::size_t kMaxPathLength = 1024;
constexpr std::size_t kMaxErrorTextLength = 1023;
constexpr const char* kRcFileOption = "-rcfile";

// strnlen keeps the copy within the 32-byte field even when the field has no terminating NUL.
std::string PrinterName(const RcInfo* info) {
    return std::string(info->szPrinterName, strnlen(info->szPrinterName, kNameFieldSize));
}

// The error code for a setter's refusal.
int RefusalCode(int result) {
    // Setter results -2 and -3 get their own codes, 11 and 12; anything else, including the -1 for
    // an unknown option, maps to 2.
    switch (result) {
        case -2:
            return 11;
        case -3:
            return 12;
        default:
            return 2;
    }
}

// Sets one option from a command word and its setting and returns 0 or the VlError result. A
// selection row goes to SetIndicatedCmdParam with the item name, and a numerical row goes to
// SetNumericalParam.
int ApplyPair(const char* command, const char* setting) {
    // A pair whose error text would be longer than kMaxErrorTextLength is refused before anything
    // is changed.
    if (std::strlen(command) + 1 + std::strlen(setting) > kMaxErrorTextLength) {
        return VlError(2, nullptr);
    }
    const int row = CommandSearch(command);
    // Stays -1 when CommandSearch finds no row, so an unknown option is reported as code 2
    // together with its text.
    int result = -1;
    if (row >= 0) {
        result = IsSelectionRow(row) ? SetIndicatedCmdParam(row, setting, &g_rcInfo)
                                     : SetNumericalParam(row, setting, &g_rcInfo, 1);
        Debug_dummy("ApplyCommandParameters: index(%d) nRet(%d)\n", row, result);
    }
    if (result == 0) {
        return 0;
    }
    const std::string text = std::string(command) + " " + setting;
    return VlError(RefusalCode(result), text.c_str());
}

}  // namespace

void PrintHelp() {
    std::fputs(
        "Usage: vlprintconf_MODEL                          list the model's options and settings\n"
        "       vlprintconf_MODEL OPTION SETTING...        set options, rewrite the rc file\n"
        "       vlprintconf_MODEL -rcfile PATH [OPTION SETTING]...\n"
        "                                                  the same on another rc file\n"
        "Run as vlprintconf_<MODEL> (a link to vlprintconf named for the printer model). Each\n"
        "option is checked against the model's function list; a refused option leaves the rc\n"
        "file as it was. The model files are read under $VELLMAR_ROOT (when set) or the\n"
        "installed model root, in <MODEL>/bin/inf/.\n"
        "CUPS queues do not read this rc file: a queue takes its settings from the queue\n"
        "(lpadmin -p QUEUE -o OPTION=CHOICE).\n"
        "       vlprintconf_MODEL --help | -h               this text\n"
        "       vlprintconf_MODEL --version                 the program's version\n",
        stdout);
}

// Rows without a tool option, such as Language, are left out, and a row with no items is listed as
// a numerical value.
void PrintUsage(const char* programName, const RcInfo* info) {
    const std::string name = PrinterName(info);
    std::printf("function list : %s\n", FuncFilePath(name).c_str());
    std::printf("resource file : %s\n", RcFilePath(name).c_str());
    std::printf("\n");
    std::printf("Usage on %s:\n", name.c_str());
    std::printf("%s <[option command] [setting]>...\n", programName);
    for (int row = 0; row < info->nParamCount; ++row) {
        const RcParam& param = info->pParams[row];
        if (param.pszCommand == nullptr) {
            continue;
        }
        std::printf(" %-6s : %s\n", param.pszCommand, param.pszKey);
        if (param.nItemCount <= 0) {
            std::printf("   numerical value\n");
        }
        for (int i = 0; i < param.nItemCount; ++i) {
            std::printf("   %-9s : %s\n", param.ppszCmdItem[i], param.ppszPrmItem[i]);
        }
    }
    std::printf(" %-6s \n", kRcFileOption);
    std::printf(" %-9s\n", "The rc file full path");
}

int ApplyCommandParameters(int argc, char* argv[]) {
    // Steps through argv in pairs from index 1; e.g. "-rcfile /p -md Plain" skips the -rcfile pair
    // and applies -md Plain, while a trailing -rcfile pair ends the loop with 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], kRcFileOption) == 0) {
            // The rc file was chosen at start-up; the pair after it is applied as it stands.
            if (i + 2 >= argc) {
                break;
            }
            i += 2;
            if (i + 1 >= argc) {
                break;
            }
        }
        if (const int code = ApplyPair(argv[i], argv[i + 1]); code != 0) {
            return code;
        }
    }
    return 0;
}

int VlPrintConfMain(int argc, char* argv[]) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        return VlError(2, nullptr);
    }
    // A lone word can never be an option pair, so these take nothing from the settings.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintHelp();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vlprintconf %s\n", VlVersion());
        return 0;
    }
    // strstr finds the first "vlprintconf_" anywhere in argv[0], so a path ending in
    // vlprintconf_M1 yields the model M1.
    const char* found = std::strstr(argv[0], kProgramPrefix.data());
    if (found == nullptr) {
        std::printf("No printer!\n");
        return 1;
    }
    const char* model = found + kProgramPrefix.size();
    const std::size_t modelLength = std::strlen(model);
    // The name and its NUL must fit the 32-byte fields, so at most 31 characters are copied into
    // each name.
    if (modelLength >= kNameFieldSize) {
        return VlError(2, nullptr);
    }
    std::memcpy(g_rcInfo.szPrinterName, model, modelLength + 1);
    std::memcpy(g_rcInfo.szModelName, model, modelLength + 1);

    const std::string funcPath = FuncFilePath(model);
    if (funcPath.size() > kMaxPathLength) {
        return VlError(2, nullptr);
    }
    if (const int code = LoadFuncFile(funcPath.c_str(), &g_rcInfo); code != 0) {
        return code;
    }

    std::string rcPath = RcFilePath(g_rcInfo.szPrinterName);
    // Checks each option position for -rcfile; when it appears more than once, the last path given
    // replaces the default.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], kRcFileOption) == 0) {
            rcPath = argv[i + 1];
        }
    }
    if (rcPath.size() > kMaxPathLength) {
        return VlError(2, nullptr);
    }
    vlio::Fd lock;
    if (argc > 1) {
        // Only a run that may rewrite the rc file waits for the others.
        if (const int code = LockRcFile(rcPath.c_str(), lock); code != 0) {
            return code;
        }
    }
    // Loaded after the lock is taken, so a rewriting run starts from the rc file as it stands at
    // that point.
    if (const int code = LoadRcFile(rcPath.c_str(), &g_rcInfo); code != 0) {
        return code;
    }

    if (argc == 1) {
        PrintUsage(argv[0], &g_rcInfo);
        return 0;
    }
    // After argv[0] the words must come in pairs; an odd count is refused before any setting is
    // applied.
    if ((argc - 1) % 2 != 0) {
        return VlError(2, nullptr);
    }
    if (const int code = ApplyCommandParameters(argc, argv); code != 0) {
        return code;
    }
    // Reached only when every pair was accepted, so a refused option leaves the rc file unwritten.
    return WriteRcFile(rcPath.c_str(), &g_rcInfo);
}
