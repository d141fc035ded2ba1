// The settings tool run as a process under a vlprintconf_<MODEL> link: start-up, function
// list, listing, option pairs and the rc file rewrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "vlfiletool.h"
#include "vlresource.h"

namespace vltest {
namespace {

// The model every ToolTree uses unless given another. The link is named vlprintconf_ plus this
// model, and the expected paths in the cases below are built from the same string, so both must
// agree.
constexpr const char* kModel = "VLC3500";

// Enough of a function list for the option cases: three media, all colour matchings,
// ranges for Copies, Brightness and Contrast; nothing for the other rows.
constexpr const char* kFuncList =
    "[SelectionItem]\n"
    "MediaType={Plain,Thin,Thick}\n"
    "VLColorMatching={Auto,Normal,Vivid,None}\n"
    "Copies={\"1~999\"}\n"
    "Brightness={\"-20~20\"}\n"
    "Contrast={\"-20~20\"}\n";

// Only MediaType has items here, Plain and Thin. Every other row has no items and no range, so
// "-md Thick" is refused with 11 and "-copies 1" with 12, as the option cases expect.
constexpr const char* kNarrowFuncList = "[SelectionItem]\nMediaType={Plain,Thin}\n";

// The 22 setting lines as the tool writes them for the catalogue defaults.
constexpr const char* kDefaultLines =
    "MediaType=Plain\nPageSize=A4\nInputSlot=AutoSelect\nVLResolution=Fine\nCopies=1\n"
    "Collate=OFF\nVLReverse=OFF\nVLMonoColor=Auto\nVLColorMatching=Auto\nVLGray=OFF\n"
    "VLEnhanceBlkPrt=OFF\nTonerSaveMode=OFF\nVLImproveOutput=OFF\nBrightness=0\nContrast=0\n"
    "RedKey=0\nGreenKey=0\nBlueKey=0\nSaturation=0\nVLDuplex=None\nVLSkipBlank=OFF\n"
    "Language=us\n";

// Replaces every occurrence of token, left to right. For example, Replace("@ROOT@/x", "@ROOT@",
// "/tmp/r") gives "/tmp/r/x".
std::string Replace(std::string text, const std::string& token, const std::string& by) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), by);
        // The search resumes after the inserted text. A replacement that itself contains the token
        // is therefore not expanded again, and the loop cannot keep finding it.
        at += by.size();
    }
    return text;
}

// A fresh VELLMAR_ROOT holding one model's files, and the tool linked under the model's name.
class ToolTree {
  public:
    // Makes the inf directory, and with it the whole root, inside the scratch directory. It then
    // links vlprintconf_<model> in the scratch directory to the tool binary. A failed symlink is
    // recorded as a test failure, but construction still finishes.
    explicit ToolTree(std::string model = kModel) : model_(std::move(model)) {
        MakeDirs(InfDir());
        EXPECT_EQ(symlink(ToolBin().c_str(), Link().c_str()), 0);
    }

    const std::string& dir() const { return dir_.path(); }
    // The root is a subdirectory of the scratch directory, so the link and files such as other.rc
    // sit beside it and not inside it.
    std::string Root() const { return dir_ / "root"; }
    // The tool looks for its files at <root>/<model>/bin/inf/vl<model>func and vl<model>rc. The
    // error texts in the cases show these same paths.
    std::string InfDir() const { return Root() + "/" + model_ + "/bin/inf"; }
    std::string FuncPath() const { return InfDir() + "/vl" + model_ + "func"; }
    std::string RcPath() const { return InfDir() + "/vl" + model_ + "rc"; }
    // The link's own name carries the model. The tool takes the model from its program name, so
    // renaming this link changes which files it opens.
    std::string Link() const { return dir_ / ("vlprintconf_" + model_); }

    // "@DIR@" and "@ROOT@" in a text stand for the scratch directory and the root.
    std::string Expand(const std::string& text) const {
        // Lets case tables name scratch files before the scratch directory exists. A text with
        // neither placeholder comes back unchanged.
        return Replace(Replace(text, "@ROOT@", Root()), "@DIR@", dir());
    }

    // Sets only VELLMAR_ROOT, which points the tool at this tree's root rather than at the
    // built-in one.
    RunOptions Options() const {
        RunOptions opt;
        opt.env["VELLMAR_ROOT"] = Root();
        return opt;
    }

    // Expands placeholders in each argument before running the link. Because of this,
    // "@DIR@/other.rc" reaches the tool as a real path.
    RunResult Run(const std::vector<std::string>& args, RunOptions opt) const {
        std::vector<std::string> expanded;
        for (const auto& a : args)
            expanded.push_back(Expand(a));
        return vltest::Run(Link(), expanded, opt);
    }
    RunResult Run(const std::vector<std::string>& args) const { return Run(args, Options()); }

  private:
    // One fresh scratch directory per tree. It is declared before model_, so it exists by the time
    // the constructor body builds paths in it.
    TempDir dir_;
    std::string model_;
};

// ---------------------------------------------------------------------------------------
// Listing

TEST(VlprintconfListing, FullCatalogueMatchesExpectedFile) {
    // Copies the bundled model files from the source tree into the scratch root. The run then
    // lists the whole catalogue exactly as shipped.
    ToolTree tree;
    const std::string bundled = SourceDir() + "/models/VLC3500/";
    WriteFile(tree.FuncPath(), ReadFile(bundled + "vlVLC3500func"));
    WriteFile(tree.RcPath(), ReadFile(bundled + "vlVLC3500rc"));
    const std::string expected =
        ReadFile(SourceDir() + "/tests/e2e/data/vlprintconf/listing_VLC3500.txt");
    // Stops the test when the expected listing reads back empty, rather than comparing the tool's
    // output against nothing.
    ASSERT_FALSE(expected.empty());

    // With no arguments the tool prints the listing on standard output and writes nothing.
    RunResult r = tree.Run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Besides @ROOT@ and @DIR@, the stored listing holds @PROG@ for the program name. The name
    // printed is the link's path, because no argv0 is set.
    EXPECT_EQ(r.out, Replace(tree.Expand(expected), "@PROG@", tree.Link()));
}

