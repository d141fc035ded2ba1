// Paper geometry: the paper info file, the model's two paper tables, and the sample model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "filterjob.h"
#include "paper.h"
#include "process.h"
#include "vlfiletool.h"

namespace vltest {
namespace {

// Selects a paper in the process-wide settings and restores A4 afterwards.
class PaperTest : public ::testing::Test {
  protected:
    // SetUp selects A4 so every test starts from the same page size in the shared g_rcInfo; the
    // lookups below search the files for the selected paper's name, and every expected error text
    // names A4.
    void SetUp() override { Select("A4"); }
    // TearDown selects A4 again because the selection lives in process-wide settings that later
    // tests read, and drops VELLMAR_ROOT, which the model-file tests point at the temporary
    // directory.
    void TearDown() override {
        Select("A4");
        unsetenv("VELLMAR_ROOT");
    }
    // A nonzero return fails the test with the paper's name; being an ASSERT inside a helper, it
    // returns only from Select, and the calling test goes on.
    static void Select(const char* paper) {
        ASSERT_EQ(SetSelectionParam(kRowPageSize, paper, &g_rcInfo, 0), 0) << paper;
    }
    TempDir tmp_;
};

// One paper info file text with the code and pixel size GetPaperInf must give; the size stays 0, 0
// when the lookup fails, because the job record starts zeroed.
struct InfCase {
    const char* name;
    const char* text;
    int code;
    int width;
    int height;
};

class PaperInfoFile : public PaperTest, public ::testing::WithParamInterface<InfCase> {};

// Each case writes its text to a fresh file and reads it for the selected A4, then checks the
// code, the pixel size and the exact stderr: codes 6 and 7 each have their own line, and any other
// code prints nothing.
TEST_P(PaperInfoFile, Lookup) {
    const InfCase& c = GetParam();
    WriteFile(tmp_ / "inf", c.text);
    PjpInfo job{};
    ::testing::internal::CaptureStderr();
    int rv = GetPaperInf((tmp_ / "inf").c_str(), &job);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, c.code);
    EXPECT_EQ(job.nPixelWidth, c.width);
    EXPECT_EQ(job.nPixelHeight, c.height);
    const char* expected = c.code == 6   ? "Error: A4 :invalid format found in paperinf !!\n"
                           : c.code == 7 ? "Error: A4: paper info not found in paperinf !!\n"
                                         : "";
    EXPECT_EQ(err, expected);
}

// From the cases: four header words are skipped, then entries are read as a name and two numbers
// across any whitespace; the first entry whose word starts with "A4:" wins and nothing after it is
// read; a non-number in an entry before the match, such as the comment line, gives 6; no match
// gives 7; each number must lie in 0..32767.
const InfCase kInfCases[] = {
    {"Plain", "h1 h2 h3 h4\nA4: 4960 7016\n", 0, 4960, 7016},
    {"LineLayoutIsFree", "h1\th2\nh3 h4 A4:\n 10\n\n20", 0, 10, 20},
    {"NameMustBeFollowedByColon", "h1 h2 h3 h4\nA4x: 1 2\nA4: 3 4\n", 0, 3, 4},
    {"TextAfterColonIgnored", "h1 h2 h3 h4\nA4:portrait 5 6\n", 0, 5, 6},
    {"FirstMatchWins", "h1 h2 h3 h4\nA4: 1 2\nA4: 3 4\n", 0, 1, 2},
    {"RestNotRead", "h1 h2 h3 h4\nA4: 1 2\ngarbage here\n", 0, 1, 2},
    {"ZeroHeightAccepted", "h1 h2 h3 h4\nA4: 8 0\n", 0, 8, 0},
    {"Empty", "", 6, 0, 0},
    {"ThreeHeaderWords", "h1 h2 h3\n", 6, 0, 0},
    {"HeaderOnly", "h1 h2 h3 h4\n", 7, 0, 0},
    {"OtherPapersOnly", "h1 h2 h3 h4\nLetter: 1 2\nA5: 3 4\n", 7, 0, 0},
    {"CommentBeforeEntry", "h1 h2 h3 h4\n# sizes\nA4: 1 2\n", 6, 0, 0},
    {"SecondNumberMissingAtEnd", "h1 h2 h3 h4\nA4: 1", 6, 0, 0},
    {"WordWhereNumberStands", "h1 h2 h3 h4\nA4: x 2\n", 6, 0, 0},
    {"NegativeWidth", "h1 h2 h3 h4\nA4: -1 2\n", 6, 0, 0},
    {"WidthBeyond16Bits", "h1 h2 h3 h4\nA4: 32768 2\n", 6, 0, 0},
    {"HugeHeight", "h1 h2 h3 h4\nA4: 1 99999999999999999999\n", 6, 0, 0},
    {"LargestSize", "h1 h2 h3 h4\nA4: 32767 32767\n", 0, 32767, 32767},
};

INSTANTIATE_TEST_SUITE_P(Cases, PaperInfoFile, ::testing::ValuesIn(kInfCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path that does not exist gives 1 and a message naming the path, with the blank before the
// colon.
TEST_F(PaperTest, PaperInfoFileMissing) {
    PjpInfo job{};
    std::string path = tmp_ / "none";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GetPaperInf(path.c_str(), &job), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: " + path + " :cannot open file !!\n");
}

// The two per-model tables, ImagingArea and PaperDimension; a null leaves that file out to test
// the open failure.
struct ModelCase {
    const char* name;
    const char* area;       // null: no ImagingArea file
    const char* dimension;  // null: no PaperDimension file
    int code;
    int width;
    int height;
};

class ModelFiles : public PaperTest, public ::testing::WithParamInterface<ModelCase> {};

// Builds <root>/M/bin/inf with the case's files, points VELLMAR_ROOT at the temporary root and
// names the printer M, so GetImagingArea looks up the selected A4 in that model's tables.
TEST_P(ModelFiles, Lookup) {
    const ModelCase& c = GetParam();
    std::string inf = tmp_ / "M/bin/inf";
    MakeDirs(inf);
    if (c.area)
        WriteFile(inf + "/ImagingArea", c.area);
    if (c.dimension)
        WriteFile(inf + "/PaperDimension", c.dimension);
    setenv("VELLMAR_ROOT", tmp_.path().c_str(), 1);
    // Copying keeps the printer name change out of the process-wide g_rcInfo.
    RcInfo rc = g_rcInfo;
    std::strcpy(rc.szPrinterName, "M");
    PjpInfo job{};
    ::testing::internal::CaptureStderr();
    int rv = GetImagingArea(&job, &rc);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rv, c.code);
    EXPECT_EQ(job.nPaperWidth, c.width);
    EXPECT_EQ(job.nPaperHeight, c.height);
    // Code 1 is checked only for its wording, since which of the two files is missing differs
    // between the cases; 13 and 14 name ImagingArea and PaperDimension with their full path.
    if (c.code == 7) {
        EXPECT_EQ(err, "Error: A4: paper info not found in paperinf !!\n");
    } else if (c.code == 1) {
        EXPECT_NE(err.find(":cannot open file !!"), std::string::npos);
    } else if (c.code == 13 || c.code == 14) {
        const char* file = c.code == 13 ? "ImagingArea" : "PaperDimension";
        EXPECT_EQ(err, "Error: A4 :invalid format found in " + inf + "/" + file + " !!\n");
    } else {
        EXPECT_EQ(err, "");
    }
}

// From the cases: a line matches only when it starts with "A4:" followed by whitespace; text after
// the needed numbers is ignored and the first match wins. ImagingArea needs four numbers,
// PaperDimension two. The size comes only from PaperDimension, so a match only in ImagingArea
// still gives 0 but leaves 0 x 0; no match in either gives 7.
const ModelCase kModelCases[] = {
    {"Both", "A4: 1 2 3 4\n", "A4: 595 842\n", 0, 595, 842},
    {"TabsAndTrailingText", "A4:\t1\t2 3 4 extra\n", "A4:\t595\t842 portrait\n", 0, 595, 842},
    {"OtherLinesSkipped", "# area\nA4x: 1\nA4: 1 2 3 4\n", "junk\nA4: 10 20\nA4: 30 40\n", 0, 10,
     20},
    {"OnlyDimension", "Letter: 1 2 3 4\n", "A4: 595 842\n", 0, 595, 842},
    {"OnlyImagingAreaGivesZeroSize", "A4: 1 2 3 4\n", "Letter: 612 792\n", 0, 0, 0},
    {"NeitherFile", "Letter: 1 2 3 4\n", "Letter: 612 792\n", 7, 0, 0},
    {"LeadingBlankDoesNotMatch", " A4: 1 2 3 4\n", "A4 : 595 842\n", 7, 0, 0},
    {"AreaThreeNumbers", "A4: 1 2 3\n", "A4: 595 842\n", 13, 0, 0},
    {"DimensionNotNumeric", "A4: 1 2 3 4\n", "A4: 595 x\n", 14, 0, 0},
    {"DimensionNumberGlued", "A4: 1 2 3 4\n", "A4:595 842\n", 14, 0, 0},
    {"NoImagingAreaFile", nullptr, "A4: 595 842\n", 1, 0, 0},
    {"NoDimensionFile", "A4: 1 2 3 4\n", nullptr, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModelFiles, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PaperTest, LongModelLineIsReadInPieces) {
    // The paper's name at the start of the second 1023-character piece still matches.
    std::string inf = tmp_ / "M/bin/inf";
    MakeDirs(inf);
    WriteFile(inf + "/ImagingArea", "A4: 1 2 3 4\n");
    // The 1023 'x' fill exactly the first piece, so the second piece begins with "A4:" and counts
    // as the start of a line.
    WriteFile(inf + "/PaperDimension", std::string(1023, 'x') + "A4: 100 200\n");
    setenv("VELLMAR_ROOT", tmp_.path().c_str(), 1);
    RcInfo rc = g_rcInfo;
    std::strcpy(rc.szPrinterName, "M");
    PjpInfo job{};
    EXPECT_EQ(GetImagingArea(&job, &rc), 0);
    EXPECT_EQ(job.nPaperWidth, 100);
    EXPECT_EQ(job.nPaperHeight, 200);
}

// Every paper of the catalogue resolves through the bundled model's three files, and the
// bundled rc file holds the catalogue defaults.
TEST_F(PaperTest, SampleModelIsComplete) {
    const std::string models = SourceDir() + "/models";
    // The bundled files sit directly in models/VLC3500; give them the installed layout.
    std::string inf = tmp_ / "VLC3500/bin/inf";
    MakeDirs(inf);
    for (const char* f : {"ImagingArea", "PaperDimension"}) {
        WriteFile(inf + "/" + f, ReadFile(models + "/VLC3500/" + f));
    }
    setenv("VELLMAR_ROOT", tmp_.path().c_str(), 1);
    RcInfo rc = g_rcInfo;
    std::strcpy(rc.szPrinterName, "VLC3500");
    // Every item of the page-size row is selected in turn and must resolve in paperinfo and in
    // both model tables.
    const RcParam& pageSize = tblVlParams[kRowPageSize];
    for (int i = 0; i < pageSize.nItemCount; ++i) {
        const char* paper = pageSize.ppszCmdItem[i];
        Select(paper);
        // The copy was taken before Select; taking pParams from g_rcInfo again is how rc follows
        // the newly selected paper while keeping its printer name.
        rc.pParams = g_rcInfo.pParams;
        PjpInfo job{};
        // paperinfo is read straight from the source tree by path; only the two model tables need
        // the installed layout under VELLMAR_ROOT.
        EXPECT_EQ(GetPaperInf((models + "/VLC3500/paperinfo").c_str(), &job), 0) << paper;
        EXPECT_GT(job.nPixelWidth, 0) << paper;
        EXPECT_GT(job.nPixelHeight, job.nPixelWidth / 2) << paper;
        EXPECT_EQ(GetImagingArea(&job, &rc), 0) << paper;
        EXPECT_GT(job.nPaperWidth, 0) << paper;
        // The raster is the paper at 600 dpi, within a pixel of rounding.
        EXPECT_NEAR(job.nPixelWidth, job.nPaperWidth * 600.0 / 72, 600.0 / 72) << paper;
        // The tolerance is one point in pixels, 600/72 ≈ 8.33; for example 595 pt gives 4958.3
        // pixels, within it of 4960.
        EXPECT_NEAR(job.nPixelHeight, job.nPaperHeight * 600.0 / 72, 600.0 / 72) << paper;
    }
}

// Loading the bundled rc file must leave each row's nIndex and nValue as the compiled table had
// them, which shows the file states the catalogue defaults.
TEST_F(PaperTest, SampleRcFileHoldsTheCatalogueDefaults) {
    RcParam saved[kVlParamCount];
    // LoadRcFile writes into tblVlParams, so a copy of all kVlParamCount rows is taken first to
    // compare against.
    std::memcpy(saved, tblVlParams, sizeof saved);
    ASSERT_EQ(LoadRcFile((SourceDir() + "/models/VLC3500/vlVLC3500rc").c_str(), &g_rcInfo), 0);
    EXPECT_STREQ(g_rcInfo.szPrinterName, "VLC3500");
    for (int row = 0; row < kVlParamCount; ++row) {
        EXPECT_EQ(tblVlParams[row].nIndex, saved[row].nIndex) << tblVlParams[row].pszKey;
        EXPECT_EQ(tblVlParams[row].nValue, saved[row].nValue) << tblVlParams[row].pszKey;
    }
}

}  // namespace
}  // namespace vltest
