// The PJL envelope: header lines for settings and job variables, and the trailer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "jobdecode.h"
#include "pjl.h"
#include "process.h"
#include "rastertovellmar.h"
#include "send.h"

namespace {

// The environment names the envelope reads; the child unsets each before setting a case's values,
// so nothing inherited from the test run reaches the header.
const char* const kJobVariables[] = {"PASSWORD", "OWNER", "TITLE", "VLREDVAL", "OUTPUTTRAY"};

// The catalogue defaults as the job record holds them.
PjpInfo DefaultJob() {
    // Zero-initialised, so the fields not set here, such as slot, media type and duplex, are 0 in
    // the defaults, and each case changes only what it tests.
    PjpInfo job{};
    job.nPaperSize = 9;
    job.nResolution = 2;
    job.nColorMode = 2;
    job.nColorMatching = 3;
    job.nPixelWidth = 2;
    job.nPixelHeight = 2;
    // 2 pixels of 3 bytes each give 6 bytes per line.
    job.nBytesPerLine = 6;
    return job;
}

// Runs a job without pages through the envelope in a child process (the envelope goes to
// stdout, one job per process); returns everything the child wrote to stdout.
std::string RunEnvelope(PjpInfo job, const std::map<std::string, std::string>& env) {
    vltest::TempDir tmp;
    const std::string outPath = tmp / "out";
    // Flushing before fork keeps the parent's buffered output from being written twice, once by
    // each process.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* name : kJobVariables)
            unsetenv(name);
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        // stdout now goes to the file; exit code 2 marks that it could not be opened.
        if (!freopen(outPath.c_str(), "wb", stdout))
            _exit(2);
        // The devmode counters and ctx's band height start at values the job start must replace,
        // so the check below can see that it did.
        WinDevmode dev{7, 7};
        SendContext ctx{};
        ctx.pDevmode = &dev;
        MBeginJob(&job, &ctx);
        // After MBeginJob the band height must equal the job's pixel height, 2 for the default
        // job, and both page counters must be 0; the outcome travels back as exit code 0 or 3.
        bool reset =
            ctx.nBandHeight == job.nPixelHeight && dev.nPageFileNo == 0 && dev.nPrintedPages == 0;
        MEndJob(&ctx);
        fflush(stdout);
        // _exit leaves the child without running exit handlers or the copied gtest state; stdout
        // was flushed just before, so nothing is lost.
        _exit(reset ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the job start must reset the band height and the page counters";
    return vltest::ReadFile(outPath);
}

// The PJL universal exit language sequence, which starts the header and appears twice in the
// trailer.
const std::string kUel = "\x1B%-12345X";
// The exact header for DefaultJob with no variables; each case below is written as edits of this
// text.
const std::string kDefaultHeader = kUel +
                                   "@PJL \n"
                                   "@PJL SET HOLD=OFF\n"
                                   "@PJL SET SPECIALRED=0x000000\n"
                                   "@PJL SET STRINGCODESET=UTF8\n"
                                   "@PJL SET PAPER=A4\n"
                                   "@PJL SET RENDERMODE=COLOR\n"
                                   "@PJL SET COLORADAPT=ON\n"
                                   "@PJL SET ECONOPRINT=OFF\n"
                                   "@PJL SET APTMODE=ON\n"
                                   "@PJL SET DUPLEX=OFF\n"
                                   "@PJL SET MEDIATYPE=REGULAR\n"
                                   "@PJL SET MANUALFEED=OFF\n"
                                   "@PJL SET SOURCETRAY=AUTO\n"
                                   "@PJL SET LESSPAPERCURL=OFF\n"
                                   "@PJL SET FIXINTENSITYUP=OFF\n"
                                   "@PJL SET COLORMODE=AUTO\n"
                                   "@PJL SET FIDELITY=TRUE\n"
                                   "@PJL ENTER LANGUAGE=PWGRASTER\n";

TEST(PjlEnvelope, DefaultsWithoutVariables) {
    std::string out = RunEnvelope(DefaultJob(), {});
    auto split = vljob::SplitPjl(out);
    EXPECT_EQ(split.header, kDefaultHeader);
    EXPECT_EQ(split.trailer, kUel + kUel + "\n");
    // A job without pages still carries a valid raster stream: the sync word alone.
    EXPECT_EQ(vljob::InflateMember(split.body), "RaS2");
}

struct HeaderCase {
    const char* name;
    std::map<std::string, std::string> env;
    void (*edit)(PjpInfo&);  // changes to the default job, or null
    // Each pair: a line of the default header and what replaces it ("" removes it).
    std::vector<std::pair<std::string, std::string>> replace;
};

// Each pair replaces only the first occurrence in the text as edited so far, so a later pair may
// match text an earlier one put in; a missing line is reported and skipped, and the remaining
// pairs still apply.
std::string Expected(const HeaderCase& c) {
    std::string h = kDefaultHeader;
    for (const auto& [from, to] : c.replace) {
        size_t at = h.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no line " << from;
            continue;
        }
        h.replace(at, from.size(), to);
    }
    return h;
}

class PjlHeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PjlHeaderLines, ExactBytes) {
    const HeaderCase& c = GetParam();
    PjpInfo job = DefaultJob();
    if (c.edit)
        c.edit(job);
    const std::string out = RunEnvelope(job, c.env);
    auto split = vljob::SplitPjl(out);
    EXPECT_EQ(split.header, Expected(c));
}

