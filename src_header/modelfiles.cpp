// The assertions guard programming errors and must stop the process in every build type.
#undef NDEBUG

#include "modelfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "debugtool.h"
#include "vlerror.h"
#include "vlfiletool.h"

namespace {

constexpr int kLineSize = 1024;
constexpr const char* kSelectionSection = "[SelectionItem]";

constexpr int kHeaderWords = 4;
constexpr size_t kHeaderWordMax = 63;
constexpr size_t kEntryNameMax = 1023;
constexpr size_t kTableNameMax = 255;

// A new rc file's mode; an existing one keeps its own.
constexpr mode_t kRcFileMode = 0644;
// The rc writer's temporary beside the rc file: a name only this writer makes.
constexpr const char* kNewRcSuffix = ".vlprintconf-XXXXXX";

using Clock = std::chrono::steady_clock;
constexpr auto kLockNotice = std::chrono::seconds(1);
constexpr long kLockBoundSeconds = 30;
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr const char* kLockBoundVariable = "VLPRINTCONF_LOCK_SECONDS";

// ---- function list ----

void EnableItem(RcParam& row, std::string_view token) {
    if (const int i = FindRowItem(row, token); i >= 0) {
        row.anItemEnable[i] = 1;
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

bool IsSpace(int c) {
    return c != EOF && std::isspace(static_cast<unsigned char>(c));
}

// A bound as the C library's strtol reads it: blanks, then a decimal number; 0 when none.
long LeadingDecimal(std::string_view text) {
    while (!text.empty() && IsSpace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    long value = 0;
    return vlio::ScanDecimal(text, value) > 0 ? value : 0;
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
    const long first = LeadingDecimal(value.substr(2, tilde - 2));
    const long second = LeadingDecimal(value.substr(tilde + 1, quote - tilde - 1));
    row.nMin = ClampToInt16(std::min(first, second));
    row.nMax = ClampToInt16(std::max(first, second));
}

// ---- paper tables ----

// Reads whitespace-separated words and decimal numbers from a stream, the way the
// formatted-input conversions "%Ns" and "%d" do, without their overflow hazards.
class StreamScanner {
  public:
    explicit StreamScanner(FILE* fp) : fp_(fp) {}

    bool Word(std::string& out, size_t max) {
        SkipSpace();
        out.clear();
        int c;
        while (out.size() < max && (c = std::getc(fp_)) != EOF) {
            if (IsSpace(c)) {
                std::ungetc(c, fp_);
                break;
            }
            out.push_back(static_cast<char>(c));
        }
        return !out.empty();
    }

    // A number that does not fit `long` saturates, which every caller rejects anyway.
    bool Number(long& out) {
        SkipSpace();
        std::string text;
        int c;
        while ((c = std::getc(fp_)) != EOF &&
               (std::isdigit(c) || (text.empty() && (c == '+' || c == '-')))) {
            text.push_back(static_cast<char>(c));
        }
        if (c != EOF)
            std::ungetc(c, fp_);
        return vlio::ParseDecimal(text, out);
    }

    void SkipSpace() {
        int c;
        while ((c = std::getc(fp_)) != EOF && IsSpace(c)) {
        }
        if (c != EOF)
            std::ungetc(c, fp_);
    }

    bool AtEnd() { return std::feof(fp_) != 0; }

  private:
    FILE* fp_;
};

// The same conversions over one line of a paper table.
class LineScanner {
  public:
    explicit LineScanner(std::string_view line) : s_(line) {}

    bool Word(size_t max) {
        SkipSpace();
        size_t n = 0;
        while (n < max && pos_ < s_.size() && !IsSpace(s_[pos_])) {
            ++pos_;
            ++n;
        }
        return n > 0;
    }

    bool Number(long& out) {
        SkipSpace();
        const size_t used = vlio::ScanDecimal(s_.substr(pos_), out);
        pos_ += used;
        return used > 0;
    }

  private:
    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }
    std::string_view s_;
    size_t pos_ = 0;
};

// ---- rc file ----

std::string PrinterName(const RcInfo* info) {
    return std::string(info->szPrinterName,
                       strnlen(info->szPrinterName, sizeof info->szPrinterName));
}

RcSettings SettingsOf(const RcInfo* info) {
    RcSettings settings;
    for (int row = 0; row < info->nParamCount; ++row) {
        const RcParam& param = info->pParams[row];
        if (IsSelectionRow(row)) {
            // A refused item ends the run before anything is written.
            assert(param.nIndex >= 0 && param.nIndex < param.nItemCount);
            settings.emplace_back(param.pszKey, param.ppszCmdItem[param.nIndex]);
        } else {
            settings.emplace_back(param.pszKey, std::to_string(param.nValue));
        }
    }
    return settings;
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

// Whoever may write the rc file may take the lock, nobody else: anyone who could open the
// lock file could hold it and stop every rewrite. Read access alone is enough for flock, so
// the lock file grants none beyond the rc file's writers.
mode_t LockFileMode(const struct stat& rc) {
    return (rc.st_mode & S_IWGRP) != 0 ? 0660 : 0600;
}

// The lock file takes the rc file's owner, group and writers' mode; where the process may not
// give it those (not the owner, not root), the group alone or nothing changes.
void MatchLockFile(int fd, const struct stat& rc) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return;
    }
    if ((st.st_uid != rc.st_uid || st.st_gid != rc.st_gid) &&
        fchown(fd, rc.st_uid, rc.st_gid) != 0 && st.st_gid != rc.st_gid) {
        (void)!fchown(fd, static_cast<uid_t>(-1), rc.st_gid);
    }
    if ((st.st_mode & 07777) != LockFileMode(rc)) {
        fchmod(fd, LockFileMode(rc));  // whatever the umask; the owner alone may
    }
}

long LockBoundSeconds() {
    long seconds = kLockBoundSeconds;
    const char* text = std::getenv(kLockBoundVariable);
    if (text != nullptr && *text != '\0' && (!vlio::ParseDecimal(text, seconds) || seconds < 0)) {
        seconds = kLockBoundSeconds;
    }
    return seconds;
}

// Takes the lock, polling: a run that waits says so once, and gives up after the bound.
int WaitForLock(const char* rcPath, const std::string& lockPath, int fd) {
    const auto start = Clock::now();
    const auto bound = std::chrono::seconds(LockBoundSeconds());
    bool told = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return RewriteFailed(rcPath, "cannot lock " + lockPath + ": " + std::strerror(errno));
        }
        const auto waited = Clock::now() - start;
        if (waited >= bound) {
            return RewriteFailed(rcPath, lockPath + " is still held by another run after " +
                                             std::to_string(bound.count()) + " s");
        }
        if (!told && waited >= kLockNotice) {
            std::fprintf(stderr, "INFO: Waiting for another run that holds %s\n", lockPath.c_str());
            told = true;
        }
        std::this_thread::sleep_for(kLockPoll);
    }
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

std::string ModelDir(std::string_view model) {
    std::string dir = GetVellmarRoot();
    dir.append("/").append(model).append("/bin/inf");
    return dir;
}

std::string ModelFilePath(std::string_view model, std::string_view file) {
    std::string path = ModelDir(model);
    path.append("/").append(file);
    return path;
}

std::string FuncFilePath(std::string_view model) {
    std::string file = "vl";
    file.append(model).append("func");
    return ModelFilePath(model, file);
}

std::string RcFilePath(std::string_view model) {
    std::string file = "vl";
    file.append(model).append("rc");
    return ModelFilePath(model, file);
}

int LoadFuncFile(const char* path, RcInfo* info) {
    vlio::File fp(std::fopen(path, "r"));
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

bool NamesPaper(std::string_view text, std::string_view paper) {
    return text.size() > paper.size() && text.substr(0, paper.size()) == paper &&
           text[paper.size()] == ':';
}

std::string_view PaperNamed(std::string_view text) {
    const size_t colon = text.find(':');
    return colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
}

bool PaperInfoReader::Open(const char* path) {
    fp_.reset(std::fopen(path, "r"));
    return fp_ != nullptr;
}

bool PaperInfoReader::ReadHeader() {
    StreamScanner in(fp_.get());
    std::string word;
    for (int i = 0; i < kHeaderWords; ++i) {
        if (!in.Word(word, kHeaderWordMax)) {
            return false;
        }
    }
    return true;
}

PaperInfoReader::Step PaperInfoReader::Next(Entry& entry) {
    StreamScanner in(fp_.get());
    in.SkipSpace();
    if (in.AtEnd()) {
        return Step::kEnd;
    }
    entry.width = 0;
    entry.height = 0;
    if (!in.Word(entry.word, kEntryNameMax) || !in.Number(entry.width) ||
        !in.Number(entry.height)) {
        return Step::kMalformed;
    }
    return Step::kEntry;
}

PaperLine ReadPaperLine(const char* path, std::string_view paper, std::span<long> numbers) {
    vlio::File fp(std::fopen(path, "r"));
    if (!fp) {
        return PaperLine::kCannotOpen;
    }
    char buf[kLineSize];
    while (std::fgets(buf, sizeof buf, fp.get()) != nullptr) {
        std::string_view piece(buf);
        if (!piece.empty() && piece.back() == '\n')
            piece.remove_suffix(1);
        if (!NamesPaper(piece, paper)) {
            continue;
        }
        LineScanner in(piece);
        if (!in.Word(kTableNameMax)) {
            return PaperLine::kMalformed;
        }
        for (long& n : numbers) {
            if (!in.Number(n)) {
                return PaperLine::kMalformed;
            }
        }
        return PaperLine::kFound;
    }
    return PaperLine::kMissing;
}

std::string RcFileText(std::string_view printer, const RcSettings& settings) {
    std::string text = "[";
    text.append(printer).append("]\n");
    for (const auto& [key, value] : settings) {
        text.append(key).append("=").append(value).append("\n");
    }
    return text;
}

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
    struct stat rc {};
    if (stat(real.c_str(), &rc) != 0) {
        return RewriteFailed(rcPath, errno);
    }
    const std::string lockPath = real + ".lock";
    // Opened for writing only: who cannot write the rc file cannot open its lock either.
    lock.Reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    LockFileMode(rc)));
    if (!lock.valid() && errno == EEXIST) {
        lock.Reset(open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!lock.valid()) {
        return RewriteFailed(rcPath,
                             "cannot open the lock file " + lockPath + ": " + std::strerror(errno));
    }
    MatchLockFile(lock.get(), rc);
    return WaitForLock(rcPath, lockPath, lock.get());
}

int WriteRcFile(const char* path, const RcInfo* info) {
    const std::string content = RcFileText(PrinterName(info), SettingsOf(info));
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
    std::string newPath = real + kNewRcSuffix;
    const int newFd = vlio::CreateUnique(newPath.data());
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
