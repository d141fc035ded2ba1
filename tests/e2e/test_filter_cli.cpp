// The filter's command line, settings loading and paper lookups, run as a process.
#include <gtest/gtest.h>

#include "filterjob.h"
#include "process.h"

namespace vltest {
namespace {

// Expected stderr for a run whose options are accepted but which reads no page: the sandbox's
// empty input gives the filter nothing to print, so it stops with status 1 after setup.
constexpr const char* kNoPages = "ERROR: No pages found!\n";

// One parameter of FilterCommandLine: the name becomes the test name, the arguments go through
// Expand, and status and err are the exact exit status and stderr expected.
struct CliCase {
    const char* name;
    // Arguments; "@PI", "@RC", "@IN" and "@MISSING" stand for the sandbox's paper info
    // file, rc file, an empty input file and a path that does not exist.
    std::vector<std::string> args;
    // Expected exit status. In these cases 2 marks a rejected or incomplete option list, and 1
    // marks a file that cannot be opened or a job without pages.
    int status;
    // Exact stderr. It may hold "@MISSING" once, which the test replaces with the sandbox's
    // missing path before comparing.
    std::string err;
};

// Replaces each placeholder that makes up a whole argument with a path in this sandbox, keeping
// the order; other arguments, including "x@PI", pass unchanged. For example {"-pi", "@PI"} becomes
// {"-pi", box.paperInfoPath()}.
std::vector<std::string> Expand(const std::vector<std::string>& args, const FilterSandbox& box) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        if (a == "@PI") {
            out.push_back(box.paperInfoPath());
        } else if (a == "@RC") {
            out.push_back(box.rcPath());
        } else if (a == "@IN") {
            // This must be the same path the test body writes before the run; otherwise "@IN"
            // would give a cannot-open error instead of an empty input.
            out.push_back(box.dir() + "/empty.ppm");
        } else if (a == "@MISSING") {
            out.push_back(box.dir() + "/missing");
        } else {
            out.push_back(a);
        }
    }
    return out;
}

class FilterCommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(FilterCommandLine, ExitStatusAndMessage) {
    const CliCase& c = GetParam();
    FilterSandbox box;
    // Each test has a fresh sandbox, so the empty input file is created on every run.
    WriteFile(box.dir() + "/empty.ppm", "");
    std::string err = c.err;
    const std::string token = "@MISSING";
    // Only the first "@MISSING" is replaced, which is enough because no expected message names it
    // twice.
    if (auto at = err.find(token); at != std::string::npos) {
        err.replace(at, token.size(), box.dir() + "/missing");
    }
    // The binary runs with the expanded arguments and the sandbox's options, and its status,
    // stderr and stdout are captured for the checks below.
    RunResult r = vltest::Run(FilterBin(), Expand(c.args, box), box.Options());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "") << "nothing may reach stdout before a page begins";
}

// The cases show that the filter opens the input file before it notices that "-rc" is missing
// (MissingInputBeforeMissingRc gives 1, while RcMissing gives 2). They also show that a later
// "-rc" replaces an earlier one, and that "-j" takes 1 to 64 but not 0, 65 or "2x".
const CliCase kCliCases[] = {
    {"NoArguments", {}, 2, "Error: invalid option !!\n"},
    {"BothOptionsReadStdin", {"-pi", "@PI", "-rc", "@RC"}, 1, kNoPages},
    {"AnyOrder", {"@IN", "-rc", "@RC", "-pi", "@PI"}, 1, kNoPages},
    {"LastRcCounts", {"-rc", "@MISSING", "-pi", "@PI", "-rc", "@RC"}, 1, kNoPages},
    {"TwoInputFiles",
     {"-pi", "@PI", "@IN", "second", "-rc", "@RC"},
     2,
     "Error: second :invalid option !!\n"},
    {"UnknownOptionIsInputFile",
     {"-x", "-pi", "@PI", "-rc", "@RC"},
     1,
     "Error: -x :cannot open file !!\n"},
    {"PiLast", {"-rc", "@RC", "-pi"}, 2, "Error: invalid option !!\n"},
    {"RcMissing", {"-pi", "@PI"}, 2, "Error: invalid option !!\n"},
    {"PiMissing", {"-rc", "@RC"}, 2, "Error: invalid option !!\n"},
    {"MissingInputBeforeMissingRc",
     {"@MISSING", "-pi", "@PI"},
     1,
     "Error: @MISSING :cannot open file !!\n"},
    {"RcFileCannotBeOpened",
     {"-pi", "@PI", "-rc", "@MISSING"},
     1,
     "Error: @MISSING :cannot open file !!\n"},
    {"PaperInfoCannotBeOpened",
     {"-pi", "@MISSING", "-rc", "@RC"},
     1,
     "Error: @MISSING :cannot open file !!\n"},
    {"PiValueTakenVerbatim", {"-pi", "-rc", "@RC"}, 2, "Error: invalid option !!\n"},
    {"ThreadsAccepted", {"-j", "2", "-pi", "@PI", "-rc", "@RC"}, 1, kNoPages},
    {"ThreadsZero", {"-j", "0", "-pi", "@PI", "-rc", "@RC"}, 2, "Error: 0 :invalid option !!\n"},
    {"ThreadsTooMany",
     {"-pi", "@PI", "-j", "65", "-rc", "@RC"},
     2,
     "Error: 65 :invalid option !!\n"},
    {"ThreadsNotANumber",
     {"-j", "2x", "-pi", "@PI", "-rc", "@RC"},
     2,
     "Error: 2x :invalid option !!\n"},
    {"ThreadsLast", {"-pi", "@PI", "-rc", "@RC", "-j"}, 2, "Error: invalid option !!\n"},
    // After the paper info option, "--help" is a path like any other.
    {"HelpAsValue", {"-pi", "--help", "-rc", "@RC"}, 1, "Error: --help :cannot open file !!\n"},
};

