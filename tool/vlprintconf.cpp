// The assertions guard programming errors and must stop the process in every build type.
#undef NDEBUG

#include "vlprintconf.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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
constexpr int kLineSize = 1024;
constexpr const char* kSelectionSection = "[SelectionItem]";
constexpr const char* kRcFileOption = "-rcfile";
constexpr const char* kFuncFileFormat = "%s/%s/bin/inf/vl%sfunc";
constexpr const char* kRcFileFormat = "%s/%s/bin/inf/vl%src";

// A new rc file's mode; an existing one keeps its own.
constexpr mode_t kRcFileMode = 0644;
constexpr mode_t kLockFileMode = 0644;

using FilePtr = vlio::File;

// A model file path: the root, then the model name twice.
std::string ModelFilePath(const char* format, const char* model) {
    const char* root = GetVellmarRoot();
    const int length = std::snprintf(nullptr, 0, format, root, model, model);
    std::string path(static_cast<std::size_t>(length), '\0');
    std::snprintf(path.data(), path.size() + 1, format, root, model, model);
    return path;
}

std::string PrinterName(const RcInfo* info) {
    return std::string(info->szPrinterName, strnlen(info->szPrinterName, kNameFieldSize));
}

void EnableItem(RcParam& row, std::string_view token) {
    for (int i = 0; i < row.nItemCount; ++i) {
        if (token == row.ppszCmdItem[i]) {
            row.anItemEnable[i] = 1;
            return;
        }
    }
}