// The default SPECIALRED line is the anchor for the red cases and for the owner and title lines,
// which go in just before it.
const std::string kRed = "@PJL SET SPECIALRED=0x000000\n";
const std::string kHold = "@PJL SET HOLD=OFF\n";
// COLORMODE=NONE followed by seven adjustment lines at off or 0, the eight lines that take the
// place of COLORMODE=AUTO when color matching is 0.
const std::string kSeven =
    "@PJL SET COLORMODE=NONE\n"
    "@PJL SET IMPROVEGRAY=OFF\n"
    "@PJL SET UCRGCRFORIMAGE=OFF\n"
    "@PJL SET BRIGHTNESS=0\n"
    "@PJL SET CONTRAST=0\n"
    "@PJL SET DENSITYRED=0\n"
    "@PJL SET DENSITYGREEN=0\n"
    "@PJL SET DENSITYBLUE=0\n";

// From the cases: VLREDVAL is read as a number and may have leading blanks; empty counts as unset,
// negative and non-numeric give the same line as 0, and 200 and a value past long give the same
// line. An empty PASSWORD is unset too; control characters are dropped from the password, and in
// the title double quotes become apostrophes. OUTPUTTRAY is case-sensitive: "OFF" gives UPPER and
// FINISH=NONE, "off" gives AUTO.
const HeaderCase kHeaderCases[] = {
    {"RedZero", {{"VLREDVAL", "0"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00FFFF\n"}}},
    {"RedOne", {{"VLREDVAL", "1"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00F7FF\n"}}},
    {"RedTwelve", {{"VLREDVAL", "12"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x009FFF\n"}}},
    {"RedLeadingBlank", {{"VLREDVAL", " 13"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00FFF7\n"}}},
    {"RedHundred", {{"VLREDVAL", "100"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00B7C7\n"}}},
    {"RedClampedHigh", {{"VLREDVAL", "200"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x009F9F\n"}}},
    {"RedBeyondLong",
     {{"VLREDVAL", "99999999999999999999999"}},
     nullptr,
     {{kRed, "@PJL SET SPECIALRED=0x009F9F\n"}}},
    {"RedNegative", {{"VLREDVAL", "-3"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00FFFF\n"}}},
    {"RedNotNumeric", {{"VLREDVAL", "abc"}}, nullptr, {{kRed, "@PJL SET SPECIALRED=0x00FFFF\n"}}},
    {"RedEmptyIsUnset", {{"VLREDVAL", ""}}, nullptr, {}},
    {"PasswordEmptyIsUnset", {{"PASSWORD", ""}}, nullptr, {}},
    {"Password",
     {{"PASSWORD", "1234"}},
     nullptr,
     {{kHold, "@PJL SET HOLD=STORE\n@PJL SET HOLDTYPE=PRIVATE\n@PJL SET HOLDKEY=1234\n"}}},
    {"PasswordControlCharactersDropped",
     {{"PASSWORD", "12\n@PJL X\r34"}},
     nullptr,
     {{kHold, "@PJL SET HOLD=STORE\n@PJL SET HOLDTYPE=PRIVATE\n@PJL SET HOLDKEY=12@PJL X34\n"}}},
    {"OwnerOnly",
     {{"OWNER", "alice"}},
     nullptr,
     {{kRed, "@PJL SET USERNAME=\"alice\"\n@PJL SET LOGINUSER=\"alice\"\n" + kRed}}},
    {"OwnerAndTitle",
     {{"OWNER", "bob"}, {"TITLE", "Report 7"}},
     nullptr,
     {{kRed,
       "@PJL SET USERNAME=\"bob\"\n@PJL SET JOBNAME=\"Report 7\"\n"
       "@PJL SET LOGINUSER=\"bob\"\n@PJL JOB NAME=\"Report 7\"\n" +
           kRed}}},
    {"TitleCannotInjectCommands",
     {{"TITLE", "a\"\n@PJL SET DUPLEX=ON\n\""}},
     nullptr,
     {{kRed,
       "@PJL SET JOBNAME=\"a'@PJL SET DUPLEX=ON'\"\n@PJL JOB NAME=\"a'@PJL SET DUPLEX=ON'\"\n" +
           kRed}}},
    {"OutputTrayOff",
     {{"OUTPUTTRAY", "OFF"}},
     nullptr,
     {{"@PJL SET LESSPAPERCURL",
       "@PJL SET OUTBIN=UPPER\n@PJL SET FINISH=NONE\n@PJL SET LESSPAPERCURL"}}},
    {"OutputTrayLowerCase",
     {{"OUTPUTTRAY", "off"}},
     nullptr,
     {{"@PJL SET LESSPAPERCURL", "@PJL SET OUTBIN=AUTO\n@PJL SET LESSPAPERCURL"}}},
    {"ColorMatchingNoneAddsSevenLines",
     {},
     [](PjpInfo& j) { j.nColorMatching = 0; },
     {{"@PJL SET COLORMODE=AUTO\n", kSeven}}},
    {"MonoWithVividAndNegativeNumbers",
     {},
     [](PjpInfo& j) {
         // With these values the render mode becomes GRAYSCALE with COLORADAPT=OFF, COLORMODE
         // becomes VIVID, IMPROVEGRAY and UCRGCRFORIMAGE both turn ON, and the signed values print
         // as plain decimals such as -5 and -20.
         j.nColorMode = 0;
         j.nColorMatching = 2;
         j.nGray = 1;
         j.nEnhanceBlack = 1;
         j.nBrightness = -5;
         j.nContrast = 3;
         j.nRedKey = -20;
         j.nGreenKey = 20;
         j.nBlueKey = -1;
     },
     {{"@PJL SET RENDERMODE=COLOR\n@PJL SET COLORADAPT=ON\n",
       "@PJL SET RENDERMODE=GRAYSCALE\n@PJL SET COLORADAPT=OFF\n"},
      {"@PJL SET COLORMODE=AUTO\n",
       "@PJL SET COLORMODE=VIVID\n@PJL SET IMPROVEGRAY=ON\n@PJL SET UCRGCRFORIMAGE=ON\n"
       "@PJL SET BRIGHTNESS=-5\n@PJL SET CONTRAST=3\n@PJL SET DENSITYRED=-20\n"
       "@PJL SET DENSITYGREEN=20\n@PJL SET DENSITYBLUE=-1\n"}}},
    {"FullColorTonerSaveNormalResolutionDuplex",
     {},
     [](PjpInfo& j) {
         // These six changes together give the edits below; the toner-save edit changes the key
         // itself, ECONOPRINT becoming ECONOMODE, and COLORMODE=NORMAL brings the same seven zero
         // lines as NONE.
         j.nColorMode = 1;
         j.nTonerSave = 1;
         j.nResolution = 1;
         j.nDuplex = 2;
         j.nColorMatching = 1;
         j.nImproveOutput = 2;
     },
     {{"COLORADAPT=ON", "COLORADAPT=OFF"},
      {"ECONOPRINT=OFF", "ECONOMODE=ON"},
      {"APTMODE=ON", "APTMODE=OFF"},
      {"DUPLEX=OFF", "DUPLEX=ON"},
      {"FIXINTENSITYUP=OFF", "FIXINTENSITYUP=ON"},
      {"COLORMODE=AUTO\n",
       "COLORMODE=NORMAL\n@PJL SET IMPROVEGRAY=OFF\n@PJL SET UCRGCRFORIMAGE=OFF\n"
       "@PJL SET BRIGHTNESS=0\n@PJL SET CONTRAST=0\n@PJL SET DENSITYRED=0\n"
       "@PJL SET DENSITYGREEN=0\n@PJL SET DENSITYBLUE=0\n"}}},
    {"ManualFeed",
     {},
     [](PjpInfo& j) { j.nInputSlot = 7; },
     {{"@PJL SET MANUALFEED=OFF\n@PJL SET SOURCETRAY=AUTO\n", "@PJL SET MANUALFEED=ON\n"}}},
    {"MpTrayAndLessCurl",
     {},
     [](PjpInfo& j) {
         // With slot 6 and nImproveOutput 1, the tray becomes MPTRAY and LESSPAPERCURL turns ON,
         // whereas slot 7 above drops SOURCETRAY for MANUALFEED=ON.
         j.nInputSlot = 6;
         j.nImproveOutput = 1;
     },
     {{"SOURCETRAY=AUTO", "SOURCETRAY=MPTRAY"}, {"LESSPAPERCURL=OFF", "LESSPAPERCURL=ON"}}},
    {"UnknownTray", {}, [](PjpInfo& j) { j.nInputSlot = -1; }, {}},
    {"PaperB6WithoutItem", {}, [](PjpInfo& j) { j.nPaperSize = 35; }, {{"=A4", "=B6"}}},
    {"UnknownPaperIsLetter", {}, [](PjpInfo& j) { j.nPaperSize = 2; }, {{"=A4", "=LETTER"}}},
    {"Paper3x5", {}, [](PjpInfo& j) { j.nPaperSize = 261; }, {{"=A4", "=P3X5"}}},
    {"MediaBond", {}, [](PjpInfo& j) { j.nMediaType = 6; }, {{"=REGULAR", "=BOND"}}},
    {"MediaFourIsRegular", {}, [](PjpInfo& j) { j.nMediaType = 4; }, {}},
    {"NegativeMediaIsRegular", {}, [](PjpInfo& j) { j.nMediaType = -2; }, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PjlHeaderLines, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The trailer repeats the title in an EOJ line, cleaned as in the header: the double quote becomes
// an apostrophe and the tab is dropped.
TEST(PjlEnvelope, TrailerNamesTheTitle) {
    std::string out = RunEnvelope(DefaultJob(), {{"TITLE", "q\"x\ty"}});
    auto split = vljob::SplitPjl(out);
    EXPECT_EQ(split.trailer, kUel + "@PJL EOJ NAME=\"q'xy\"\n" + kUel + "\n");
}

}  // namespace