// The heading and the paths follow the rc file's section name, the usage line the program
// name exactly as given, directory part included.
TEST(VlprintconfListing, HeadingFromRcSectionAndProgramNameAsGiven) {
    // The function list is empty, yet the listing still shows MediaType's items. The catalogue
    // printed does not depend on that file.
    ToolTree tree;
    WriteFile(tree.FuncPath(), "");
    WriteFile(tree.RcPath(), "[OTHER]\n");
    RunOptions opt = tree.Options();
    // The tool binary is run directly, but with this argv0. The model therefore comes from the
    // name VLC3500, and the run finds the VLC3500 files even though no OTHER directory exists.
    opt.argv0 = "/usr/bin/vlprintconf_VLC3500";

    RunResult r = vltest::Run(ToolBin(), {}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = tree.Expand(
        "function list : @ROOT@/OTHER/bin/inf/vlOTHERfunc\n"
        "resource file : @ROOT@/OTHER/bin/inf/vlOTHERrc\n"
        "\n"
        "Usage on OTHER:\n"
        "/usr/bin/vlprintconf_VLC3500 <[option command] [setting]>...\n"
        " -md    : MediaType\n"
        "   Plain     : Plain Paper\n");
    // Only the start and the end of the listing are compared; the rows in between are covered by
    // the full-catalogue test.
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(r.out.ends_with(" -rcfile \n The rc file full path\n"));
}

// ---------------------------------------------------------------------------------------
// Start-up: program name, model files, rc file choice

struct StartCase {
    const char* name;
    const char* argv0;     // null: the link in the scratch directory
    const char* funcList;  // null: no function list file
    const char* rc;        // null: no rc file
    // Arguments after the program name; placeholders in them are expanded.
    std::vector<std::string> args;
    // The exit status expected from the tool.
    int status;
    // Expected standard output and standard error, with placeholders expanded before comparing.
    const char* out;
    const char* err;
};

// Used by googletest when it prints a parameter in a failure message, so a failing case shows its
// name instead of raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class VlprintconfStart : public ::testing::TestWithParam<StartCase> {};

// Writes only the files the case provides and sets argv0 only when the case gives one. Every case
// here ends with a nonzero status, so an rc file that was written must read back byte for byte.
TEST_P(VlprintconfStart, StatusAndMessages) {
    const StartCase& c = GetParam();
    ToolTree tree;
    if (c.funcList != nullptr)
        WriteFile(tree.FuncPath(), c.funcList);
    if (c.rc != nullptr)
        WriteFile(tree.RcPath(), c.rc);
    RunOptions opt = tree.Options();
    if (c.argv0 != nullptr)
        opt.argv0 = tree.Expand(c.argv0);

    RunResult r = tree.Run(c.args, opt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, tree.Expand(c.out));
    EXPECT_EQ(r.err, tree.Expand(c.err));
    if (c.rc != nullptr) {
        EXPECT_EQ(ReadFile(tree.RcPath()), c.rc);
    }
}

// A model part of 32 characters; with 31 the name is still used. It is kept as a namespace-scope
// string so that the pointer from c_str() stored in kStartCases stays valid for the whole run.
const std::string kName32 = "vlprintconf_" + std::string(32, 'M');

// Status 1 marks a file that cannot be opened, 2 a refused option or argument count, and 5 a
// parameter line ahead of the rc file's section. A name without the prefix prints "No printer!" on
// standard output. An empty model part still builds paths, giving "//bin/inf/vlfunc". File errors
// come before any check of the arguments: a missing function list or rc file is reported even when
// the argument count is odd.
const StartCase kStartCases[] = {
    {"NameWithoutPrefix", "@DIR@/printconf", kFuncList, "[VLC3500]\n", {}, 1, "No printer!\n", ""},
    {"EmptyModelName",
     "vlprintconf_",
     nullptr,
     nullptr,
     {},
     1,
     "",
     "Error: @ROOT@//bin/inf/vlfunc :cannot open file !!\n"},
    {"ModelNameOf32Characters",
     kName32.c_str(),
     nullptr,
     nullptr,
     {},
     2,
     "",
     "Error: invalid option !!\n"},
    {"MissingFunctionListBeforeBadArgument",
     nullptr,
     nullptr,
     "[VLC3500]\n",
     {"-md"},
     1,
     "",
     "Error: @ROOT@/VLC3500/bin/inf/vlVLC3500func :cannot open file !!\n"},
    {"MissingRcFile",
     nullptr,
     kFuncList,
     nullptr,
     {},
     1,
     "",
     "Error: @ROOT@/VLC3500/bin/inf/vlVLC3500rc :cannot open file !!\n"},
    {"MissingRcFileBeforeBadArgument",
     nullptr,
     kFuncList,
     nullptr,
     {"-md", "Plain", "-md"},
     1,
     "",
     "Error: @ROOT@/VLC3500/bin/inf/vlVLC3500rc :cannot open file !!\n"},
    {"ParameterLineBeforeSection",
     nullptr,
     kFuncList,
     "MediaType=Thin\n[VLC3500]\n",
     {},
     5,
     "",
     "Error: invalid printer name at rc-file !!\n"},
    {"RcFileOption",
     nullptr,
     kFuncList,
     "[VLC3500]\n",
     {"-rcfile", "@DIR@/none"},
     1,
     "",
     "Error: @DIR@/none :cannot open file !!\n"},
    {"LastRcFileOptionWins",
     nullptr,
     kFuncList,
     "[VLC3500]\n",
     {"-md", "Plain", "-rcfile", "@DIR@/a", "-rcfile", "@DIR@/b"},
     1,
     "",
     "Error: @DIR@/b :cannot open file !!\n"},
    // Only odd positions count: here "-rcfile" is a setting, and the default file is loaded.
    {"RcFileOptionInSettingPosition",
     nullptr,
     kFuncList,
     "[VLC3500]\n",
     {"-md", "-rcfile", "@DIR@/none", "x"},
     2,
     "",
     "Error: -md -rcfile :invalid option !!\n"},
    {"RcFileOptionWithoutPath",
     nullptr,
     kFuncList,
     "[VLC3500]\n",
     {"-md", "Plain", "-rcfile"},
     2,
     "",
     "Error: invalid option !!\n"},
    {"OneArgument",
     nullptr,
     kFuncList,
     "[VLC3500]\n",
     {"-md"},
     2,
     "",
     "Error: invalid option !!\n"},
};

// The name generator turns each case's name into the test name. The names therefore have to be
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, VlprintconfStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With 31 characters the error names the full path built from the model. This shows the name was
// used and the run stopped only at the missing file.
TEST(VlprintconfStartLimits, ModelNameOf31CharactersIsUsed) {
    const std::string model(31, 'M');
    ToolTree tree(model);
    RunResult r = tree.Run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + tree.FuncPath() + " :cannot open file !!\n");
}

