// --help and --version of every program: text on stdout, status 0, nothing on stderr.
#include <gtest/gtest.h>

#include "process.h"

namespace vltest {
namespace {

struct HelpCase {
    const char* name;
    std::string program;  // path of the built program
    std::optional<std::string> argv0;
    std::string arg;
    std::string outStart;  // the output's first characters
};

class ProgramHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(ProgramHelp, PrintsToStdoutAndSucceeds) {
    const HelpCase& c = GetParam();
    TempDir dir;  // an empty model root: help and version need no model files
    RunOptions opt;
    opt.argv0 = c.argv0;
    opt.env["VELLMAR_ROOT"] = dir.path();
    RunResult r = vltest::Run(c.program, {c.arg}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

const std::string kVersion = VL_VERSION;

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramHelp,
    ::testing::Values(
        HelpCase{"FilterHelp", FilterBin(), {}, "--help", "Usage: rastertovellmar -pi PAPERINFO"},
        HelpCase{
            "FilterVersion", FilterBin(), {}, "--version", "rastertovellmar " + kVersion + "\n"},
        HelpCase{"ToolHelp", ToolBin(), "vlprintconf_VLC3500", "--help",
                 "Usage: vlprintconf_MODEL"},
        HelpCase{"ToolShortHelp", ToolBin(), "vlprintconf_VLC3500", "-h",
                 "Usage: vlprintconf_MODEL"},
        HelpCase{"ToolHelpWithoutModel", ToolBin(), "vlprintconf", "--help",
                 "Usage: vlprintconf_MODEL"},
        HelpCase{"ToolVersion", ToolBin(), "vlprintconf_VLC3500", "--version",
                 "vlprintconf " + kVersion + "\n"},
        HelpCase{"JobInfoHelp", JobInfoBin(), {}, "--help", "usage: vljobinfo JOB"},
        HelpCase{"JobInfoVersion", JobInfoBin(), {}, "--version", "vljobinfo " + kVersion + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vltest