// "{A,B,C}": each listed item becomes selectable; flags are never cleared, so lines add up.
void EnableListedItems(RcParam& row, std::string_view value) {
    if (!value.starts_with('{')) {
        return;
    }
    std::string_view rest = value.substr(1);
    for (std::size_t comma = rest.find(','); comma != std::string_view::npos;
         comma = rest.find(',')) {
        EnableItem(row, rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
    }
    if (const std::size_t close = rest.find('}'); close != std::string_view::npos) {
        EnableItem(row, rest.substr(0, close));
    }
}

long ReadDecimal(std::string_view text) {
    const std::string copy(text);
    return std::strtol(copy.c_str(), nullptr, 10);
}

// A bound beyond 16 bits would wrap into a nonsense range; it is held at the nearest end.
int16_t ClampToInt16(long value) {
    return static_cast<int16_t>(std::clamp<long>(value, std::numeric_limits<int16_t>::min(),
                                                 std::numeric_limits<int16_t>::max()));
}

// {"low~high"} in either order; anything after the closing quote is not looked at.
void SetListedRange(RcParam& row, std::string_view value) {
    if (!value.starts_with("{\"")) {
        return;
    }
    const std::size_t tilde = value.find('~', 1);
    if (tilde == std::string_view::npos) {
        return;
    }
    const std::size_t quote = value.find('"', tilde + 1);
    if (quote == std::string_view::npos) {
        return;
    }
    const long first = ReadDecimal(value.substr(2, tilde - 2));
    const long second = ReadDecimal(value.substr(tilde + 1, quote - tilde - 1));
    row.nMin = ClampToInt16(std::min(first, second));
    row.nMax = ClampToInt16(std::max(first, second));
}

// The error code for a setter's refusal.
int RefusalCode(int result) {
    switch (result) {
        case -2:
            return 11;
        case -3:
            return 12;
        default:
            return 2;
    }
}

int ApplyPair(const char* command, const char* setting) {
    if (std::strlen(command) + 1 + std::strlen(setting) > kMaxErrorTextLength) {
        return VlError(2, nullptr);
    }
    const int row = CommandSearch(command);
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

std::string RcFileContent(const RcInfo* info) {
    std::string content = "[";
    content += PrinterName(info);
    content += "]\n";
    for (int row = 0; row < info->nParamCount; ++row) {
        const RcParam& param = info->pParams[row];
        content += param.pszKey;
        content += '=';
        if (IsSelectionRow(row)) {
            // A refused item ends the run before anything is written.
            assert(param.nIndex >= 0 && param.nIndex < param.nItemCount);
            content += param.ppszCmdItem[param.nIndex];
        } else {
            content += std::to_string(param.nValue);
        }
        content += '\n';
    }
    return content;
}

// The new rc file while it is being written: removed unless it has been renamed into place.
struct NewFile {
    std::string path;
    vlio::Fd fd;
    bool placed = false;

    ~NewFile() {
        fd.Reset();
        if (!placed) {
            unlink(path.c_str());
        }
    }
};

// Every failure to lock or rewrite names the rc file as it was given, and why.
int RewriteFailed(const char* rcPath, const std::string& detail) {
    std::fprintf(stderr, "ERROR: Cannot rewrite %s: %s\n", rcPath, detail.c_str());
    return 1;
}

int RewriteFailed(const char* rcPath, int error) {
    return RewriteFailed(rcPath, std::strerror(error));
}

// Where the rc file really lives: a symbolic link is followed, so that the file is replaced
// at its target and the link stays. False with errno set when the link cannot be resolved.
bool RealRcPath(const char* path, std::string& real) {
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        real = path;
        return true;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
    if (!resolved) {
        return false;
    }
    real = resolved.get();
    return true;
}

// Holds "<rc file>.lock" beside the rc file's real location, exclusively, from reading the rc
// file to the rename: runs at the same time apply their changes one after the other. The
// lock file is created when missing and left in place.
int LockRcFile(const char* rcPath, vlio::Fd& lock) {
    {
        // An rc file that cannot be read is reported by the load, as without a lock.
        vlio::Fd probe(open(rcPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!probe.valid()) {
            return 0;
        }
    }
    std::string real;
    if (!RealRcPath(rcPath, real)) {
        return RewriteFailed(rcPath,
                             std::string("cannot follow the link: ") + std::strerror(errno));
    }
    const std::string lockPath = real + ".lock";
    lock.Reset(
        open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
    if (lock.valid()) {
        fchmod(lock.get(), kLockFileMode);  // whatever the umask
    } else if (errno == EEXIST) {
        lock.Reset(open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!lock.valid()) {
        return RewriteFailed(rcPath,
                             "cannot open the lock file " + lockPath + ": " + std::strerror(errno));
    }
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return RewriteFailed(rcPath, "cannot lock " + lockPath + ": " + std::strerror(errno));
        }
    }
    return 0;
}

// Makes the rename itself durable; the new file is complete either way, so a failure here
// cannot leave a broken rc file and is not reported.
void SyncDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos
                                ? std::string(".")
                                : path.substr(0, std::max<std::size_t>(slash, 1));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

int LoadFuncFile(const char* path, RcInfo* info) {
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        return VlError(1, path);
    }
    Debug_dummy("LoadFuncFile: file(%s)\n", path);

    std::array<char, kLineSize> line{};
    std::array<char, kLineSize> value{};
    bool inSection = false;
    while (ReadLine(line.data(), kLineSize, fp.get()) != nullptr) {
        EraseSpace(line.data());
        if (line[0] == '\0' || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            inSection = std::strcmp(line.data(), kSelectionSection) == 0;
            if (inSection) {
                Debug_dummy("Section OK :%s\n", line.data());
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        const int row = ParamSearch(line.data(), value.data());
        switch (GetParamType(row, info)) {
            case 0:
                EnableListedItems(info->pParams[row], value.data());
                break;
            case 1:
                SetListedRange(info->pParams[row], value.data());
                break;
            default:
                break;
        }
    }
    return 0;
}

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
        "       vlprintconf_MODEL --help | -h               this text\n"
        "       vlprintconf_MODEL --version                 the program's version\n",
        stdout);
}

void PrintUsage(const char* programName, const RcInfo* info) {
    const std::string name = PrinterName(info);
    std::printf("function list : %s\n", ModelFilePath(kFuncFileFormat, name.c_str()).c_str());
    std::printf("resource file : %s\n", ModelFilePath(kRcFileFormat, name.c_str()).c_str());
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

int WriteRcFile(const char* path, const RcInfo* info) {
    const std::string content = RcFileContent(info);
    std::string real;
    if (!RealRcPath(path, real)) {
        return RewriteFailed(path, std::string("cannot follow the link: ") + std::strerror(errno));
    }
    // The administrator's owner, group and mode stay (but never write access for everyone:
    // any user could then change every job's settings); a new rc file gets 0644.
    struct stat old {};
    const bool existed = stat(real.c_str(), &old) == 0;
    const mode_t mode = existed ? (old.st_mode & 07777 & ~mode_t{S_IWOTH}) : kRcFileMode;

    // A job that starts meanwhile must always find a complete rc file: the new content is
    // written beside it, made durable, and only then renamed over it in one step.
    std::string newPath = real + ".XXXXXX";
    const int newFd = mkostemp(newPath.data(), O_CLOEXEC);
    if (newFd < 0) {
        return RewriteFailed(path, errno);
    }
    NewFile file{newPath, vlio::Fd(newFd)};
    struct stat fresh {};
    if (fstat(file.fd.get(), &fresh) != 0 ||
        (existed && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
         fchown(file.fd.get(), old.st_uid, old.st_gid) != 0) ||
        fchmod(file.fd.get(), mode) != 0 ||
        !vlio::WriteFull(file.fd.get(), content.data(), content.size()) ||
        fsync(file.fd.get()) != 0 || close(file.fd.Release()) != 0) {
        return RewriteFailed(path, errno);
    }
    if (std::rename(file.path.c_str(), real.c_str()) != 0) {
        return RewriteFailed(path, errno);
    }
    file.placed = true;
    SyncDirectoryOf(real);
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
    const char* found = std::strstr(argv[0], kProgramPrefix.data());
    if (found == nullptr) {
        std::printf("No printer!\n");
        return 1;
    }
    const char* model = found + kProgramPrefix.size();
    const std::size_t modelLength = std::strlen(model);
    if (modelLength >= kNameFieldSize) {
        return VlError(2, nullptr);
    }
    std::memcpy(g_rcInfo.szPrinterName, model, modelLength + 1);
    std::memcpy(g_rcInfo.szModelName, model, modelLength + 1);

    const std::string funcPath = ModelFilePath(kFuncFileFormat, model);
    if (funcPath.size() > kMaxPathLength) {
        return VlError(2, nullptr);
    }
    if (const int code = LoadFuncFile(funcPath.c_str(), &g_rcInfo); code != 0) {
        return code;
    }

    std::string rcPath = ModelFilePath(kRcFileFormat, g_rcInfo.szPrinterName);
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
    if (const int code = LoadRcFile(rcPath.c_str(), &g_rcInfo); code != 0) {
        return code;
    }

    if (argc == 1) {
        PrintUsage(argv[0], &g_rcInfo);
        return 0;
    }
    if ((argc - 1) % 2 != 0) {
        return VlError(2, nullptr);
    }
    if (const int code = ApplyCommandParameters(argc, argv); code != 0) {
        return code;
    }
    return WriteRcFile(rcPath.c_str(), &g_rcInfo);
}