// The built-in root is /opt/vellmar unless the build chose another (the Debian package does).
TEST(VlprintconfStartLimits, EmptyRootMeansTheBuiltInRoot) {
    // A model with no files under the built-in root, so the run must fail on the function list
    // there.
    ToolTree tree("VLNOSUCHMODEL");
    // A fresh RunOptions, so that the empty VELLMAR_ROOT below is the only variable set.
    RunOptions opt;
    opt.env["VELLMAR_ROOT"] = "";
    RunResult r = tree.Run({}, opt);
    EXPECT_EQ(r.status, 1);
    // VL_MODEL_ROOT is the build's built-in root. Building the expected path from it keeps the
    // test valid for any build.
    EXPECT_EQ(r.err, std::string("Error: ") + VL_MODEL_ROOT +
                         "/VLNOSUCHMODEL/bin/inf/vlVLNOSUCHMODELfunc :cannot open file !!\n");
}

// Paths of 1024 characters are used as they are; longer ones are refused with code 2.
TEST(VlprintconfStartLimits, PathsUpTo1024Characters) {
    ToolTree tree;
    // The part the tool appends to the root: 30 characters.
    const std::string tail = "/VLC3500/bin/inf/vlVLC3500func";
    for (size_t length : {1024u, 1025u}) {
        RunOptions opt;
        // The root is "/" plus length − 31 letters, so root and tail together come to exactly
        // length characters. For 1024 that is a 994-character root and a 1024-character path. For
        // 1025 the run is refused with 2 and opens no file.
        opt.env["VELLMAR_ROOT"] = "/" + std::string(length - tail.size() - 1, 'r');
        RunResult r = tree.Run({}, opt);
        // Attaches the length to any failure reported in this iteration.
        SCOPED_TRACE(length);
        if (length == 1024) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      "Error: " + *opt.env["VELLMAR_ROOT"] + tail + " :cannot open file !!\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "Error: invalid option !!\n");
        }
    }

    // With the model's files in place, the second half tests the limit on an -rcfile path instead
    // of the built path.
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), "[VLC3500]\n");
    for (size_t length : {1024u, 1025u}) {
        // length − 1 letters and a final slash, a relative path of exactly length characters that
        // names no existing file. An accepted path fails at open with status 1; a refused one gets
        // status 2 before any open.
        const std::string path = std::string(length - 1, 'p') + "/";
        RunResult r = tree.Run({"-rcfile", path});
        SCOPED_TRACE(length);
        if (length == 1024) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Error: " + path + " :cannot open file !!\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "Error: invalid option !!\n");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Function list rules, seen through the pairs that they allow

struct Probe {
    // A command and its setting, run as one pair.
    std::vector<std::string> args;
    int status;  // 0 allowed, 11 item not enabled, 12 out of range, 2 not an item
};

struct FuncListCase {
    const char* name;
    const char* funcList;
    // Run in order against one tree.
    std::vector<Probe> probes;
};

void PrintTo(const FuncListCase& c, std::ostream* os) {
    *os << c.name;
}

class VlprintconfFuncList : public ::testing::TestWithParam<FuncListCase> {};

// Probes share one tree, so a probe with status 0 leaves a rewritten rc file for the next one.
// Only each run's exit status is checked.
TEST_P(VlprintconfFuncList, AllowsExactlyTheListedSettings) {
    const FuncListCase& c = GetParam();
    ToolTree tree;
    WriteFile(tree.FuncPath(), c.funcList);
    WriteFile(tree.RcPath(), "[VLC3500]\n");
    for (const Probe& p : c.probes) {
        RunResult r = tree.Run(p.args);
        // Every probe has exactly two arguments, which this message relies on. It shows the pair
        // and the tool's standard error.
        EXPECT_EQ(r.status, p.status) << p.args[0] << " " << p.args[1] << ": " << r.err;
    }
}

