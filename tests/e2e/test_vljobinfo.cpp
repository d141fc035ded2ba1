// vljobinfo on whole job files: the listing, damaged jobs, usage errors, PNG extraction, held
// jobs, duplex back sides, and jobs of real size and length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "filterjob.h"
#include "jobbuild.h"
#include "process.h"
#include "vlsanitizer.h"

namespace vltest {
namespace {

// Built once and returned by reference, so every call gives the same two pages: a 40 x 30 colour
// page and a 25 x 10 gray page. Tests index it repeatedly to compare extracted pixels against it.
const std::vector<JobPage>& SamplePages() {
    static const std::vector<JobPage> pages = {PatternPage(40, 30, true, 1),
                                               PatternPage(25, 10, false, 2)};
    return pages;
}

class VlJobInfoTest : public testing::Test {
  protected:
    // Writes the bytes under the test's temporary directory and returns that path. Every call with
    // the default name overwrites the same job.bin.
    std::string Save(const std::string& bytes, const std::string& name = "job.bin") {
        WriteFile(tmp_ / name, bytes);
        return tmp_ / name;
    }
    RunResult Info(const std::vector<std::string>& args) { return vltest::Run(JobInfoBin(), args); }

    TempDir tmp_;
};

// Beyond the listed lines, the per-page "about N compressed bytes" figures must add up to the gzip
// member's exact size. So the tool has to share out the member among the pages with nothing lost
// to rounding.
TEST_F(VlJobInfoTest, DescribesAWellFormedJob) {
    const BuiltJob job = BuildJob(SamplePages(), {"ann", "Quarterly report"});
    const RunResult r = Info({Save(job.Bytes())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* want :
         {"Job name: \"Quarterly report\"\n", "User: \"ann\"\n", "PJL settings:\n",
          "  PAPER          = A4\n", "  JOBNAME        = Quarterly report\n", "Pages: 2\n",
          "  page 1: 40 x 30 pixels, colour (sRGB, 24 bits), 600 x 600 dpi",
          "  page 2: 25 x 10 pixels, gray (sGray, 8 bits)", "The job is well-formed.\n"}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << "missing: " << want << "\n" << r.out;
    }
    // The pages' shares add up to the whole member.
    const std::regex share(R"(about (\d+) compressed bytes)");
    uint64_t sum = 0;
    int pages = 0;
    // Each match takes one page's share from group 1. With two sample pages the loop must run
    // exactly twice, and the sum must equal job.member.size().
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), share);
         it != std::sregex_iterator(); ++it, ++pages) {
        sum += std::stoull((*it)[1]);
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(sum, job.member.size());
    EXPECT_NE(r.out.find("one gzip member of " + std::to_string(job.member.size()) + " bytes"),
              std::string::npos);
}

// Runs the job through the real filter first: OWNER and TITLE in its environment become the user
// and job name. The listing must then show them, and a page line must follow the bare "Pages:"
// heading.
TEST_F(VlJobInfoTest, DescribesAJobTheFilterWrote) {
    FilterSandbox box(6, 4);
    RunOptions env;
    env.env["OWNER"] = "bob";
    env.env["TITLE"] = "from the filter";
    const RunResult filter = box.Run(Ppm(RandomPage(6, 4, 1)) + Ppm(SolidPage(6, 4, 0, 0, 0)), env);
    ASSERT_EQ(filter.status, 0) << filter.err;
    const RunResult r = Info({Save(filter.out)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Job name: \"from the filter\"\nUser: \"bob\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Pages:\n  page 1: 6 x 4 pixels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPages: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The job is well-formed."), std::string::npos);
}

// ---- damaged jobs ----

// The first (colour) page claims another width, its line length to match.
std::string WithWidth(uint32_t width) {
    // Writes v big-endian (most significant byte first) at offset 4 + at, past the four-byte sync
    // word. For example, 20000 is 0x00004E20, so the bytes 00 00 4E 20 are written. The line
    // length is set to width * 3 so it agrees with a 24-bit colour page.
    std::string stream = PwgStream(SamplePages());
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            stream[4 + at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(372, width);
    put(392, width * 3);
    return stream;
}

// One damaged-job case: a test name, a function that makes the damaged bytes from an intact job,
// and a piece of text the single error line must contain.
struct Damage {
    const char* name;
    std::string (*make)(const BuiltJob& job);
    const char* message;
};

// Each case changes one thing about an otherwise valid job, so each expected message pins down
// which check fired. The cases include empty input, cuts at each part boundary, bad gzip trailer
// fields, extra data after the member, and bad PWG content.
const Damage kDamage[] = {
    {"EmptyFile", [](const BuiltJob&) { return std::string(); }, "the job file is empty"},
    {"CutInHeader", [](const BuiltJob& j) { return j.Bytes().substr(0, 40); },
     "the PJL header has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line"},
    {"CutAfterHeader", [](const BuiltJob& j) { return j.header; },
     "does not end with the PJL trailer"},
    {"CutInMember", [](const BuiltJob& j) { return j.header + j.member.substr(0, 100); },
     "does not end with the PJL trailer"},
    {"CutInTrailer", [](const BuiltJob& j) { return j.Bytes().substr(0, j.Bytes().size() - 1); },
     "does not end with the PJL trailer"},
    {"MemberCutShort",
     [](const BuiltJob& j) {
         // Keeps the header and trailer whole, so the PJL framing passes and only the gzip member
         // is found truncated.
         return j.header + j.member.substr(0, j.member.size() / 2) + j.trailer;
     },
     "the gzip member is truncated"},
    {"FlippedCrcByte",
     [](const BuiltJob& j) {
         std::string m = j.member;
         // The last eight bytes of a gzip member are the CRC-32 and then the length, both
         // little-endian. Index size-6 is the third CRC byte, so only the CRC check can fail.
         m[m.size() - 6] = static_cast<char>(m[m.size() - 6] ^ 0x40);
         return j.header + m + j.trailer;
     },
     "CRC-32 does not match its data"},
    {"FlippedLengthByte",
     [](const BuiltJob& j) {
         std::string m = j.member;
         // The last byte is the length's most significant byte. Flipping its low bit changes the
         // stated length by 2^24, while the CRC stays correct.
         m[m.size() - 1] = static_cast<char>(m[m.size() - 1] ^ 0x01);
         return j.header + m + j.trailer;
     },
     "length does not match its data"},
    {"GarbageAfterMember",
     [](const BuiltJob& j) { return j.header + j.member + "junk" + j.trailer; },
     "4 bytes of garbage follow the gzip member"},
    {"SecondMember",
     [](const BuiltJob& j) { return j.header + j.member + GzipMember("RaS2") + j.trailer; },
     "a second gzip member follows the first"},
    {"BadSyncWord",
     [](const BuiltJob& j) {
         std::string stream = PwgStream(SamplePages());
         // Changes the fourth byte of the sync word and wraps it in a fresh member, so the gzip
         // layer itself is valid.
         stream[3] = '3';
         return j.header + GzipMember(stream) + j.trailer;
     },
     "does not start with the PWG sync word \"RaS2\""},
    {"AbsurdWidth",
     [](const BuiltJob& j) { return j.header + GzipMember(WithWidth(4000000000u)) + j.trailer; },
     "page 1: the width of 4000000000 pixels is out of range"},
    {"WidthBeyondTheData",
     [](const BuiltJob& j) { return j.header + GzipMember(WithWidth(20000)) + j.trailer; },
     "page 1, line 1:"},
    {"LostLines",
     [](const BuiltJob& j) {
         std::string stream = PwgStream(SamplePages());
         // Dropping the last 10 bytes of the raster cuts the second page short, so the error must
         // name a line of page 2.
         return j.header + GzipMember(stream.substr(0, stream.size() - 10)) + j.trailer;
     },
     "page 2, line "},
    {"EojNameChanged",
     [](const BuiltJob& j) {
         // The trailer carries another job name, so it no longer agrees with the header's.
         return j.header + j.member + PjlTrailer({{}, "Other"});
     },
     "does not match the EOJ name of the trailer"},
};

// Derives from the fixture so each parameterised case gets its own temporary directory and the
// Save/Info helpers.
class VlJobInfoDamageTest : public VlJobInfoTest, public testing::WithParamInterface<Damage> {};

TEST_P(VlJobInfoDamageTest, ExitsOneWithAClearMessage) {
    const BuiltJob job = BuildJob(SamplePages(), {"ann", "Report"});
    const RunResult r = Info({Save(GetParam().make(job))});
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    // The message must start stderr, fill exactly one line, and the tool must not have been killed
    // by a signal. The listing must also never claim the job is well-formed.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("well-formed"), std::string::npos) << r.out;
}

// Names each instantiated test after Damage::name, so a failure shows which damage it was.
INSTANTIATE_TEST_SUITE_P(Cases, VlJobInfoDamageTest, testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VlJobInfoTest, EveryTruncationIsReportedNotCrashed) {
    const std::string bytes = BuildJob({PatternPage(9, 5, true, 3)}, {"ann", "T"}).Bytes();
    // Every seventh prefix length, starting with the empty file, is tried. Since cut stays below
    // the full size, each input is strictly shorter than the real job and must exit 1 with an
    // ERROR line.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        const RunResult r = Info({Save(bytes.substr(0, cut))});
        EXPECT_EQ(r.status, 1) << "cut at " << cut << ": " << r.err;
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << "cut at " << cut << ": " << r.err;
    }
}

// A third page is added and the raster loses its last 5 bytes, so pages 1 and 2 are complete and
// page 3 is not. The listing must count the two good pages and mark page 3 as damaged, while
// stderr names the page and line.
TEST_F(VlJobInfoTest, ListsThePagesReadBeforeTheDamage) {
    std::vector<JobPage> pages = SamplePages();
    pages.push_back(PatternPage(8, 8, true, 9));
    const BuiltJob job = BuildJob(pages);
    std::string stream = PwgStream(pages);
    stream.resize(stream.size() - 5);
    const RunResult r = Info({Save(job.header + GzipMember(stream) + job.trailer)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Pages read before the damage: 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  page 3: 8 x 8 pixels, colour (sRGB, 24 bits), 600 x 600 dpi, paper "
                         "595 x 842 pt: damaged\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("page 3, line "), std::string::npos) << r.err;
}

// ---- usage ----

struct UsageCase {
    // Argument lists that do not form a valid call: no job, two jobs, an unknown option, and
    // --extract without both its directory and a job, or with an empty directory name.
    const char* name;
    std::vector<std::string> args;
};

const UsageCase kUsage[] = {
    {"NoArguments", {}},
    {"TwoJobs", {"a", "b"}},
    {"UnknownOption", {"--list", "job"}},
    {"ExtractWithoutJob", {"--extract", "dir"}},
    {"ExtractAlone", {"--extract"}},
    {"ExtractTooMany", {"--extract", "dir", "job", "more"}},
    {"EmptyDirectory", {"--extract", "", "job"}},
};

class VlJobInfoUsageTest : public testing::TestWithParam<UsageCase> {};

// Usage errors exit 2, not 1, and print the usage text to stderr with nothing on stdout.
TEST_P(VlJobInfoUsageTest, ExitsTwoWithTheUsage) {
    const RunResult r = vltest::Run(JobInfoBin(), GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: vljobinfo JOB\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, VlJobInfoUsageTest, testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing file fails when opening, while a directory opens but fails when read. The two messages
// use "open" and "read" respectively and end with the system's error text.
TEST_F(VlJobInfoTest, MissingJobFileIsAnError) {
    const RunResult r = Info({tmp_ / "nothing-here"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: cannot open " + tmp_ / "nothing-here" + ": No such file or directory\n");
    const RunResult dir = Info({tmp_.path()});
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "ERROR: cannot read " + tmp_.path() + ": Is a directory\n");
}

// A job on a pipe is read as it comes: no size is known, and nothing needs one.
TEST_F(VlJobInfoTest, ReadsAJobFromAPipe) {
    // The job bytes arrive on stdin, and the tool is told to read /dev/stdin. With no file size
    // known, the listing must leave out the "% of the file" figures.
    RunOptions opt;
    opt.stdinData = BuildJob(SamplePages(), {"ann", "piped"}).Bytes();
    const RunResult r = vltest::Run(JobInfoBin(), {"/dev/stdin"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Job file: /dev/stdin\nJob name: \"piped\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nPages: 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("% of the file"), std::string::npos) << r.out;
}

// ---- PNG extraction ----

struct Png {
    // Decoded image as the tool wrote it: size, whether it has colour, and tightly packed 8-bit
    // samples, three per pixel for colour.
    uint32_t width = 0;
    uint32_t height = 0;
    bool color = false;
    std::vector<uint8_t> pixels;
};

// Uses libpng's simplified API and keeps the file's own format, so the bytes can be compared
// directly with the source page. On failure it records a test failure and returns an empty Png, so
// later comparisons fail rather than crash.
Png ReadPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    Png png{image.width, image.height, (image.format & PNG_FORMAT_FLAG_COLOR) != 0, {}};
    // Only plain gray or RGB is accepted. An alpha channel or other layout would change the byte
    // count and make the pixel comparison meaningless.
    const bool plain = image.format == PNG_FORMAT_GRAY || image.format == PNG_FORMAT_RGB;
    EXPECT_TRUE(plain) << path << ": format " << image.format;
    png.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng the rows are packed with no padding, matching the buffer size
    // given by PNG_IMAGE_SIZE.
    if (png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
    }
    return png;
}

// Extraction must still print the listing. The directory must then hold exactly one numbered PNG
// per page, each identical in size, colour, and pixels to its source page.
TEST_F(VlJobInfoTest, ExtractWritesEveryPageAsPng) {
    const std::string out = tmp_ / "pages";  // created by vljobinfo
    const RunResult r = Info({"--extract", out, Save(BuildJob(SamplePages()).Bytes())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("The job is well-formed."), std::string::npos);
    ASSERT_EQ(ListDir(out), (std::vector<std::string>{"page-001.png", "page-002.png"}));
    for (size_t i = 0; i < SamplePages().size(); ++i) {
        const JobPage& page = SamplePages()[i];
        const Png png = ReadPng(out + (i == 0 ? "/page-001.png" : "/page-002.png"));
        EXPECT_EQ(png.width, page.width);
        EXPECT_EQ(png.height, page.height);
        EXPECT_EQ(png.color, page.color);
        EXPECT_EQ(png.pixels, page.pixels) << "page " << i + 1;
    }
}

// Trimming 3 bytes damages only page 2. The output directory is tmp_ itself, which already holds
// job.bin, so the listing shows that page 1 was written and the cut page left no file.
TEST_F(VlJobInfoTest, ExtractKeepsOnlyTheWholePagesOfADamagedJob) {
    const BuiltJob job = BuildJob(SamplePages());
    std::string stream = PwgStream(SamplePages());
    stream.resize(stream.size() - 3);
    const RunResult r =
        Info({"--extract", tmp_.path(), Save(job.header + GzipMember(stream) + job.trailer)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ListDir(tmp_.path()), (std::vector<std::string>{"job.bin", "page-001.png"}));
    EXPECT_EQ(ReadPng(tmp_ / "page-001.png").pixels, SamplePages()[0].pixels);
}

// Files of the child may not grow past a few hundred bytes; the limit is lifted again after.
class FileSizeLimit {
  public:
    // Both the limit and the ignored SIGXFSZ carry over to a child started by fork and exec. An
    // over-size write then fails with an error rather than killing the child. They also apply to
    // this process until the destructor restores them.
    explicit FileSizeLimit(rlim_t bytes) {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed child
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

  private:
    // Saved limit and handler, put back in the destructor so later tests can write files of any
    // size again.
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(VlJobInfoTest, ExtractReportsAPageThatCannotBeWritten) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    const std::string out = tmp_ / "pages";
    RunResult r;
    {
        // 300 bytes is below the size of the first PNG, so writing page 1 fails. The limit lasts
        // only for this block, so the checks below are not affected by it.
        FileSizeLimit limit(300);
        r = Info({"--extract", out, job});
    }
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: cannot write " + out + "/page-001.png: ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("Pages written before the failure: 0\n"), std::string::npos) << r.out;
    // The tool must remove the partial file, so the directory it created is empty.
    EXPECT_EQ(ListDir(out), std::vector<std::string>{});  // no half-written page is left
}

TEST_F(VlJobInfoTest, ExtractIntoAPlainFileFails) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    // The job file itself is given as the output directory, so making the directory fails before
    // any page is written.
    const RunResult r = Info({"--extract", job, job});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: cannot create the directory " + job, 0), 0u) << r.err;
}

// ---- held jobs ----

TEST_F(VlJobInfoTest, ShowsThePinOfAHeldJobOnlyWhenAsked) {
    // PASSWORD in the filter's environment becomes the HOLDKEY line of the job header, as the
    // assertion on filter.out confirms.
    FilterSandbox box(6, 4);
    RunOptions env;
    env.env["PASSWORD"] = "4711";
    const RunResult filter = box.Run(Ppm(RandomPage(6, 4, 3)), env);
    ASSERT_EQ(filter.status, 0) << filter.err;
    ASSERT_NE(filter.out.find("@PJL SET HOLDKEY=4711\n"), std::string::npos);
    const std::string job = Save(filter.out);

    // The PIN is shown as **** unless --show-secrets is given. That option must work before or
    // after --extract and its directory.
    const struct {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {
        {{job}, "****"},
        {{"--extract", tmp_ / "pages", job}, "****"},
        {{"--show-secrets", job}, "4711"},
        {{"--show-secrets", "--extract", tmp_ / "pages", job}, "4711"},
        {{"--extract", tmp_ / "pages", "--show-secrets", job}, "4711"},
    };
    for (const auto& c : cases) {
        const RunResult r = Info(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The spaces before "=" are matched with " +", so the column alignment of the PJL listing
        // does not matter.
        const std::regex hold("\n  HOLD += STORE\n  HOLDTYPE += PRIVATE\n  HOLDKEY += (.*)\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, hold)) << r.out;
        EXPECT_EQ(m[1].str(), c.shown);
        // When masked, the PIN may appear nowhere in the output, not merely not in the HOLDKEY
        // line.
        if (std::string(c.shown) == "****") {
            EXPECT_EQ(r.out.find("4711"), std::string::npos) << r.out;
        }
    }
}

TEST_F(VlJobInfoTest, AMalformedPinLineIsReportedWithoutThePin) {
    const BuiltJob job = BuildJob(SamplePages());
    std::string header = job.header;
    // The inserted line lacks "=", so the header parser rejects it. Even with --show-secrets, the
    // quoted line in the error must mask the PIN.
    header.insert(header.find("@PJL SET HOLD=OFF"), "@PJL SET HOLDKEY 4711\n");
    const RunResult r = Info({"--show-secrets", Save(header + job.member + job.trailer)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: line 2 of the PJL header is not a KEY=VALUE setting: \"@PJL SET "
              "HOLDKEY=****\" (file offset 15)\n");
}

// ---- duplex back sides ----

std::string WithDuplex(const std::string& header, const std::string& lines) {
    // The header must contain the DUPLEX=OFF line. If find returns npos, replace throws
    // std::out_of_range.
    std::string h = header;
    const std::string off = "@PJL SET DUPLEX=OFF\n";
    return h.replace(h.find(off), off.size(), lines);
}

struct DuplexCase {
    const char* name;
    // Raw PJL lines, each ending in a newline.
    const char* lines;     // in place of DUPLEX=OFF
    const char* backNote;  // on pages 2 and 4; "" for none
};

const DuplexCase kDuplex[] = {
    {"OneSided", "@PJL SET DUPLEX=OFF\n", ""},
    {"LongEdge", "@PJL SET DUPLEX=ON\n@PJL SET BINDING=LONGEDGE\n",
     "; back side, turned 180 degrees for long-edge duplex"},
    {"ShortEdge", "@PJL SET DUPLEX=ON\n@PJL SET BINDING=SHORTEDGE\n",
     "; back side, short-edge duplex: not turned"},
    {"EdgeNotNamed", "@PJL SET DUPLEX=ON\n",
     "; back side, turned 180 degrees if the job is long-edge duplex (the PJL header does not "
     "name the edge)"},
};

class VlJobInfoDuplexTest : public VlJobInfoTest, public testing::WithParamInterface<DuplexCase> {};

// Four pages, so pages 2 and 4 are back sides. The regex captures the page number and an optional
// "; ..." note before the raster-bytes part, and only even pages may have that note.
TEST_P(VlJobInfoDuplexTest, NotesTheBackSidesOnTheirLines) {
    std::vector<JobPage> pages;
    for (uint32_t i = 1; i <= 4; ++i)
        pages.push_back(PatternPage(5, 3, true, i));
    const BuiltJob job = BuildJob(pages);
    const RunResult r =
        Info({Save(WithDuplex(job.header, GetParam().lines) + job.member + job.trailer)});
    ASSERT_EQ(r.status, 0) << r.err;
    // A single \d is enough because there are only four pages; group 2 is empty when a page line
    // has no note.
    const std::regex line(R"(  page (\d): [^;\n]*(;[^\n]*)?; \d+ raster bytes[^\n]*\n)");
    int seen = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         it != std::sregex_iterator(); ++it, ++seen) {
        const int page = std::stoi((*it)[1]);
        EXPECT_EQ((*it)[2].str(), page % 2 == 0 ? GetParam().backNote : "") << it->str();
    }
    EXPECT_EQ(seen, 4) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, VlJobInfoDuplexTest, testing::ValuesIn(kDuplex),
                         [](const auto& info) { return std::string(info.param.name); });

// The filter turns the back sides of long-edge jobs; --extract writes them as the job holds
// them, and the listing says why they are upside down.
TEST_F(VlJobInfoTest, ExtractsTurnedBackSidesAsTheFilterWroteThem) {
    FilterSandbox box(5, 3);
    // Sets the filter to duplex without tumble. The listing then gives the note for a header that
    // does not name the edge, and the back page is turned in the job.
    box.SetSettings("VLDuplex=DuplexNoTumble\n");
    const Page front = RandomPage(5, 3, 11);
    const Page back = RandomPage(5, 3, 12);
    const RunResult filter = box.Run(Ppm(front) + Ppm(back));
    ASSERT_EQ(filter.status, 0) << filter.err;
    const std::string out = tmp_ / "pages";
    const RunResult r = Info({"--extract", out, Save(filter.out)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  page 2: 5 x 3 pixels, colour (sRGB, 24 bits), 600 x 600 dpi, paper "
                         "595 x 842 pt; back side, turned 180 degrees if the job is long-edge"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  page 1: [^;\n]* pt; \\d+ raster bytes")))
        << "a front side has no note\n"
        << r.out;
    // The help text must state that pages are written in the orientation the job holds them.
    const std::string help = Info({"--help"}).out;
    EXPECT_NE(help.find("Pages are written as the job holds\n                  them, as they go to "
                        "the printer"),
              std::string::npos)
        << help;

    // A 180-degree turn of a packed RGB image reverses the order of its pixels. For 5 x 3 there
    // are 15 pixels, and pixel 0 moves to slot 14. Each pixel's three bytes stay in order.
    std::vector<uint8_t> turned(back.rgb.size());
    for (size_t px = 0; px < turned.size() / 3; ++px)
        std::copy_n(back.rgb.begin() + 3 * px, 3, turned.end() - 3 * (px + 1));
    EXPECT_EQ(ReadPng(out + "/page-001.png").pixels, front.rgb);
    EXPECT_EQ(ReadPng(out + "/page-002.png").pixels, turned);
}

// ---- where the pages go ----

TEST_F(VlJobInfoTest, ExtractMakesTheMissingDirectoriesLikeAnyOtherTool) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    const struct {
        mode_t umask;
        mode_t dirMode;
        mode_t fileMode;
    } cases[] = {{022, 0755, 0644}, {027, 0750, 0640}};
    for (const auto& c : cases) {
        const std::string top = tmp_ / ("png-" + std::to_string(c.umask));
        const std::string out = top + "/job1/pages";
        RunResult r;
        {
            // The umask is set only around the run, so the child inherits it and this process gets
            // its old mask back.
            UmaskGuard mask(c.umask);
            r = Info({"--extract", out, job});
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ListDir(out), (std::vector<std::string>{"page-001.png", "page-002.png"}));
        // All three levels are created by the tool with the same mode, not only the last one.
        for (const std::string& dir : {top, top + "/job1", out})
            EXPECT_EQ(FileMode(dir), static_cast<int>(c.dirMode)) << dir;
        EXPECT_EQ(FileMode(out + "/page-001.png"), static_cast<int>(c.fileMode));
        EXPECT_EQ(ReadPng(out + "/page-002.png").pixels, SamplePages()[1].pixels);
    }
    // Into an existing directory, and one given with a trailing slash, as well.
    EXPECT_EQ(Info({"--extract", tmp_.path() + "/", job}).status, 0);
    // Writing into the existing temporary directory, given with a trailing slash, must succeed and
    // place the pages directly in it.
    EXPECT_EQ(ReadPng(tmp_ / "page-001.png").pixels, SamplePages()[0].pixels);
}

TEST_F(VlJobInfoTest, ExtractBelowAPlainFileFails) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    // The parent of the requested directory is the job file. The error names that file and nothing
    // is listed.
    const RunResult r = Info({"--extract", job + "/pages", job});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: cannot create the directory " + job + ": a file of that name exists\n");
    EXPECT_EQ(r.out, "");
}

// ---- jobs of real size and length ----

// A run of vljobinfo whose peak memory is measured. Its listing is read as it comes and only
// its end is kept: a job of a million pages lists a million lines.
struct Measured {
    // -1 unless the child exited normally; maxRssKiB holds the peak resident size reported by
    // wait4, and outTail holds at most the last 4096 bytes of stdout.
    int status = -1;
    long maxRssKiB = 0;
    std::string outTail;
    std::string err;
};

// Runs the tool with its own pipes instead of Run, so stdout can be thrown away as it arrives and
// the peak memory comes from wait4's rusage.
Measured RunMeasured(const std::vector<std::string>& args, const std::string& asanOptions = {}) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd tool. Only the copies made by dup2 onto 1
    // and 2 survive, since dup2 does not copy that flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // store owns the strings for the life of the call, so the char* pointers in argv stay valid
    // until execv.
    std::vector<std::string> store = {JobInfoBin()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!asanOptions.empty())
            setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        execv(argv[0], argv.data());
        // Reached only if execv failed; _exit avoids running this process's atexit handlers and
        // flushing its buffers in the child.
        _exit(127);
    }
    // The parent must close its write ends, or the reads would never see end of file when the
    // child exits.
    close(out[1]);
    close(err[1]);
    Measured m;
    std::string outAll;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char buf[1 << 16];
    // Polling both pipes together keeps the child from blocking on a full stderr pipe while stdout
    // is being read. Each pipe is closed and dropped from the loop at end of file or on a read
    // error.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            std::string& sink = i == 0 ? outAll : m.err;
            sink.append(buf, static_cast<size_t>(n));
            // Once more than 1 MiB has built up, only the last 4096 bytes are kept, so a
            // million-line listing never grows this buffer without bound.
            if (i == 0 && outAll.size() > (1 << 20))
                outAll.erase(0, outAll.size() - 4096);
        }
    }
    m.outTail = outAll.size() > 4096 ? outAll.substr(outAll.size() - 4096) : outAll;
    int st = 0;
    rusage ru{};
    // Retries on EINTR so the child is reaped and its rusage collected.
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    m.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    m.maxRssKiB = ru.ru_maxrss;
    return m;
}

// Whether the tool was built with AddressSanitizer, which selects the memory bound and the
// quarantine option.
constexpr bool kAsan = kAddressSanitizer;

// Peak memory a run may reach. The child's figure also counts this test process as it was
// when forked (the kernel keeps the larger of the two across exec), so the tests that use it
// hold no large buffers of their own. Under AddressSanitizer the quarantine of freed memory is
// kept small, as the shadow and allocator still add their share.
constexpr long kRssBoundKiB = kAsan ? 160 * 1024 : 48 * 1024;

// Keeps any ASAN_OPTIONS already set and appends a smaller quarantine. Without AddressSanitizer it
// returns "", and RunMeasured then leaves the environment untouched.
std::string SmallQuarantine() {
    if (!kAsan)
        return {};
    const char* old = std::getenv("ASAN_OPTIONS");
    return std::string(old != nullptr ? old : "") + ":quarantine_size_mb=8";
}

TEST_F(VlJobInfoTest, AMillionTinyPagesDecodeInBoundedMemory) {
    // Each page takes its 1796-byte header and one record; a listing line per page held until
    // the end would need about 200 bytes a page, 200 MB here.
    constexpr size_t kPages = 1000000;
    // The two pages alternate, so odd pages are 2 x 1 gray and even pages 3 x 2 colour. That is
    // why page 1000000 must be a colour 3 x 2 page, visible in the kept tail.
    const std::string job = tmp_ / "many.job";
    WriteRepeatingJob(job, {PatternPage(2, 1, false, 1), PatternPage(3, 2, true, 2)}, kPages,
                      {"ann", "many"});
    const Measured m = RunMeasured({job}, SmallQuarantine());
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_NE(m.outTail.find("  page 1000000: 3 x 2 pixels, colour"), std::string::npos)
        << m.outTail;
    EXPECT_NE(m.outTail.find("\nPages: 1000000\n"), std::string::npos) << m.outTail;
    EXPECT_NE(m.outTail.find("The job is well-formed.\n"), std::string::npos) << m.outTail;
    // A listing kept in memory would need about 200 MB here, far over the bound. Passing shows the
    // tool prints each page as it reads it.
    EXPECT_LT(m.maxRssKiB, kRssBoundKiB) << "peak memory of vljobinfo, KiB";
    RecordProperty("maxRssKiB", std::to_string(m.maxRssKiB));
}

TEST_F(VlJobInfoTest, AnEndlessFileEndsAsDamagedInBoundedMemory) {
    // /dev/zero never starts with the PJL exit sequence. The tool must stop at the start and fail
    // quickly with bounded memory.
    const Measured m = RunMeasured({"/dev/zero"}, SmallQuarantine());
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err,
              "ERROR: the job does not start with the PJL universal exit language sequence (ESC "
              "%-12345X)\n");
    EXPECT_LT(m.maxRssKiB, kRssBoundKiB);

    // A header that never ends: only its first MiB is read.
    const std::string endless = tmp_ / "endless";
    ASSERT_EQ(mkfifo(endless.c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        // Restores the default SIGPIPE action, so the writer dies once the reader closes the FIFO
        // instead of looping on failed writes.
        signal(SIGPIPE, SIG_DFL);
        // Opening a FIFO for writing blocks until the tool opens it for reading.
        const int fd = open(endless.c_str(), O_WRONLY);
        // Each chunk has the exit sequence and a "@PJL" line padded with 4096 spaces, but never an
        // ENTER LANGUAGE line. The header therefore never ends unless the tool stops after its 1
        // MiB limit.
        const std::string line = "\x1b%-12345X@PJL \n" + std::string(4096, ' ') + "\n";
        while (write(fd, line.data(), line.size()) > 0) {
        }
        _exit(0);
    }
    const Measured fifo = RunMeasured({endless});
    // The writer may still be blocked or writing, so it is killed and then reaped to leave no
    // zombie.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(fifo.status, 1);
    EXPECT_NE(fifo.err.find("has no \"@PJL ENTER LANGUAGE=PWGRASTER\" line in the first 1 MiB"),
              std::string::npos)
        << fifo.err;
    EXPECT_EQ(fifo.outTail, "");
}

// 40 A4 pages at 600 dpi, colour and gray by turns: well past the 1 GiB of pixels a whole job
// once was allowed, and extracted page by page.
TEST_F(VlJobInfoTest, ChecksAndExtractsAFortyPageA4Job) {
    // Each page is 4960 x 7016 = 34,799,360 pixels: 104,398,080 bytes in colour and 34,799,360 in
    // gray. Twenty of each come to 2,783,948,800 bytes, about 2.6 GiB.
    constexpr size_t kPages = 40;
    const std::vector<JobPage> pages = {DocumentPage(4960, 7016, true, 1),
                                        DocumentPage(4960, 7016, false, 2)};
    const std::string job = tmp_ / "a4.job";
    WriteRepeatingJob(job, pages, kPages, {"ann", "forty pages"});

    const RunResult list = Info({job});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("  page 40: 4960 x 7016 pixels, gray"), std::string::npos);
    EXPECT_NE(list.out.find("\nPages: 40\n"), std::string::npos) << list.out;

    const std::string out = tmp_ / "png/job1";
    const RunResult r = Info({"--extract", out, job});
    ASSERT_EQ(r.status, 0) << r.err;
    // The extract run's stdout must match the plain listing up to "Compressed data:". Only the
    // part from there on may differ.
    EXPECT_EQ(r.out, list.out.substr(0, list.out.find("Compressed data:")) +
                         r.out.substr(r.out.find("Compressed data:")));
    std::vector<std::string> names;
    for (size_t i = 1; i <= kPages; ++i) {
        char name[32];
        // %03zu gives page-001.png to page-040.png, the order in which ListDir is expected to
        // return them.
        std::snprintf(name, sizeof name, "page-%03zu.png", i);
        names.push_back(name);
    }
    ASSERT_EQ(ListDir(out), names);
    // The first two pages are decoded and compared; every later one must be the same file as
    // the page it repeats.
    for (size_t i = 0; i < pages.size(); ++i) {
        const Png png = ReadPng(out + "/" + names[i]);
        EXPECT_EQ(png.width, pages[i].width);
        EXPECT_EQ(png.height, pages[i].height);
        EXPECT_EQ(png.color, pages[i].color);
        // EXPECT_TRUE on == keeps Google Test from printing vectors of tens of millions of bytes
        // on a failure.
        EXPECT_TRUE(png.pixels == pages[i].pixels) << names[i];
    }
    const std::string firsts[] = {ReadFile(out + "/" + names[0]), ReadFile(out + "/" + names[1])};
    // Page i (counting from 0) repeats pages[i % 2], so its PNG must be byte-identical to the
    // first or second file.
    for (size_t i = 2; i < kPages; ++i)
        EXPECT_TRUE(ReadFile(out + "/" + names[i]) == firsts[i % 2]) << names[i];
}

}  // namespace
}  // namespace vltest
