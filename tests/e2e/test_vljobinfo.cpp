// vljobinfo on whole job files: the listing, damaged jobs, usage errors and PNG extraction.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "filterjob.h"
#include "jobbuild.h"
#include "process.h"

namespace vltest {
namespace {

const std::vector<JobPage>& SamplePages() {
    static const std::vector<JobPage> pages = {PatternPage(40, 30, true, 1),
                                               PatternPage(25, 10, false, 2)};
    return pages;
}

class VlJobInfoTest : public testing::Test {
  protected:
    std::string Save(const std::string& bytes, const std::string& name = "job.bin") {
        WriteFile(tmp_ / name, bytes);
        return tmp_ / name;
    }
    RunResult Info(const std::vector<std::string>& args) { return vltest::Run(JobInfoBin(), args); }

    TempDir tmp_;
};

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
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), share);
         it != std::sregex_iterator(); ++it, ++pages) {
        sum += std::stoull((*it)[1]);
    }
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(sum, job.member.size());
    EXPECT_NE(r.out.find("one gzip member of " + std::to_string(job.member.size()) + " bytes"),
              std::string::npos);
}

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
    std::string stream = PwgStream(SamplePages());
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            stream[4 + at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(372, width);
    put(392, width * 3);
    return stream;
}

struct Damage {
    const char* name;
    std::string (*make)(const BuiltJob& job);
    const char* message;
};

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
         return j.header + j.member.substr(0, j.member.size() / 2) + j.trailer;
     },
     "the gzip member is truncated"},
    {"FlippedCrcByte",
     [](const BuiltJob& j) {
         std::string m = j.member;
         m[m.size() - 6] = static_cast<char>(m[m.size() - 6] ^ 0x40);
         return j.header + m + j.trailer;
     },
     "CRC-32 does not match its data"},
    {"FlippedLengthByte",
     [](const BuiltJob& j) {
         std::string m = j.member;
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
         return j.header + GzipMember(stream.substr(0, stream.size() - 10)) + j.trailer;
     },
     "page 2, line "},
    {"EojNameChanged",
     [](const BuiltJob& j) {
         return j.header + j.member + PjlTrailer({{}, "Other"});
     },
     "does not match the EOJ name of the trailer"},
};

class VlJobInfoDamageTest : public VlJobInfoTest, public testing::WithParamInterface<Damage> {};

TEST_P(VlJobInfoDamageTest, ExitsOneWithAClearMessage) {
    const BuiltJob job = BuildJob(SamplePages(), {"ann", "Report"});
    const RunResult r = Info({Save(GetParam().make(job))});
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("well-formed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, VlJobInfoDamageTest, testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VlJobInfoTest, EveryTruncationIsReportedNotCrashed) {
    const std::string bytes = BuildJob({PatternPage(9, 5, true, 3)}, {"ann", "T"}).Bytes();
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        const RunResult r = Info({Save(bytes.substr(0, cut))});
        EXPECT_EQ(r.status, 1) << "cut at " << cut << ": " << r.err;
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << "cut at " << cut << ": " << r.err;
    }
}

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

TEST_P(VlJobInfoUsageTest, ExitsTwoWithTheUsage) {
    const RunResult r = vltest::Run(JobInfoBin(), GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: vljobinfo JOB\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, VlJobInfoUsageTest, testing::ValuesIn(kUsage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VlJobInfoTest, MissingJobFileIsAnError) {
    const RunResult r = Info({tmp_ / "nothing-here"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: cannot open " + tmp_ / "nothing-here" + ": No such file or directory\n");
}

// ---- PNG extraction ----

struct Png {
    uint32_t width = 0;
    uint32_t height = 0;
    bool color = false;
    std::vector<uint8_t> pixels;
};

Png ReadPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return {};
    }
    Png png{image.width, image.height, (image.format & PNG_FORMAT_FLAG_COLOR) != 0, {}};
    const bool plain = image.format == PNG_FORMAT_GRAY || image.format == PNG_FORMAT_RGB;
    EXPECT_TRUE(plain) << path << ": format " << image.format;
    png.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
    }
    return png;
}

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
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(VlJobInfoTest, ExtractReportsAPageThatCannotBeWritten) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    const std::string out = tmp_ / "pages";
    RunResult r;
    {
        FileSizeLimit limit(300);
        r = Info({"--extract", out, job});
    }
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: cannot write " + out + "/page-001.png: ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("Pages written before the failure: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(ListDir(out), std::vector<std::string>{});  // no half-written page is left
}

TEST_F(VlJobInfoTest, ExtractIntoAPlainFileFails) {
    const std::string job = Save(BuildJob(SamplePages()).Bytes());
    const RunResult r = Info({"--extract", job, job});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: cannot create the directory " + job, 0), 0u) << r.err;
}

}  // namespace
}  // namespace vltest