// A token that is no item of the row's catalogue, such as Foo, is refused with 2. A known item
// missing from the list, such as Thick, is refused with 11. Ranges keep their decimal prefixes:
// "x~9y" allows 0 to 9. Bounds stop at the 16-bit ends, so 40000 becomes 32767 and −99999 becomes
// −32768. "[SelectionItem]\r" is not the section, so nothing after it counts. Without the section,
// Copies allows only 0, and VLSkipBlank accepts ON regardless.
const FuncListCase kFuncListCases[] = {
    {"BraceListIgnoresUnknownTokens",
     "[SelectionItem]\nMediaType={Plain,Foo,Thin}\n",
     {{{"-md", "Plain"}, 0}, {{"-md", "Thin"}, 0}, {{"-md", "Thick"}, 11}, {{"-md", "Foo"}, 2}}},
    {"MissingClosingBraceDropsLastToken",
     "[SelectionItem]\nMediaType={Plain,Thin\n",
     {{{"-md", "Plain"}, 0}, {{"-md", "Thin"}, 11}}},
    {"ValueWithoutBraceIgnored", "[SelectionItem]\nMediaType=Plain\n", {{{"-md", "Plain"}, 11}}},
    {"TokensCompareExactly",
     "[SelectionItem]\nMediaType={,plain,Thin,}\n",
     {{{"-md", "Plain"}, 11}, {{"-md", "Thin"}, 0}}},
    {"LinesForOneKeyAddUp",
     "[SelectionItem]\nMediaType={Plain}\nMediaType={Thin}\n",
     {{{"-md", "Plain"}, 0}, {{"-md", "Thin"}, 0}, {{"-md", "Thick"}, 11}}},
    {"QuotedRangeInEitherOrder",
     "[SelectionItem]\nBrightness={\"20~-20\"}\n",
     {{{"-brit", "-20"}, 0}, {{"-brit", "20"}, 0}, {{"-brit", "21"}, 12}, {{"-brit", "-21"}, 12}}},
    {"UnquotedRangeIgnored",
     "[SelectionItem]\nCopies={1~999}\n",
     {{{"-copies", "1"}, 12}, {{"-copies", "0"}, 0}}},
    {"LaterRangeReplacesEarlier",
     "[SelectionItem]\nCopies={\"1~5\"}\nCopies={\"10~20\"}\n",
     {{{"-copies", "5"}, 12}, {{"-copies", "10"}, 0}, {{"-copies", "20"}, 0}}},
    {"RangeNumbersReadAsDecimalPrefixes",
     "[SelectionItem]\nCopies={\"x~9y\"}\"junk\n",
     {{{"-copies", "0"}, 0}, {{"-copies", "9"}, 0}, {{"-copies", "10"}, 12}}},
    {"BlanksAndTabsRemovedFirst",
     "[ Selection Item ]\n Copies = { \"1 ~ 999\" }\n\tMedia Type\t= {Plain , Thin}\n",
     {{{"-copies", "999"}, 0}, {{"-copies", "1000"}, 12}, {{"-md", "Thin"}, 0}}},
    {"BoundsBeyond16BitsHeldAtTheEnds",
     "[SelectionItem]\nCopies={\"1~40000\"}\nBrightness={\"-99999~0\"}\n",
     {{{"-copies", "32767"}, 0},
      {{"-copies", "1"}, 0},
      {{"-copies", "0"}, 12},
      {{"-copies", "32768"}, 12},
      {{"-brit", "-32768"}, 0}}},
    {"LinesBeforeSectionIgnored",
     "MediaType={Plain}\n[SelectionItem]\nCopies={\"1~9\"}\n",
     {{{"-md", "Plain"}, 11}, {{"-copies", "9"}, 0}}},
    {"OtherSectionClosesIt",
     "[SelectionItem]\n[Other]\nMediaType={Plain}\n",
     {{{"-md", "Plain"}, 11}}},
    {"SectionReopened",
     "[SelectionItem]\n[Other]\n[SelectionItem]\nMediaType={Plain}\n",
     {{{"-md", "Plain"}, 0}}},
    {"CommentsUnknownKeysAndBareKeysSkipped",
     "[SelectionItem]\n#MediaType={Plain}\nmediatype={Plain}\nMediaType\n"
     "VLColorMatching={Vivid}\n",
     {{{"-md", "Plain"}, 11}, {{"-cm", "Vivid"}, 0}}},
    {"CarriageReturnsSpoilTheSectionLine",
     "[SelectionItem]\r\nMediaType={Plain}\r\nCopies={\"1~9\"}\r\n",
     {{{"-md", "Plain"}, 11}, {{"-copies", "9"}, 12}}},
    {"NoSectionLeavesInitialState",
     "MediaType={Plain}\n",
     {{{"-md", "Plain"}, 11}, {{"-sb", "ON"}, 0}, {{"-copies", "0"}, 0}, {{"-copies", "1"}, 12}}},
};

// The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Cases, VlprintconfFuncList, ::testing::ValuesIn(kFuncListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Option pairs

constexpr const char* kStartRc = "[VLC3500]\nMediaType=Thick\nBrightness=3\n";
// A target for -rcfile with a comment and a different section. Rewrites of it must keep "[OTHER]"
// and its Copies=7.
constexpr const char* kOtherRc = "# other\n[OTHER]\nCopies=7\n";

// The file a run is expected to rewrite: neither, the model's rc file, or other.rc.
enum class Written { kNone, kDefault, kOther };

