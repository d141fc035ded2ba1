// vljobinfo: shows what a printer job holds, checks it, and can extract its pages as PNG files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checkedio.h"
#include "jobdecode.h"

namespace {

// Exit statuses: 0 for a well-formed job, 1 for a damaged or unreadable job or a failed write, 2
// for a bad command line.
constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "usage: vljobinfo JOB\n"
    "       vljobinfo --extract DIR JOB\n"
    "       vljobinfo --help | --version\n"
    "Lists the PJL settings and pages of the printer job JOB and checks it:\n"
    "exit status 0 when it is well-formed, 1 when it is damaged or cannot be\n"
    "read. The job is read front to back, holding one line of pixels, so a job\n"
    "of any length can be checked; a page larger than A3 or ledger at 1200 dpi\n"
    "counts as damaged.\n"
    "Options, before JOB:\n"
    "  --extract DIR   also write each page to DIR/page-NNN.png, creating DIR\n"
    "                  and its parents. Pages are written as the job holds\n"
    "                  them, as they go to the printer: the back sides of\n"
    "                  long-edge duplex jobs are turned by 180 degrees, and\n"
    "                  the listing says so on their lines.\n"
    "  --show-secrets  show the PIN of a held job (HOLDKEY), otherwise ****.\n";

// --help prints the same text to stdout with status 0; here it goes to stderr with status 2.
int Usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Flushes stdout first, so that when both streams go to one place, the listing printed so far
// comes before the error.
int Fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return kExitDamaged;
}

// DIR and every missing parent, as mkdir -p makes them.
bool MakeDirs(const std::string& dir, std::string& error) {
    // The search starts at index 1 so that the root slash of an absolute path does not give an
    // empty first component. Each prefix is created in turn, then the whole path once find returns
    // npos. "out/a/b" makes "out", "out/a", then "out/a/b". A trailing or doubled slash only
    // repeats a prefix that already exists.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0) {
            const int err = errno;
            struct stat st {};
            // EEXIST alone is not success: the existing path must be a directory. When stat fails
            // after EEXIST, the message still says a file of that name exists.
            if (err != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                error = "cannot create the directory " + part + ": " +
                        (err == EEXIST ? std::string("a file of that name exists")
                                       : std::strerror(err));
                return false;
            }
        }
        if (slash == std::string::npos)
            return true;
    }
}

// Tells an absent value, shown as (none), from an empty one, shown as "".
std::string Quoted(const std::optional<std::string>& value) {
    if (!value)
        return "(none)";
    std::string out(1, '"');
    out += vljob::Printable(*value);
    out += '"';
    return out;
}

const char* TurnNote(vljob::PageTurn turn) {
    switch (turn) {
        case vljob::PageTurn::kUpright:
            return "";
        case vljob::PageTurn::kTurned:
            return "; back side, turned 180 degrees for long-edge duplex";
        case vljob::PageTurn::kNotTurned:
            return "; back side, short-edge duplex: not turned";
        case vljob::PageTurn::kTurnedIfLong:
            return "; back side, turned 180 degrees if the job is long-edge duplex (the PJL "
                   "header does not name the edge)";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// Builds the page's line without a newline. closePage adds the size share when the page is done.
std::string Describe(int number, const vljob::PageHeader& h, vljob::PageTurn turn) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "  page %d: %" PRIu32 " x %" PRIu32 " pixels, %s, %" PRIu32 " x %" PRIu32
                  " dpi, paper %" PRIu32 " x %" PRIu32 " pt",
                  number, h.width, h.height,
                  h.IsColor() ? "colour (sRGB, 24 bits)" : "gray (sGray, 8 bits)",
                  h.hwResolution[0], h.hwResolution[1], h.pageSize[0], h.pageSize[1]);
    return buf + std::string(TurnNote(turn));
}

// fileBytes: the job file's size, 0 when it is not known (a pipe).
std::string Share(const vljob::PageExtent& e, uint64_t fileBytes) {
    // n is the length of the first part. The percentage is written after it, in the space left.
    char buf[160];
    int n = std::snprintf(buf, sizeof buf,
                          "; %" PRIu64 " raster bytes, about %" PRIu64 " compressed bytes",
                          e.streamBytes, e.compressedBytes);
    // The percentage needs a known file size and a successful first write. Example: 250 compressed
    // bytes of a 1000-byte file gives " (25.0% of the file)".
    if (fileBytes > 0 && n > 0) {
        std::snprintf(
            buf + n, sizeof buf - static_cast<size_t>(n), " (%.1f%% of the file)",
            100.0 * static_cast<double>(e.compressedBytes) / static_cast<double>(fileBytes));
    }
    return buf;
}

// Prints the job file and its size, then the job and user names, then the settings.
void PrintHeader(const std::string& path, uint64_t fileBytes, const vljob::PjlHeader& pjl,
                 bool showSecrets) {
    if (fileBytes > 0) {
        std::printf("Job file: %s (%" PRIu64 " bytes)\n", vljob::Printable(path).c_str(),
                    fileBytes);
    } else {
        std::printf("Job file: %s\n", vljob::Printable(path).c_str());
    }
    std::printf("Job name: %s\n", Quoted(pjl.jobName).c_str());
    std::printf("User: %s\n", Quoted(pjl.userName).c_str());
    std::printf("PJL settings:\n");
    // Keys are padded to the longest key, so every "=" lines up.
    size_t width = 0;
    for (const auto& [key, value] : pjl.settings)
        width = std::max(width, key.size());
    for (const auto& [key, value] : pjl.settings) {
        // Secret values show as **** unless --show-secrets was given.
        const bool hide = !showSecrets && vljob::IsSecretSetting(key);
        std::printf("  %-*s = %s\n", static_cast<int>(width), key.c_str(),
                    hide ? "****" : vljob::Printable(value).c_str());
    }
}