// Test names come from CliCase::name, so each name must be unique and made only of letters, digits
// and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Cases, FilterCommandLine, ::testing::ValuesIn(kCliCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings and paper tables that stop the filter before any page.
struct SetupCase {
    const char* name;
    const char* rc;           // whole rc file
    const char* paperInfo;    // null: the sandbox's own
    const char* imagingArea;  // null: the bundled model's
    const char* dimension;    // null: the bundled model's
    // Expected exit status. Each kind of setup failure has its own code: 5 for the rc file, 6 and
    // 7 for the paper info, 13 for ImagingArea and 14 for PaperDimension.
    int status;
    // Exact stderr. An "@MODEL@" in it stands for the sandbox's model directory.
    const char* err;
};

class FilterSetup : public ::testing::TestWithParam<SetupCase> {};

// The rc file is always rewritten; the other three files are written only when the case supplies
// them. The 4x3 page is never reached, so r.out must stay empty.
TEST_P(FilterSetup, FailsWithItsCode) {
    const SetupCase& c = GetParam();
    FilterSandbox box;
    WriteFile(box.rcPath(), c.rc);
    if (c.paperInfo)
        WriteFile(box.paperInfoPath(), c.paperInfo);
    if (c.imagingArea)
        WriteFile(box.modelDir() + "/ImagingArea", c.imagingArea);
    if (c.dimension)
        WriteFile(box.modelDir() + "/PaperDimension", c.dimension);
    RunResult r = box.Run(Ppm(SolidPage(4, 3, 0, 0, 0)));
    EXPECT_EQ(r.status, c.status);
    std::string err = c.err;
    // 7 is the length of "@MODEL@".
    if (const size_t at = err.find("@MODEL@"); at != std::string::npos) {
        err.replace(at, 7, box.modelDir());
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
}

// With no PageSize setting the filter looks up A4, as the messages show. A paper known only to the
// model files but not to the paper info fails with code 7.
const SetupCase kSetupCases[] = {
    {"ParameterBeforeSection", "Copies=2\n[VLC3500]\n", nullptr, nullptr, nullptr, 5,
     "Error: invalid printer name at rc-file !!\n"},
    {"PaperInfoShortHeader", "[VLC3500]\n", "only three words\n", nullptr, nullptr, 6,
     "Error: A4 :invalid format found in paperinf !!\n"},
    {"PaperInfoOtherPapersOnly", "[VLC3500]\n", "a b c d\nLetter: 4 3\n", nullptr, nullptr, 7,
     "Error: A4: paper info not found in paperinf !!\n"},
    {"PaperInfoCommentBeforeEntry", "[VLC3500]\n", "a b c d\n# a comment\nA4: 4 3\n", nullptr,
     nullptr, 6, "Error: A4 :invalid format found in paperinf !!\n"},
    {"PaperInfoEntryCutShort", "[VLC3500]\n", "a b c d\nA4: 4\n", nullptr, nullptr, 6,
     "Error: A4 :invalid format found in paperinf !!\n"},
    {"PaperInfoNegativeSize", "[VLC3500]\n", "a b c d\nA4: -4 3\n", nullptr, nullptr, 6,
     "Error: A4 :invalid format found in paperinf !!\n"},
    {"PaperInfoSizeBeyond16Bits", "[VLC3500]\n", "a b c d\nA4: 4 40000\n", nullptr, nullptr, 6,
     "Error: A4 :invalid format found in paperinf !!\n"},
    {"ImagingAreaThreeNumbers", "[VLC3500]\n", nullptr, "A4: 1 2 3\n", nullptr, 13,
     "Error: A4 :invalid format found in @MODEL@/ImagingArea !!\n"},
    {"DimensionNotNumeric", "[VLC3500]\n", nullptr, nullptr, "A4: 595 x\n", 14,
     "Error: A4 :invalid format found in @MODEL@/PaperDimension !!\n"},
    {"DimensionNoBlankAfterColon", "[VLC3500]\n", nullptr, nullptr, "A4:595 842\n", 14,
     "Error: A4 :invalid format found in @MODEL@/PaperDimension !!\n"},
    {"PaperInNeitherModelFile", "[VLC3500]\nPageSize=Letter\n", nullptr, "A4: 1 2 3 4\n",
     "A4: 595 842\n", 7, "Error: Letter: paper info not found in paperinf !!\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FilterSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One model file is missing here, so the message names the full path under the model directory in
// use, with status 1.
TEST(FilterSetupPaths, MissingModelFileNamesTheRootInUse) {
    FilterSandbox box;
    RemoveTree(box.modelDir() + "/ImagingArea");
    RunResult r = box.Run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + box.modelDir() + "/ImagingArea :cannot open file !!\n");

    // A second sandbox, because the first has already lost ImagingArea; this way only
    // PaperDimension is absent.
    FilterSandbox other;
    RemoveTree(other.modelDir() + "/PaperDimension");
    r = other.Run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + other.modelDir() + "/PaperDimension :cannot open file !!\n");
}

// The whole root is removed, yet the status is 7 rather than 1. So the paper info lookup fails
// before either model file is opened.
TEST(FilterSetupPaths, FailingPaperInfoLeavesModelFilesUnread) {
    FilterSandbox box;
    RemoveTree(box.root());
    WriteFile(box.paperInfoPath(), "a b c d\nLetter: 4 3\n");
    RunResult r = box.Run("");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "Error: A4: paper info not found in paperinf !!\n");
}

}  // namespace
}  // namespace vltest