struct OptionCase {
    const char* name;
    const char* funcList;  // null: kFuncList
    std::vector<std::string> args;
    int status;
    // Expected standard error, with placeholders expanded.
    const char* err;
    // Which file must change. The file not named here is compared byte for byte with its starting
    // text.
    Written written;
    std::vector<std::string> lines;  // lines the rewritten file holds
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class VlprintconfOptions : public ::testing::TestWithParam<OptionCase> {};

// Each case starts from the same two rc files. Standard output must stay empty, whether the run
// succeeds or fails.
TEST_P(VlprintconfOptions, AppliesPairsOrRefusesTheRun) {
    const OptionCase& c = GetParam();
    ToolTree tree;
    WriteFile(tree.FuncPath(), c.funcList != nullptr ? c.funcList : kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    const std::string other = tree.dir() + "/other.rc";
    WriteFile(other, kOtherRc);

    RunResult r = tree.Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, tree.Expand(c.err));
    EXPECT_EQ(r.out, "");

    const std::string rc = ReadFile(tree.RcPath());
    const std::string otherRc = ReadFile(other);
    if (c.written != Written::kDefault) {
        EXPECT_EQ(rc, kStartRc);
    }
    if (c.written != Written::kOther) {
        EXPECT_EQ(otherRc, kOtherRc);
    }
    // Lines are matched whole. With a newline added in front and behind, "MediaType=Plain" matches
    // only as "\nMediaType=Plain\n". The leading newline added here lets the file's first line
    // match too.
    const std::string written = "\n" + (c.written == Written::kOther ? otherRc : rc);
    for (const auto& line : c.lines) {
        EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos) << line << written;
    }
}

// Numbers keep their decimal prefix: "5x" is 5, and "x" is 0. A refused pair refuses the whole run
// and writes no file, even after earlier pairs were accepted. Pairs given before -rcfile are
// written into the file it names, not into the default. Once other.rc is loaded, rows it lacks
// take their defaults, so MediaType is written as Plain.
const OptionCase kOptionCases[] = {
    {"LaterPairWins",
     nullptr,
     {"-md", "Thin", "-md", "Plain"},
     0,
     "",
     Written::kDefault,
     {"MediaType=Plain", "Brightness=3"}},
    {"SelectionAndNumbers",
     nullptr,
     {"-cm", "Vivid", "-copies", "999", "-brit", "-20"},
     0,
     "",
     Written::kDefault,
     {"VLColorMatching=Vivid", "Copies=999", "Brightness=-20", "MediaType=Thick"}},
    {"NumberWithTrailingText",
     nullptr,
     {"-brit", "5x"},
     0,
     "",
     Written::kDefault,
     {"Brightness=5"}},
    {"NumberWithoutDigitsIsZero",
     nullptr,
     {"-brit", "x"},
     0,
     "",
     Written::kDefault,
     {"Brightness=0"}},
    {"SkipBlankNeedsNoFunctionListLine",
     kNarrowFuncList,
     {"-sb", "ON"},
     0,
     "",
     Written::kDefault,
     {"VLSkipBlank=ON"}},
    {"CopiesZeroWithoutRange",
     kNarrowFuncList,
     {"-copies", "0"},
     0,
     "",
     Written::kDefault,
     {"Copies=0"}},
    {"UnknownItem",
     nullptr,
     {"-md", "Plain", "-cm", "Foo"},
     2,
     "Error: -cm Foo :invalid option !!\n",
     Written::kNone,
     {}},
    {"ItemNameIsCaseSensitive",
     nullptr,
     {"-md", "plain"},
     2,
     "Error: -md plain :invalid option !!\n",
     Written::kNone,
     {}},
    {"UnknownCommand",
     nullptr,
     {"-xyz", "1"},
     2,
     "Error: -xyz 1 :invalid option !!\n",
     Written::kNone,
     {}},
    {"LanguageHasNoCommand",
     nullptr,
     {"-Language", "canada"},
     2,
     "Error: -Language canada :invalid option !!\n",
     Written::kNone,
     {}},
    {"ItemNotEnabled",
     kNarrowFuncList,
     {"-md", "Thick"},
     11,
     "Error: -md Thick :prohibited item is selected !!\n",
     Written::kNone,
     {}},
    {"CopiesWithoutRange",
     kNarrowFuncList,
     {"-copies", "1"},
     12,
     "Error: -copies 1 :out of setting range !!\n",
     Written::kNone,
     {}},
    {"OutOfRangeAfterAcceptedPair",
     nullptr,
     {"-md", "Plain", "-brit", "21"},
     12,
     "Error: -brit 21 :out of setting range !!\n",
     Written::kNone,
     {}},
    {"ThreeArguments",
     nullptr,
     {"-md", "Plain", "-md"},
     2,
     "Error: invalid option !!\n",
     Written::kNone,
     {}},
    {"RcFileAlone",
     nullptr,
     {"-rcfile", "@DIR@/other.rc"},
     0,
     "",
     Written::kOther,
     {"[OTHER]", "Copies=7", "MediaType=Plain"}},
    {"RcFileFirstThenPair",
     nullptr,
     {"-rcfile", "@DIR@/other.rc", "-md", "Thin"},
     0,
     "",
     Written::kOther,
     {"MediaType=Thin"}},
    {"RcFileAsLastPairEndsApplying",
     nullptr,
     {"-md", "Plain", "-rcfile", "@DIR@/other.rc"},
     0,
     "",
     Written::kOther,
     {"MediaType=Plain", "Copies=7"}},
    // The pair after a skipped "-rcfile" pair is applied without a second look at "-rcfile".
    {"SecondRcFilePairIsAnOption",
     nullptr,
     {"-rcfile", "@DIR@/missing", "-rcfile", "@DIR@/other.rc", "-md", "Plain"},
     2,
     "Error: -rcfile @DIR@/other.rc :invalid option !!\n",
     Written::kNone,
     {}},
};