// Chooses the summary line that finish prints.
enum class Outcome { kComplete, kDamaged, kWriteFailed };

struct Options {
    std::string path;
    std::string dir;  // --extract
    bool extract = false;
    bool showSecrets = false;
};

// Reads every page (writing it as PNG when asked) and lists each as it is done, so that
// nothing grows with the number of pages.
int Inspect(const Options& opt, int fd, uint64_t fileBytes) {
    // The reader sits in an optional so that a JobError from its constructor is caught here, with
    // no listing printed.
    vljob::FileSource file(fd, opt.path);
    std::optional<vljob::JobReader> reader;
    try {
        reader.emplace(file);
    } catch (const vljob::JobError& e) {
        return Fail(e.what());
    }
    PrintHeader(opt.path, fileBytes, reader->pjl(), opt.showSecrets);
    std::printf("Pages:\n");

    // Counts pages listed as complete. current holds the line of the page being read, empty
    // between pages.
    size_t pages = 0;
    std::string current;  // the page being read
    // Marks the page in progress as damaged, prints the count for the outcome, and returns 0 only
    // when error is empty.
    const auto finish = [&](Outcome outcome, const std::string& error) {
        if (outcome == Outcome::kDamaged && !current.empty())
            std::printf("%s: damaged\n", current.c_str());
        switch (outcome) {
            case Outcome::kComplete:
                std::printf("Pages: %zu\n", pages);
                break;
            case Outcome::kDamaged:
                std::printf("Pages read before the damage: %zu\n", pages);
                break;
            case Outcome::kWriteFailed:
                std::printf("Pages written before the failure: %zu\n", pages);
                break;
        }
        return error.empty() ? kExitOk : Fail(error);
    };
    // A page's line is printed only once NextPage has moved past it. lastExtent is read at that
    // point, and a page that fails while it is being read is printed as damaged instead.
    const auto closePage = [&] {
        if (current.empty())
            return;
        std::printf("%s%s\n", current.c_str(), Share(reader->lastExtent(), fileBytes).c_str());
        current.clear();
        ++pages;
    };
    try {
        for (;;) {
            // If NextPage throws, current still holds the previous page. finish then reports it as
            // damaged, since draining its lines failed.
            const bool more = reader->NextPage();
            closePage();
            if (!more)
                break;
            const vljob::PageHeader& h = reader->header();
            const int number = reader->pageNumber();
            current = Describe(number, h, vljob::TurnOfPage(reader->pjl(), number));
            std::unique_ptr<vljob::PngPageWriter> png;
            if (opt.extract) {
                char name[32];
                // Page 7 gives "/page-007.png". Pages from 1000 up use all their digits.
                std::snprintf(name, sizeof name, "/page-%03d.png", number);
                png = std::make_unique<vljob::PngPageWriter>(opt.dir + name, h);
            }
            vljob::LineRun run;
            // Each run stands for count identical rows, written as that many rows.
            while (reader->NextLines(run)) {
                if (png)
                    png->WriteRows(run.pixels, run.count);
            }
            if (png)
                png->Finish();
        }
    } catch (const vljob::JobError& e) {
        return finish(Outcome::kDamaged, e.what());
    } catch (const std::runtime_error& e) {
        return finish(Outcome::kWriteFailed, e.what());
    }
    // Reached only when every page was read, so the status is 0 and the totals of the compressed
    // data follow.
    finish(Outcome::kComplete, {});
    std::printf("Compressed data: one gzip member of %" PRIu64 " bytes, CRC-32 0x%08" PRIX32
                ", %" PRIu64 " bytes of PWG raster\n",
                reader->memberBytes(), reader->crc(), reader->streamBytes());
    if (opt.extract) {
        std::printf("Page images written to %s\n", vljob::Printable(opt.dir).c_str());
    }
    std::printf("The job is well-formed.\n");
    return kExitOk;
}

// false on a bad command line.
bool ParseArgs(const std::vector<std::string>& args, Options& opt) {
    size_t i = 0;
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        if (args[i] == "--show-secrets") {
            opt.showSecrets = true;
        } else if (args[i] == "--extract" && !opt.extract && i + 1 < args.size()) {
            opt.extract = true;
            opt.dir = args[++i];
            if (opt.dir.empty())
                return false;
        } else {
            return false;
        }
    }
    // Rejects a missing path and any extra words. args[i] is only read when i < args.size().
    if (i + 1 != args.size() || args[i].empty())
        return false;
    opt.path = args[i];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help and --version count only as the sole argument. Anywhere else, ParseArgs rejects them.
    if (args.size() == 1 && args[0] == "--help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("vljobinfo %s\n", VL_VERSION);
        return kExitOk;
    }
    Options opt;
    if (!ParseArgs(args, opt))
        return Usage();

    try {
        vlio::Fd fd(open(opt.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return Fail("cannot open " + opt.path + ": " + std::strerror(errno));
        struct stat st {};
        // The size is known only for a regular file. 0 makes PrintHeader and Share leave the size
        // and percentage out.
        const uint64_t fileBytes = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)
                                       ? static_cast<uint64_t>(st.st_size)
                                       : 0;
        std::string error;
        // The directories are created before the job is read, so a failure here comes before any
        // listing.
        if (opt.extract && !MakeDirs(opt.dir, error))
            return Fail(error);
        return Inspect(opt, fd.get(), fileBytes);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    }
}
