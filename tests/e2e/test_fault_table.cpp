// Faults made on purpose, one row each: a full or missing temporary directory, planted links,
// a closed output, signals at random moments, concurrent settings changes, hostile extract
// directories and jobs. Every row checks what was printed, the exit status, the message and
// that no file of the job is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "filterjob.h"
#include "jobbuild.h"
#include "jobdecode.h"
#include "process.h"

namespace vltest {
namespace {

constexpr const char* kReady = "INFO: The printer is ready to print.\n";
constexpr const char* kDebugLog = "vl_lprng_debuglog.txt";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Mounting needs root and a private mount namespace; without them the rows cannot be made.
bool CanMountPrivateTmp() {
    static const bool can =
        vltest::Run("/usr/bin/unshare",
                    {"-m", "sh", "-c", "mount -t tmpfs -o size=4k vlprobe /tmp"})
            .status == 0;
    return can;
}

// ---------------------------------------------------------------------------------------
// The filter, with a fresh tmpfs over /tmp in a private mount namespace

// Runs in the sandbox directory, which stays reachable as the working directory once the
// tmpfs hides it; every path the filter gets is relative to it. The filter itself is opened
// before the mount and started through its descriptor, so a build tree under /tmp works too.
// The inner shell plants what the row needs under the filter's own pid and then becomes the
// filter.
constexpr const char* kFilterScript = R"sh(
cd "$VLBOX" || exit 90
exec 9< "$VLFILTER" || exit 92
mount -t tmpfs -o "$VLTMPFS" vltmp /tmp || exit 91
eval "$VLPREPARE"
run() {
    sh -c 'echo $$ > pid; eval "$VLPLANT"; ls -A /tmp > tmp-before
           exec "$0" -pi paperinfo -rc vlVLC3500rc' /proc/self/fd/9
    echo $? > status
}
if [ -n "$VLCLOSE" ]; then run | head -c 100 > /dev/null; else run; fi
ls -A /tmp > tmp-left
[ -e /tmp/victim ] && cat /tmp/victim > victim-after
exit "$(cat status)"
)sh";

struct FilterFault {
    const char* name;
    const char* tmpfs;    // mount options of the tmpfs over /tmp
    const char* prepare;  // shell, in the sandbox directory, before the run
    const char* plant;    // shell, with $$ the filter's pid
    const char* tmpdir;   // TMPDIR, relative to the sandbox directory
    const char* settings;
    std::vector<int> input;  // page seeds; seed 0 is a solid page
    bool closeOutput;        // the output pipe is closed after 100 bytes
    int status;
    std::string err;           // a regular expression; @PID@ is the filter's pid
    std::vector<int> printed;  // input pages in output order (when the output is read)
};

void PrintTo(const FilterFault& row, std::ostream* os) {
    *os << row.name;
}

constexpr int kSide = 100;  // a random page of this size is far larger than a 16 KiB tmpfs

// Seed 0 is a solid page.
Page InputPage(int seed) {
    return seed == 0 ? SolidPage(kSide, kSide, 200, 100, 50)
                     : RandomPage(kSide, kSide, static_cast<uint32_t>(seed));
}

class FilterFaultTable : public ::testing::TestWithParam<FilterFault> {};

TEST_P(FilterFaultTable, PrintsWhatItCanAndLeavesNothing) {
    if (!CanMountPrivateTmp())
        GTEST_SKIP() << "no private mount namespace (needs root and unshare -m)";
    const FilterFault& row = GetParam();
    FilterSandbox box(kSide, kSide);
    box.SetSettings(row.settings);
    std::string input;
    for (int seed : row.input)
        input += Ppm(InputPage(seed));

    RunOptions opt;
    opt.stdinData = input;
    opt.env = {{"VLBOX", box.dir()},       {"VLTMPFS", row.tmpfs},
               {"VLPREPARE", row.prepare}, {"VLPLANT", row.plant},
               {"VLFILTER", FilterBin()},  {"VLCLOSE", row.closeOutput ? "1" : ""},
               {"VELLMAR_ROOT", "root"},   {"TMPDIR", row.tmpdir}};
    for (const char* name : {"PASSWORD", "OWNER", "TITLE", "VLREDVAL", "OUTPUTTRAY"})
        opt.env[name] = std::nullopt;
    RunResult r = vltest::Run("/usr/bin/unshare", {"-m", "sh", "-c", kFilterScript}, opt);

    EXPECT_EQ(r.status, row.status) << r.err;
    const std::string pid = Trimmed(ReadFile(box.dir() + "/pid"));
    const std::string err = Replace(row.err, "@PID@", pid);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << r.err << "\nexpected: " << err;
    if (!row.closeOutput) {
        vljob::DecodedJob job;
        ASSERT_NO_THROW(job = vljob::DecodeJob(r.out)) << "the job always ends cleanly";
        ASSERT_EQ(job.pages.size(), row.printed.size());
        for (size_t i = 0; i < row.printed.size(); ++i) {
            EXPECT_EQ(job.pages[i].pixels, InputPage(row.printed[i]).rgb) << "page " << i + 1;
        }
    }
    // Nothing new in /tmp but the debug log a write error is noted in; nothing in TMPDIR.
    std::string left = ReadFile(box.dir() + "/tmp-left");
    if (left.find(kDebugLog) != std::string::npos &&
        ReadFile(box.dir() + "/tmp-before").find(kDebugLog) == std::string::npos) {
        left = Replace(left, std::string(kDebugLog) + "\n", "");
    }
    EXPECT_EQ(left, ReadFile(box.dir() + "/tmp-before"));
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
    if (FileExists(box.dir() + "/victim-after")) {
        EXPECT_EQ(ReadFile(box.dir() + "/victim-after"), "precious\n");
    }
}

const std::string kSpoolName = R"(/tmp/ec_tmppage_@PID@_(\d)\.[A-Za-z0-9]{6})";
const std::string kFromMemory = "; the copies are made from memory\n";
const char* const kUncollated = "Collate=OFF\nCopies=2\n";

const std::string kFullAtFirst = "ERROR: Cannot write page spool file " +
                                 Replace(kSpoolName, "(\\d)", "1") + ": No space left on device\n";
const std::string kFullAtSecond = "ERROR: Cannot write page spool file " +
                                  Replace(kSpoolName, "(\\d)", "2") + ": No space left on device\n";
const std::string kNoInode = "ERROR: Cannot create page spool file " +
                             Replace(kSpoolName, "(\\d)", "1") +
                             ": No space left on device\n"
                             "ERROR: Initializing the printer for new page failed.\n";
const std::string kTmpdirMissing =
    "WARNING: Cannot create a temporary raster file in no-such-dir: No such file or directory" +
    kFromMemory + kReady;
const std::string kTmpdirFile =
    "WARNING: Cannot create a temporary raster file in afile: Not a directory" + kFromMemory +
    kReady;
const std::string kTmpdirFull =
    "WARNING: Cannot write the temporary raster file: No space left on device" + kFromMemory +
    kReady;
const std::string kStdoutFailed = "ERROR: Writing the printer job to standard output failed\n";
// Links and files at every page file name the filter could have used: the classic names and
// the new ones' prefix, for this pid; a write through any of them would change the victim.
constexpr const char* kPlantLinks =
    "for n in 1 2 3 4 5 6; do ln -s /tmp/victim /tmp/ec_tmppage_$$_$n; "
    "ln -s /tmp/victim /tmp/ec_tmppage_$$_$n.XXXXXX; echo left > /tmp/ec_tmppage_$$_$n.old; "
    "done";
constexpr const char* kFillTmpdir =
    "mkdir full && mount -t tmpfs -o size=4k vlfull full && "
    "dd if=/dev/zero of=full/fill bs=4k count=8 2>/dev/null; :";

const FilterFault kFilterFaults[] = {
    {"TmpFullAtFirstPage", "size=16k", "", "", "tmp", "", {1, 2}, false, 1, kFullAtFirst, {}},
    {"TmpFullAtSecondPage", "size=16k", "", "", "tmp", "", {0, 1}, false, 1, kFullAtSecond, {0}},
    {"TmpWithoutAFreeInode",
     "size=16k,nr_inodes=1",
     "",
     "",
     "tmp",
     "",
     {0},
     false,
     1,
     kNoInode,
     {}},
    {"TmpdirMissing",
     "size=1m",
     "",
     "",
     "no-such-dir",
     kUncollated,
     {1, 2},
     false,
     0,
     kTmpdirMissing,
     {1, 1, 2, 2}},
    {"TmpdirIsAFile",
     "size=1m",
     "echo x > afile",
     "",
     "afile",
     kUncollated,
     {1, 2},
     false,
     0,
     kTmpdirFile,
     {1, 1, 2, 2}},
    {"TmpdirOnAFullTmpfs",
     "size=1m",
     kFillTmpdir,
     "",
     "full",
     kUncollated,
     {1, 2},
     false,
     0,
     kTmpdirFull,
     {1, 1, 2, 2}},
    {"LinksPlantedAtPageFileNames",
     "size=1m",
     "echo precious > /tmp/victim",
     kPlantLinks,
     "tmp",
     kUncollated,
     {1, 0, 2},
     false,
     0,
     kReady,
     {1, 1, 0, 0, 2, 2}},
    {"OutputClosedAfter100Bytes",
     "size=1m",
     "",
     "",
     "tmp",
     kUncollated,
     {1, 2, 3},
     true,
     1,
     kStdoutFailed,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, FilterFaultTable, ::testing::ValuesIn(kFilterFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A page file has no name once it is open: nobody can remove it under the filter (the page
// prints), and a SIGKILL, which no cleanup sees, leaves nothing in /tmp.
std::vector<std::string> OpenPageFiles(int pid) {
    std::vector<std::string> open;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string prefix = "/tmp/ec_tmppage_" + std::to_string(pid) + "_";
    for (const auto& fd : ListDir(fdDir)) {
        char target[512];
        const ssize_t n = readlink((fdDir + "/" + fd).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) {
            open.emplace_back(target, static_cast<size_t>(n));
        }
    }
    return open;
}

TEST(FilterPageFileFault, PageFileHasNoNameWhileItWaits) {
    signal(SIGPIPE, SIG_IGN);
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "SIGKILL while page 1 waits" : "job runs to its end");
        FilterSandbox box(kSide, kSide);
        Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
        ASSERT_TRUE(child.Write(Ppm(InputPage(1))));
        // The name goes right after the open, so a look between the two still sees it: wait
        // until the file has settled without its name (a name that stays fails below).
        const std::regex unnamed(Replace(kSpoolName, "@PID@", std::to_string(child.pid())) +
                                 " \\(deleted\\)");
        std::vector<std::string> open;
        for (int tries = 0; tries < 2000; ++tries) {
            open = OpenPageFiles(child.pid());
            if (open.size() == 1 && std::regex_match(open[0], unnamed))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(open.size(), 1u) << "page 1 waits in its page file";
        EXPECT_TRUE(std::regex_match(open[0], unnamed)) << open[0];
        EXPECT_EQ(LeftoverSpoolFiles(child.pid()), std::vector<std::string>{});
        if (kill) {
            child.Signal(SIGKILL);
        } else {
            child.Write(Ppm(InputPage(2)));
        }
        child.CloseStdin();
        RunResult r = child.Wait();
        if (kill) {
            EXPECT_EQ(r.termSignal, SIGKILL);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, kReady);
            vljob::DecodedJob job;
            ASSERT_NO_THROW(job = vljob::DecodeJob(r.out));
            ASSERT_EQ(job.pages.size(), 2u);
            EXPECT_EQ(job.pages[0].pixels, InputPage(1).rgb);
            EXPECT_EQ(job.pages[1].pixels, InputPage(2).rgb);
        }
        EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
        EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------------------
// Pages that must keep their side, and pages cut short

struct PageFault {
    const char* name;
    const char* settings;
    std::vector<int> input;  // page seeds; kWhiteSeed is a white page
    size_t cut;              // bytes cut from the end of the input
    int status;
    std::string err;
    // The input pages in output order; a negative seed is that page turned as a long-edge
    // back side. The cut page prints with its missing bytes white.
    std::vector<int> printed;
};

void PrintTo(const PageFault& row, std::ostream* os) {
    *os << row.name;
}

constexpr int kPageSide = 6;
constexpr int kWhiteSeed = 99;

Page FaultPage(int seed) {
    return seed == kWhiteSeed ? SolidPage(kPageSide, kPageSide, 255, 255, 255)
                              : RandomPage(kPageSide, kPageSide, static_cast<uint32_t>(seed));
}

Page Turned(const Page& page) {
    Page out = page;
    const size_t n = page.rgb.size() / 3;
    for (size_t i = 0; i < n; ++i)
        std::copy_n(&page.rgb[3 * (n - 1 - i)], 3, &out.rgb[3 * i]);
    return out;
}

class FilterPageFaultTable : public ::testing::TestWithParam<PageFault> {};

TEST_P(FilterPageFaultTable, EveryPageOnItsSideNothingBlack) {
    const PageFault& row = GetParam();
    FilterSandbox box(kPageSide, kPageSide);
    box.SetSettings(row.settings);
    std::string input;
    for (int seed : row.input)
        input += Ppm(FaultPage(seed));
    input.resize(input.size() - row.cut);
    RunResult r = box.Run(input);

    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    vljob::DecodedJob job;
    ASSERT_NO_THROW(job = vljob::DecodeJob(r.out)) << "the job always ends cleanly";
    ASSERT_EQ(job.pages.size(), row.printed.size());
    for (size_t i = 0; i < row.printed.size(); ++i) {
        const int seed = row.printed[i];
        Page expected = FaultPage(std::abs(seed));
        if (row.cut > 0 && i + 1 == row.printed.size())
            std::fill(expected.rgb.end() - static_cast<long>(row.cut), expected.rgb.end(), 0xFF);
        if (seed < 0)
            expected = Turned(expected);
        EXPECT_EQ(job.pages[i].pixels, expected.rgb) << "output page " << i + 1;
    }
    EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
}

constexpr const char* kLongEdgeSkip = "VLDuplex=DuplexNoTumble\nVLSkipBlank=ON\n";
constexpr int W = kWhiteSeed;

const PageFault kPageFaults[] = {
    // A blank back behind a printed front prints: page 3 stays a front.
    {"LongEdgeBlankBackStays", kLongEdgeSkip, {1, W, 2, 3}, 0, 0, kReady, {1, -W, 2, -3}},
    // A blank front before a printed back is printed white, as a front.
    {"LongEdgeBlankFrontStays", kLongEdgeSkip, {1, 2, W, 3}, 0, 0, kReady, {1, -2, W, -3}},
    // A whole blank sheet goes; the next sheet starts on a front.
    {"LongEdgeBlankSheetGoes", kLongEdgeSkip, {1, 2, W, W, 3, 4}, 0, 0, kReady, {1, -2, 3, -4}},
    {"LongEdgeBlankFrontAtTheEndGoes", kLongEdgeSkip, {1, 2, W}, 0, 0, kReady, {1, -2}},
    {"ShortEdgeBlankSheetGoes",
     "VLDuplex=DuplexTumble\nVLSkipBlank=ON\n",
     {W, W, 1, W, W, 2},
     0,
     0,
     kReady,
     {1, W, W, 2}},
    // Collated duplex copies come padded to whole sheets: the pad keeps the next copy on a front.
    {"PaddingPageOfDuplexCopiesStays",
     kLongEdgeSkip,
     {1, 2, 3, W, 1, 2, 3, W},
     0,
     0,
     kReady,
     {1, -2, 3, -W, 1, -2, 3, -W}},
    // Uncollated copies made by the filter: every copy is a page of its own, sheet by sheet.
    {"UncollatedCopiesDropOnlyBlankSheets",
     "VLDuplex=DuplexNoTumble\nVLSkipBlank=ON\nCollate=OFF\nCopies=3\n",
     {1, W},
     0,
     0,
     kReady,
     {1, -1, 1, -W}},
    {"SimplexBlankPageGoes", "VLSkipBlank=ON\n", {1, W, 2}, 0, 0, kReady, {1, 2}},
    // A page whose input ends early is completed white, said so, and the job fails.
    {"PageCutShortEndsWhite",
     "",
     {1, 2},
     kPageSide * 3 * 2 + 5,
     1,
     "ERROR: Page 2 ends early: the missing lines are printed white\n",
     {1, 2}},
    {"PageCutShortOnABackSide",
     "VLDuplex=DuplexNoTumble\n",
     {1, 2},
     7,
     1,
     "ERROR: Page 2 ends early: the missing lines are printed white\n",
     {1, -2}},
};

INSTANTIATE_TEST_SUITE_P(Rows, FilterPageFaultTable, ::testing::ValuesIn(kPageFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// An output that stops: a printer that stalls, an output that is closed

// The filter with the job's pages on stdin (from a file, or without one a pipe this test writes)
// and stdout a pipe this test holds.
struct OutputRun {
    pid_t pid = -1;
    int in = -1;   // write end of the filter's stdin, when no input file is given
    int out = -1;  // read end of the filter's stdout
    std::string errPath;

    OutputRun(const FilterSandbox& box, const std::vector<std::string>& args,
              const std::string& inputPath) {
        errPath = box.dir() + "/stderr";
        int fds[2];
        int ins[2] = {-1, -1};
        if (pipe(fds) != 0 || (inputPath.empty() && pipe(ins) != 0))
            return;
        const RunOptions opt = box.Options();
        std::vector<std::string> argv = {FilterBin()};
        for (const auto& a : box.Args(args))
            argv.push_back(a);
        pid = fork();
        if (pid == 0) {
            for (const auto& [name, value] : opt.env) {
                if (value)
                    setenv(name.c_str(), value->c_str(), 1);
                else
                    unsetenv(name.c_str());
            }
            const int input = inputPath.empty() ? ins[0] : open(inputPath.c_str(), O_RDONLY);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (input < 0 || err < 0 || dup2(input, 0) < 0 || dup2(fds[1], 1) < 0 ||
                dup2(err, 2) < 0)
                _exit(99);
            close(fds[0]);
            if (ins[1] >= 0)
                close(ins[1]);
            std::vector<char*> raw;
            for (auto& a : argv)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(98);
        }
        close(fds[1]);
        out = fds[0];
        if (ins[0] >= 0) {
            close(ins[0]);
            in = ins[1];
        }
    }
    ~OutputRun() {
        if (out >= 0)
            close(out);
        if (in >= 0)
            close(in);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    OutputRun(const OutputRun&) = delete;
    OutputRun& operator=(const OutputRun&) = delete;

    // The exit status within the time given, or nullopt (the process is then killed).
    std::optional<int> WaitExit(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -pid;  // reaped; the pid still names its page files
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    int Pid() const { return pid < 0 ? -pid : pid; }
};

// Big enough that the stream fills the pipe and the filter's own output buffer many times.
std::string BigJob(int pages, int side) {
    std::string input;
    for (int seed = 1; seed <= pages; ++seed)
        input += Ppm(RandomPage(side, side, static_cast<uint32_t>(seed)));
    return input;
}

class FilterOutputFault : public ::testing::TestWithParam<int> {};

// A cancel while the printer does not read: the filter gives the output a short grace, then
// ends (a cancelled job's status, 0) and leaves nothing, whatever the compression threads.
TEST_P(FilterOutputFault, CancelWithAStalledOutputEnds) {
    constexpr int kSideBig = 400;
    FilterSandbox box(kSideBig, kSideBig);
    const std::string input = box.dir() + "/input.ppm";
    WriteFile(input, BigJob(6, kSideBig));
    OutputRun run(box, {"-j", std::to_string(GetParam())}, input);
    ASSERT_GT(run.pid, 0);
    // Stalled: the pipe is full (its 64 KiB less what a short first write left unused) and
    // stays full while the filter waits to write.
    constexpr int kFull = 60000;
    int queued = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        ASSERT_EQ(ioctl(run.out, FIONREAD, &queued), 0);
        if (queued >= kFull)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(queued, kFull) << "the output never filled";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(run.WaitExit(std::chrono::seconds(1)).has_value())
        << "a slow printer is no reason to stop";
    const auto start = std::chrono::steady_clock::now();
    ::kill(run.Pid(), SIGTERM);
    const std::optional<int> status = run.WaitExit(std::chrono::seconds(10));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(status.has_value()) << "still blocked 10 s after SIGTERM";
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(*status, 0) << ReadFile(run.errPath);
    EXPECT_EQ(LeftoverSpoolFiles(run.Pid()), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
    RecordProperty("seconds_after_sigterm", std::to_string(seconds));
}

// An output closed early stops the job at once: the workers and the pages still to come are
// dropped, not compressed for nobody.
TEST_P(FilterOutputFault, ClosedOutputEndsTheJobAtOnce) {
    constexpr int kSideBig = 600;
    FilterSandbox box(kSideBig, kSideBig);
    const std::string input = BigJob(24, kSideBig);
    signal(SIGPIPE, SIG_IGN);
    OutputRun run(box, {"-j", std::to_string(GetParam())}, "");
    ASSERT_GT(run.pid, 0);
    // The pages go in as the filter takes them; a filter that stops takes no more.
    std::atomic<size_t> taken{0};
    std::thread feeder([&] {
        while (taken < input.size()) {
            const ssize_t n = write(run.in, input.data() + taken, input.size() - taken);
            if (n <= 0)
                break;
            taken += static_cast<size_t>(n);
        }
        close(run.in);
        run.in = -1;
    });
    std::string got(100000, '\0');
    size_t have = 0;
    while (have < got.size()) {
        const ssize_t n = read(run.out, got.data() + have, got.size() - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    const auto start = std::chrono::steady_clock::now();
    close(run.out);
    run.out = -1;
    const std::optional<int> status = run.WaitExit(std::chrono::seconds(30));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status)
        ::kill(run.Pid(), SIGKILL);  // the feeder may wait on it
    feeder.join();
    ASSERT_EQ(have, got.size()) << "the output ended before 100000 bytes";
    ASSERT_TRUE(status.has_value());
    EXPECT_LT(taken.load(), input.size() / 2) << "the pages after the failure were still read";
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(ReadFile(run.errPath), kStdoutFailed);
    EXPECT_EQ(LeftoverSpoolFiles(run.Pid()), std::vector<std::string>{});
    EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
    RecordProperty("seconds_after_close", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(Threads, FilterOutputFault, ::testing::Values(1, 4),
                         [](const auto& info) { return "J" + std::to_string(info.param); });

// ---------------------------------------------------------------------------------------
// Signals at random moments

struct SignalRow {
    const char* name;
    int sig;
};

class FilterSignalTable : public ::testing::TestWithParam<SignalRow> {};

// Whenever the signal comes, the run ends as the job's sender expects (a finished or
// cancelled job with status 0, or the signal's own end) and leaves no file anywhere.
TEST_P(FilterSignalTable, FiftyRunsLeaveNothing) {
    const int sig = GetParam().sig;
    signal(SIGPIPE, SIG_IGN);  // the input goes to a filter that may be gone already
    FilterSandbox box(60, 60);
    box.SetSettings(kUncollated);  // the temporary raster file is in play too
    std::string input;
    for (int seed = 1; seed <= 3; ++seed)
        input += Ppm(RandomPage(60, 60, static_cast<uint32_t>(seed)));
    // The moments spread over a whole run, as long as a run takes on this build.
    const auto start = std::chrono::steady_clock::now();
    RunResult whole = box.Run(input);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto runUs = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    std::mt19937 random(static_cast<unsigned>(sig) * 7919u);
    std::uniform_int_distribution<long> delayUs(0, static_cast<long>(runUs));
    int ended[3] = {0, 0, 0};  // completed, cancelled, ended by the signal

    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Child child(FilterBin(), {"-pi", box.paperInfoPath(), "-rc", box.rcPath()}, box.Options());
        const long delay = delayUs(random);
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            child.Signal(sig);
        });
        child.Write(input);
        child.CloseStdin();
        sender.join();
        RunResult r = child.Wait();
        if (r.termSignal != 0) {
            EXPECT_EQ(r.termSignal, sig);
            ++ended[2];
        } else if (r.err.ends_with(kReady)) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NO_THROW(vljob::DecodeJob(r.out));
            ++ended[0];
        } else {
            // Cancelled: the zero bytes that end the printer's page, then the job's end.
            EXPECT_EQ(sig, SIGTERM);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(std::string(5768, '\0')), std::string::npos);
            ++ended[1];
        }
        EXPECT_EQ(LeftoverSpoolFiles(r.pid), std::vector<std::string>{});
        EXPECT_EQ(ListDir(box.tmpDir()), std::vector<std::string>{});
    }
    RecordProperty("completed", ended[0]);
    RecordProperty("cancelled", ended[1]);
    RecordProperty("signalled", ended[2]);
}

INSTANTIATE_TEST_SUITE_P(Rows, FilterSignalTable,
                         ::testing::Values(SignalRow{"Term", SIGTERM}, SignalRow{"Int", SIGINT},
                                           SignalRow{"Hup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The settings tool

// A model root with the bundled function list and rc file, the tool run by the model's name.
class ToolModel {
  public:
    ToolModel() {
        MakeDirs(InfDir());
        const std::string bundled = SourceDir() + "/models/VLC3500/";
        WriteFile(InfDir() + "/vlVLC3500func", ReadFile(bundled + "vlVLC3500func"));
        WriteFile(RcPath(), ReadFile(bundled + "vlVLC3500rc"));
    }
    std::string InfDir() const { return dir_ / "root/VLC3500/bin/inf"; }
    std::string RcPath() const { return InfDir() + "/vlVLC3500rc"; }
    const std::string& dir() const { return dir_.path(); }

    RunResult Run(const std::vector<std::string>& args) const {
        RunOptions opt;
        opt.argv0 = "vlprintconf_VLC3500";
        opt.env["VELLMAR_ROOT"] = dir_ / "root";
        return vltest::Run(ToolBin(), args, opt);
    }

  private:
    TempDir dir_;
};

bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Fifty pairs of runs at the same time, each changing a different setting: every change
// survives, and a reader never sees anything but a complete rc file.
TEST(ToolFaultTable, ConcurrentPairsLoseNoChange) {
    ToolModel model;
    const size_t lines = 23;  // the section line and 22 settings
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> incomplete{0};
    std::thread reader([&] {
        while (!done) {
            const std::string text = ReadFile(model.RcPath());
            if (!text.starts_with("[VLC3500]\n") ||
                static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) != lines) {
                ++incomplete;
            }
            ++reads;
        }
    });
    for (int pair = 0; pair < 50; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        const std::string media = pair % 2 == 0 ? "Thin" : "Thick";
        const std::string copies = std::to_string(pair + 2);
        RunResult a;
        std::thread first([&] { a = model.Run({"-md", media}); });
        RunResult b = model.Run({"-copies", copies});
        first.join();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        const std::string text = ReadFile(model.RcPath());
        EXPECT_TRUE(HasLine(text, "MediaType=" + media)) << text;
        EXPECT_TRUE(HasLine(text, "Copies=" + copies)) << text;
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(incomplete.load(), 0);
    EXPECT_EQ(ListDir(model.InfDir()),
              (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc", "vlVLC3500rc.lock"}));
}

struct RewriteRow {
    const char* name;
    bool symlinked;  // the rc file lives in another directory, the model's is a link to it
    mode_t mode;
    mode_t kept;  // the mode after the rewrite
};

class ToolRewriteTable : public ::testing::TestWithParam<RewriteRow> {};

// The rewrite keeps what the administrator set up: the owner, group and mode of the rc file,
// and a link to it (the file is replaced at the link's target, beside its lock file).
TEST_P(ToolRewriteTable, KeepsOwnerModeAndLink) {
    ToolModel model;
    const std::string etc = model.dir() + "/etc";
    MakeDirs(etc);
    std::string target = model.RcPath();
    if (GetParam().symlinked) {
        target = etc + "/vlVLC3500rc";
        ASSERT_EQ(rename(model.RcPath().c_str(), target.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), model.RcPath().c_str()), 0);
    }
    ASSERT_EQ(chown(target.c_str(), 1234, 4321), 0);
    ASSERT_EQ(chmod(target.c_str(), GetParam().mode), 0);

    RunResult r = model.Run({"-md", "Thin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, GetParam().kept);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_TRUE(HasLine(ReadFile(target), "MediaType=Thin"));
    if (GetParam().symlinked) {
        struct stat link {};
        ASSERT_EQ(lstat(model.RcPath().c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode));
        EXPECT_EQ(ListDir(etc), (std::vector<std::string>{"vlVLC3500rc", "vlVLC3500rc.lock"}));
        EXPECT_EQ(ListDir(model.InfDir()),
                  (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc"}));
    } else {
        EXPECT_EQ(ListDir(model.InfDir()),
                  (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc", "vlVLC3500rc.lock"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolRewriteTable,
                         ::testing::Values(RewriteRow{"Mode0640", false, 0640, 0640},
                                           RewriteRow{"SymlinkedMode0640", true, 0640, 0640},
                                           // Write access for everyone is the one bit dropped.
                                           RewriteRow{"WorldWritable", false, 0666, 0664}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// vljobinfo

class JobInfoFaultTable : public ::testing::Test {
  protected:
    TempDir tmp_;
};

// A link planted at a page's name is replaced, never written through; an existing page file
// is replaced, not written into (its other names keep their content).
TEST_F(JobInfoFaultTable, ExtractReplacesPlantedLinksAndFiles) {
    const std::string dir = tmp_ / "pages";
    MakeDirs(dir);
    WriteFile(tmp_ / "victim", "precious");
    WriteFile(tmp_ / "other", "keep");
    ASSERT_EQ(symlink((tmp_ / "victim").c_str(), (dir + "/page-001.png").c_str()), 0);
    ASSERT_EQ(link((tmp_ / "other").c_str(), (dir + "/page-002.png").c_str()), 0);
    const BuiltJob job = BuildJob({PatternPage(20, 10, true, 1), PatternPage(15, 5, false, 2)});
    WriteFile(tmp_ / "job", job.Bytes());

    RunResult r = vltest::Run(JobInfoBin(), {"--extract", dir, tmp_ / "job"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(tmp_ / "victim"), "precious");
    EXPECT_EQ(ReadFile(tmp_ / "other"), "keep");
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"page-001.png", "page-002.png"}));
    for (const char* name : {"page-001.png", "page-002.png"}) {
        struct stat st {};
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_nlink, 1u) << name;
        EXPECT_EQ(ReadFile(dir + "/" + name).substr(1, 3), "PNG") << name;
    }
}

// A job of a few hundred bytes that describes gigabytes of pixels in pages larger than any
// paper stops at its first page, quickly, with a message, and leaves no partial page behind.
TEST_F(JobInfoFaultTable, SmallJobDecodingToAHugeSizeStops) {
    constexpr uint32_t kWidth = 65535;
    constexpr uint32_t kHeight = 8192;  // 512 MiB of gray pixels a page
    JobPage page{kWidth, kHeight, false, {}};
    const std::vector<uint8_t> line(kWidth, 0xFF);
    std::string stream = "RaS2";
    for (int p = 0; p < 4; ++p) {
        stream += PageHeaderBytes(page);
        for (uint32_t y = 0; y < kHeight; y += 256)
            stream += PackBitsRecord(line, 1, 256);
    }
    const std::string bytes = PjlHeader({}, false) + GzipMember(stream) + PjlTrailer({});
    ASSERT_LT(bytes.size(), 4096u);
    WriteFile(tmp_ / "job", bytes);
    const std::string dir = tmp_ / "pages";

    for (bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "extract" : "list");
        const auto start = std::chrono::steady_clock::now();
        RunResult r = extract ? vltest::Run(JobInfoBin(), {"--extract", dir, tmp_ / "job"})
                              : vltest::Run(JobInfoBin(), {tmp_ / "job"});
        const auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "ERROR: page 1: the width of 65535 pixels is out of range (1 to 20400) (stream "
                  "offset 4)\n");
        EXPECT_NE(r.out.find("Pages read before the damage: 0\n"), std::string::npos) << r.out;
        if (extract) {
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
        }
        RecordProperty(extract ? "extract_seconds" : "list_seconds",
                       std::to_string(seconds.count()));
    }
}

}  // namespace
}  // namespace vltest