// The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Cases, VlprintconfOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The command, a blank and the setting must fit 1023 characters, even for a valid pair.
TEST(VlprintconfOptionLimits, PairUpTo1023Characters) {
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    const std::string command = "-brit";
    // Pads the setting with zeros so that the command, a blank and the setting together make total
    // characters. For 1024 that is 5 + 1 + 1018, where the setting is 1017 zeros and a 5. The
    // zeros read as decimal, so the value stays 5.
    const auto setting = [&](size_t total) {
        return std::string(total - command.size() - 2, '0') + "5";
    };

    // Runs first, so that the refused run can be seen to leave kStartRc untouched.
    RunResult refused = tree.Run({command, setting(1024)});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "Error: invalid option !!\n");
    EXPECT_EQ(ReadFile(tree.RcPath()), kStartRc);

    RunResult accepted = tree.Run({command, setting(1023)});
    EXPECT_EQ(accepted.status, 0);
    EXPECT_EQ(accepted.err, "");
    EXPECT_NE(ReadFile(tree.RcPath()).find("\nBrightness=5\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The rewrite

// Loads a file into this process's settings record and restores the record afterwards.
std::map<std::string, std::string> LoadedSettings(const std::string& path) {
    // Runs the tool's own loader inside this test process. LoadRcFile fills the shared g_rcInfo
    // and tblVlParams, so both are copied first. The key "[" holds the section name, and every
    // other key holds the row's value as text.
    const RcInfo savedInfo = g_rcInfo;
    std::vector<RcParam> savedRows(tblVlParams, tblVlParams + kVlParamCount);
    std::map<std::string, std::string> settings;
    EXPECT_EQ(LoadRcFile(path.c_str(), &g_rcInfo), 0);
    settings["["] = g_rcInfo.szPrinterName;
    for (int row = 0; row < kVlParamCount; ++row) {
        const RcParam& p = tblVlParams[row];
        // A selection row stores the index of an item in its catalogue and is shown by that item's
        // name. Other rows are shown as their decimal number.
        settings[p.pszKey] =
            IsSelectionRow(row) ? p.ppszCmdItem[p.nIndex] : std::to_string(p.nValue);
    }
    // Puts the rows and the record back, so that other tests in this process see the tables as
    // before.
    std::copy(savedRows.begin(), savedRows.end(), tblVlParams);
    g_rcInfo = savedInfo;
    return settings;
}

// The rc file mixes comments, a blank line, a spaced section heading, an unknown key and an item
// outside the catalogue. This checks what the rewrite keeps from such input.
TEST(VlprintconfRewrite, WritesExactlySectionAndTwentyTwoLines) {
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(),
              "# settings\n\n[ VLC3500 ]\nLanguage = canada\nUnknownKey=1\nBrightness=-5\n"
              "PageSize=Letter\n# again\nMediaType=NoSuchItem\nCopies=70000\nVLSkipBlank=ON\n");
    // The mode is fixed and the inode recorded, so that after the run the file can be shown to be
    // new yet carry the same mode.
    ASSERT_EQ(chmod(tree.RcPath().c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(tree.RcPath().c_str(), &before), 0);

    RunResult r;
    {
        // The braces bound the guard's lifetime to this one run.
        UmaskGuard mask(0077);
        r = tree.Run({"-md", "Thin", "-cont", "-20"});
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    // Loaded values are written back unchecked: 70000 was loaded as its low 16 bits.
    const std::string expected =
        "[VLC3500]\nMediaType=Thin\nPageSize=Letter\nInputSlot=AutoSelect\nVLResolution=Fine\n"
        "Copies=4464\nCollate=OFF\nVLReverse=OFF\nVLMonoColor=Auto\nVLColorMatching=Auto\n"
        "VLGray=OFF\nVLEnhanceBlkPrt=OFF\nTonerSaveMode=OFF\nVLImproveOutput=OFF\n"
        "Brightness=-5\nContrast=-20\nRedKey=0\nGreenKey=0\nBlueKey=0\nSaturation=0\n"
        "VLDuplex=None\nVLSkipBlank=ON\nLanguage=canada\n";
    EXPECT_EQ(ReadFile(tree.RcPath()), expected);

    // The administrator's mode stays, whatever the umask; the lock file stays beside.
    struct stat st {};
    ASSERT_EQ(stat(tree.RcPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A changed inode shows that a new file was put in place of the old one.
    EXPECT_NE(st.st_ino, before.st_ino) << "replaced, not written in place";
    // Besides the lock file, no new file is left in the directory.
    EXPECT_EQ(ListDir(tree.InfDir()),
              (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc", "vlVLC3500rc.lock"}));

    // The file reads back into the settings that were written.
    std::map<std::string, std::string> loaded = LoadedSettings(tree.RcPath());
    EXPECT_EQ(loaded["["], "VLC3500");
    // Rebuilds the text from the loaded values in row order. Equality with what was written shows
    // that each written value loads back to itself.
    std::string roundTrip = "[" + loaded["["] + "]\n";
    for (int row = 0; row < kVlParamCount; ++row) {
        roundTrip +=
            std::string(tblVlParams[row].pszKey) + "=" + loaded[tblVlParams[row].pszKey] + "\n";
    }
    EXPECT_EQ(roundTrip, expected);
}

// The rc file has no section, so the heading comes from the model in the program name. Every row
// takes its default; Plain is MediaType's default anyway.
TEST(VlprintconfRewrite, SectionFromProgramNameWhenRcFileHasNone) {
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), "# nothing but a comment\n");
    RunResult r = tree.Run({"-md", "Plain"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(tree.RcPath()), std::string("[VLC3500]\n") + kDefaultLines);
}

// The names of the files made in dir while fn runs, in order.
template <typename Fn>
std::vector<std::string> FilesCreatedDuring(const std::string& dir, Fn fn) {
    // Collects the names from IN_CREATE events only, in the order the kernel queued them.
    std::vector<std::string> names;
    // The watch is non-blocking, so the read loop below ends once the queue is empty instead of
    // waiting for more events.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The watch is set before fn runs, so every file created during it is queued.
    EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
    fn();
    // The alignment makes it valid to read an inotify_event at the start of the buffer.
    alignas(inotify_event) char buf[4096];
    // Reads again while events remain, so more than 4096 bytes of events are still collected.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            names.emplace_back(event->name);
            // Each record is the fixed header followed by len bytes that hold the name and its
            // padding.
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(fd);
    return names;
}

// The new rc file is written beside the old one under a name only the tool makes, so that
// removing the tool's leftovers by that name never takes an administrator's copy with it.
TEST(VlprintconfRewrite, NewFileHasANameOnlyTheToolMakes) {
    // The planted .backup file must survive the run unchanged.
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    WriteFile(tree.RcPath() + ".backup", "kept");
    RunResult r;
    const std::vector<std::string> created = FilesCreatedDuring(tree.InfDir(), [&] {
        r = tree.Run({"-md", "Plain"});
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Exactly two files are created: the lock file first, then the new file. The rename that puts
    // the new file in place of the rc file raises a move event, not a create event, so the rc name
    // does not appear.
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0], "vlVLC3500rc.lock");
    EXPECT_TRUE(std::regex_match(created[1], std::regex(R"(vlVLC3500rc\.vlprintconf-\w{6})")))
        << created[1];
    EXPECT_EQ(ReadFile(tree.RcPath() + ".backup"), "kept");
    EXPECT_EQ(ListDir(tree.InfDir()),
              (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc", "vlVLC3500rc.backup",
                                        "vlVLC3500rc.lock"}));
}

// Tests run as root, where permission bits do not stop a write; the failures are made with
// means that hold for root too. Each must leave the old rc file and no new file behind.

TEST(VlprintconfRewriteFailure, WriteRefusedByFileSizeLimit) {
    // Each of these failure tests checks the status, the message, the old file's text and that no
    // temporary file remains.
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    // A file size limit of 0 makes every write to a regular file fail (EFBIG, with SIGXFSZ
    // ignored); the pipes to the test are not affected.
    RunResult r = vltest::Run(
        "/bin/sh",
        {"-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"", tree.Link(), "-md", "Plain"},
        tree.Options());
    EXPECT_EQ(r.status, 1);
    // The text after the path is the system's message for the write error.
    EXPECT_EQ(r.err, "ERROR: Cannot rewrite " + tree.RcPath() + ": File too large\n");
    EXPECT_EQ(ReadFile(tree.RcPath()), kStartRc);
    EXPECT_EQ(ListDir(tree.InfDir()),
              (std::vector<std::string>{"vlVLC3500func", "vlVLC3500rc", "vlVLC3500rc.lock"}));
}

TEST(VlprintconfRewriteFailure, RenameOverADirectoryRefused) {
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    // A directory opens for reading as an empty rc file, but no file can be renamed over it.
    const std::string rcDir = tree.dir() + "/rcdir";
    MakeDirs(rcDir);
    WriteFile(rcDir + "/keep", "x");

    RunResult r = tree.Run({"-rcfile", rcDir, "-md", "Plain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Cannot rewrite " + rcDir + ": Is a directory\n");
    EXPECT_EQ(ReadFile(rcDir + "/keep"), "x");
    // The scratch directory gains only the lock file, with no temporary file left beside rcdir.
    EXPECT_EQ(ListDir(tree.dir()),
              (std::vector<std::string>{"rcdir", "rcdir.lock", "root", "vlprintconf_VLC3500"}));
}

TEST(VlprintconfRewriteFailure, LinkWithoutAPlaceToWrite) {
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    // The rc file read from standard input: a link to a pipe, with no file to replace.
    RunOptions opt = tree.Options();
    // Standard input carries an rc file, so loading from /proc/self/fd/0 succeeds and the run
    // fails only at the rewrite.
    opt.stdinData = "[VLC3500]\n";
    RunResult r = tree.Run({"-rcfile", "/proc/self/fd/0", "-md", "Plain"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: Cannot rewrite /proc/self/fd/0: cannot follow the link: No such file or "
              "directory\n");
    // The default rc file was never the target, and it stays as written.
    EXPECT_EQ(ReadFile(tree.RcPath()), kStartRc);
}

// ---------------------------------------------------------------------------------------
// The rc file's lock

// The lock file is open to the rc file's writers only: anyone who can open a file can flock
// it, and a held lock stops every rewrite.
struct LockModeCase {
    const char* name;
    // Mode given to the rc file before the run.
    mode_t rcMode;
    int oldLockMode;  // -1: no lock file yet
    // The lock file's mode expected after the run.
    mode_t lockMode;
};

class VlprintconfLockMode : public testing::TestWithParam<LockModeCase> {};

// The lock file gets read and write for each class that may write the rc file, and nothing for the
// rest. 0664 gives 0660, and 0644 gives 0600. An existing lock file is brought to the same mode.
TEST_P(VlprintconfLockMode, OnlyTheRcFilesWritersMayOpenIt) {
    const LockModeCase& c = GetParam();
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    ASSERT_EQ(chmod(tree.RcPath().c_str(), c.rcMode), 0);
    const std::string lock = tree.RcPath() + ".lock";
    if (c.oldLockMode >= 0) {
        WriteFile(lock, "");
        ASSERT_EQ(chmod(lock.c_str(), static_cast<mode_t>(c.oldLockMode)), 0);
    }
    RunResult r;
    {
        // A umask of 0 during the run means any bits missing from the lock file's mode were left
        // out by the tool, not by the umask.
        UmaskGuard mask(0);
        r = tree.Run({"-md", "Plain"});
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lockMode);
}

const LockModeCase kLockModeCases[] = {
    {"OwnerWrites", 0644, -1, 0600},
    {"GroupWrites", 0664, -1, 0660},
    {"OwnerOnly", 0600, -1, 0600},
    {"OldReadableLockIsClosed", 0644, 0644, 0600},
    {"OldGroupLockOfAnOwnerOnlyFile", 0640, 0666, 0600},
};

INSTANTIATE_TEST_SUITE_P(Cases, VlprintconfLockMode, testing::ValuesIn(kLockModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock file did not exist before this run, so it was created by root, yet it must end up with
// the rc file's owner and group.
TEST(VlprintconfLock, TakesTheRcFilesOwnerAndGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give the rc file another owner";
    }
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    // Gives the rc file uid and gid 65534, which differ from root's.
    ASSERT_EQ(chown(tree.RcPath().c_str(), 65534, 65534), 0);
    ASSERT_EQ(tree.Run({"-md", "Plain"}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((tree.RcPath() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

// A user who may read the rc file but not write it cannot open the lock, so cannot hold it.
TEST(VlprintconfLock, UserWhoCannotWriteTheRcFileCannotOpenTheLock) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "running the tool as another user needs root and setpriv";
    }
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    // Root's run creates the lock file, so the next run finds it in place.
    ASSERT_EQ(tree.Run({"-md", "Thick"}).status, 0);  // root's run leaves the lock file
    // Opens every directory from inf up to the scratch directory, inclusive, to 0755. Each step
    // cuts the last component: inf, bin, VLC3500, root, then the scratch directory itself. This
    // lets the other user reach and read the rc file.
    for (std::string dir = tree.InfDir(); dir.size() >= tree.dir().size();
         dir = dir.substr(0, dir.rfind('/'))) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
    }
    const std::string lock = tree.RcPath() + ".lock";
    // Runs the tool as uid and gid 65534 with no supplementary groups. It can read the rc file, so
    // it fails only when it opens the lock file.
    RunResult r = vltest::Run(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", tree.Link(), "-md", "Plain"},
        tree.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Cannot rewrite " + tree.RcPath() + ": cannot open the lock file " +
                         lock + ": Permission denied\n");
    // The rc file still holds Thick from root's run, so the refused run wrote nothing.
    EXPECT_NE(ReadFile(tree.RcPath()).find("MediaType=Thick"), std::string::npos);
}

// Another run holds the lock: a waiting run says so once after about a second, and gives up
// with an error after the bound (shortened through VLPRINTCONF_LOCK_SECONDS).
struct LockWaitCase {
    const char* name;
    // Passed to the tool as VLPRINTCONF_LOCK_SECONDS, and also used in the expected message.
    const char* boundSeconds;
    bool releaseAfterNotice;  // else the lock stays held until the run ends
    // The exit status expected from the tool.
    int status;
    // Whether the INFO line that the run waits is expected.
    bool info;
    // Whether the ERROR line that the run gives up is expected.
    bool error;
};

class VlprintconfLockWait : public testing::TestWithParam<LockWaitCase> {};

TEST_P(VlprintconfLockWait, SaysItWaitsAndGivesUpAfterTheBound) {
    const LockWaitCase& c = GetParam();
    ToolTree tree;
    WriteFile(tree.FuncPath(), kFuncList);
    WriteFile(tree.RcPath(), kStartRc);
    const std::string lock = tree.RcPath() + ".lock";
    // O_CLOEXEC keeps this descriptor out of the child. The lock is held on the test's own open
    // file, so the child's flock on its own open of the lock file has to wait.
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    RunOptions opt = tree.Options();
    opt.env["VLPRINTCONF_LOCK_SECONDS"] = c.boundSeconds;
    // Timed from before the child starts, so the wait measured is never shorter than the child's.
    const auto start = std::chrono::steady_clock::now();
    Child child(tree.Link(), {"-md", "Plain"}, opt);
    if (c.releaseAfterNotice) {
        // Once the run sleeps between its tries, a second and a half more is past the notice.
        EXPECT_TRUE(WaitForSyscall(child.pid(), SYS_clock_nanosleep));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        flock(held, LOCK_UN);
    }
    // Waits for the tool to exit and collects its status and output.
    RunResult r = child.Wait();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Closing the descriptor releases the lock if it is still held, before the next case.
    close(held);

    EXPECT_EQ(r.status, c.status);
    std::string expected;
    if (c.info) {
        expected += "INFO: Waiting for another run that holds " + lock + "\n";
    }
    if (c.error) {
        expected += "ERROR: Cannot rewrite " + tree.RcPath() + ": " + lock +
                    " is still held by another run after " + c.boundSeconds + " s\n";
        // A run that gives up must have waited at least the bound.
        EXPECT_GE(waited, std::chrono::seconds(std::atoi(c.boundSeconds)));
        EXPECT_EQ(ReadFile(tree.RcPath()), kStartRc);
    } else {
        EXPECT_NE(ReadFile(tree.RcPath()).find("MediaType=Plain"), std::string::npos);
    }
    EXPECT_EQ(r.err, expected);
}

// With a bound of 2 the run reports both the wait and the failure. A bound of 0 gives up before
// the notice is due. With 30 the lock is released after the notice, and the run writes
// MediaType=Plain.
const LockWaitCase kLockWaitCases[] = {
    {"HeldPastTheBound", "2", false, 1, true, true},
    {"BoundBeforeTheNotice", "0", false, 1, false, true},
    {"ReleasedWhileWaiting", "30", true, 0, true, false},
};

// The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Cases, VlprintconfLockWait, testing::ValuesIn(kLockWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vltest
