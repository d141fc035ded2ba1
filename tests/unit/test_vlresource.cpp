// The parameter catalogue as both programs find it at start: rows, items, defaults, kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "vlfiletool.h"
#include "vlresource.h"

namespace {

// Expected item of a selection row; its three fields are compared with the ppszCmdItem,
// ppszPrmItem and pnInnerVal entries at the same position in the row.
struct Item {
    const char* name;     // item name (rc file, command line)
    const char* display;  // display name (usage listing)
    int16_t inner;        // inner value for the job record
};

// One expected catalogue row; each TEST_P below checks one group of these fields against
// tblVlParams[row], and Rows() lists one case per row in row order.
struct RowCase {
    // Index into tblVlParams; it must equal the case's position in Rows(), which
    // CoversEveryRowInOrder checks.
    int row;
    const char* key;
    const char* command;  // null: no tool option
    // Expected IsSelectionRow result; DefaultReadBack also uses it to choose between a null
    // read-back and the default item's name.
    bool selection;
    // Expected GetParamType result: in the table below it is 0 for most selection rows, 1 for
    // every numerical row, 3 for VLSkipBlank and 2 for Language.
    int typeCode;
    std::vector<Item> items;       // empty for a numerical row
    int defaultIndex;              // -1 for a numerical row
    int defaultValue;              // nValue at start
    std::vector<int16_t> enabled;  // expected leading enable flags (rest 0)
    // The three table pointers are compared by address, so a row must point at the named table
    // itself; all three are null for numerical rows.
    const char* const* cmdTable;
    const char* const* prmTable;
    const int16_t* innerTable;
};

// Names in test listings instead of byte dumps.
void PrintTo(const RowCase& c, std::ostream* os) {
    *os << "row " << c.row << " " << c.key;
}

// Shared two-item list for the on/off rows: OFF at index 0 with inner value 0, ON at index 1 with
// inner value 1.
const std::vector<Item> kOffOn = {{"OFF", "OFF", 0}, {"ON", "ON", 1}};

// Built once on first call as a function-local static, so the instantiation and
// CoversEveryRowInOrder read the same vector; it holds 22 entries in row order.
const std::vector<RowCase>& Rows() {
    static const std::vector<RowCase> rows = {
        {0,
         "MediaType",
         "-md",
         true,
         0,
         {{"Plain", "Plain Paper", 0},
          {"Thin", "Thin Paper", 1},
          {"Thick", "Thick Paper", 2},
          {"Thicker", "Thicker Paper", 3},
          {"BOND", "Bond Paper", 6},
          {"Recycled", "Recycled Paper", 5},
          {"Env", "Envelopes", 7},
          {"EnvThin", "Env.Thin", 8},
          {"EnvThick", "Env.Thick", 9},
          {"PostCard", "PostCard", 10},
          {"Label", "Label", 11},
          {"Glossy", "Glossy Paper", 12}},
         0,
         0,
         {},
         tblCmdItem_Media,
         tblPrmItem_Media,
         tblInnerVal_Media},
        {1,
         "PageSize",
         "-pt",
         true,
         0,
         {{"A4", "A4", 9},
          {"Letter", "Letter", 1},
          {"Legal", "Legal", 5},
          {"Executive", "Executive", 7},
          {"A5", "A5", 11},
          {"PRA5Rotated", "PRA5Rotated", 61},
          {"A6", "A6", 70},
          {"ISOB5", "ISO B5", 13},
          {"JISB5", "JIS B5", 34},
          {"JISB6", "JIS B6", 69},
          {"EnvDL", "DL", 27},
          {"EnvC5", "C5", 28},
          {"Env10", "Com-10", 20},
          {"EnvMonarch", "Monarch", 37},
          {"Vl3x5", "3 x 5", 261},
          {"FanFoldGermanLegal", "Folio", 14},
          {"Postcard", "Hagaki", 43},
          {"EnvYou4", "Envelope #4", 91},
          {"EnvChou3", "Envelope MAX", 73},
          {"210x270mm", "270mm Paper", 74},
          {"195x270mm", "16K(195x270mm)", 77},
          {"184x260mm", "16K(184x260mm)", 76},
          {"197x273mm", "16K(197x273mm)", 75},
          {"MexicanLegal", "Mexico Legal", 78},
          {"IndianLegal", "India Legal", 79}},
         0,
         0,
         {},
         tblCmdItem_PaperType,
         tblPrmItem_PaperType,
         tblInnerVal_PaperType},
        {2,
         "InputSlot",
         "-inslot",
         true,
         0,
         {{"AutoSelect", "Auto Select", 0},
          {"Tray1", "Tray 1", 1},
          {"Tray2", "Tray 2", 2},
          {"Tray3", "Tray 3", 3},
          {"Tray4", "Tray 4", 4},
          {"Tray5", "Tray 5", 5},
          {"MPTray", "MP Tray", 6},
          {"Manual", "Manual", 7}},
         0,
         0,
         {},
         tblCmdItem_PaperSource,
         tblPrmItem_PaperSource,
         tblInnerVal_PaperSource},
        {3,
         "VLResolution",
         "-reso",
         true,
         0,
         {{"Normal", "Normal(600*600dpi)", 1}, {"Fine", "Fine(2400 dpi class)", 2}},
         1,
         0,
         {},
         tblCmdItem_Resolution,
         tblPrmItem_Resolution,
         tblInnerVal_Resolution},
        {4, "Copies", "-copies", false, 1, {}, -1, 1, {}, nullptr, nullptr, nullptr},
        {5,
         "Collate",
         "-collate",
         true,
         0,
         kOffOn,
         0,
         0,
         {},
         tblCmdItem_Collate,
         tblPrmItem_Collate,
         tblInnerVal_Collate},
        {6,
         "VLReverse",
         "-rev",
         true,
         0,
         kOffOn,
         0,
         0,
         {},
         tblPrmItem_ReversePrinting,
         tblPrmItem_ReversePrinting,
         tblInnerVal_ReversePrinting},
        {7,
         "VLMonoColor",
         "-corm",
         true,
         0,
         {{"Auto", "Auto", 2}, {"FullColor", "FullColor", 1}, {"Mono", "Mono", 0}},
         0,
         0,
         {},
         tblCmdItem_ColorOrMono,
         tblPrmItem_ColorOrMono,
         tblInnerVal_ColorOrMono},
        {8,
         "VLColorMatching",
         "-cm",
         true,
         0,
         {{"Auto", "Auto", 3}, {"Normal", "Normal", 1}, {"Vivid", "Vivid", 2}, {"None", "None", 0}},
         0,
         0,
         {},
         tblCmdItem_ColorMatch,
         tblPrmItem_ColorMatch,
         tblInnerVal_ColorMatch},
        {9,
         "VLGray",
         "-gray",
         true,
         0,
         kOffOn,
         0,
         0,
         {},
         tblPrmItem_Gray,
         tblPrmItem_Gray,
         tblInnerVal_Gray},
        {10,
         "VLEnhanceBlkPrt",
         "-bp",
         true,
         0,
         kOffOn,
         0,
         0,
         {},
         tblPrmItem_ColorEnhance,
         tblPrmItem_ColorEnhance,
         tblInnerVal_ColorEnhance},
        {11,
         "TonerSaveMode",
         "-ts",
         true,
         0,
         kOffOn,
         0,
         0,
         {},
         tblPrmItem_TonerSaveMode,
         tblPrmItem_TonerSaveMode,
         tblInnerVal_TonerSaveMode},
        {12,
         "VLImproveOutput",
         "-improve",
         true,
         0,
         {{"OFF", "off", 0},
          {"VLLessPaperCurl", "Reduce Paper Curl", 1},
          {"VLFixIntensity", "Improve Toner Fixing", 2}},
         0,
         0,
         {},
         tblCmdItem_ImproveOutput,
         tblPrmItem_ImproveOutput,
         tblInnerVal_ImproveOutput},
        {13, "Brightness", "-brit", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {14, "Contrast", "-cont", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {15, "RedKey", "-red", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {16, "GreenKey", "-green", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {17, "BlueKey", "-blue", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {18, "Saturation", "-satu", false, 1, {}, -1, 0, {}, nullptr, nullptr, nullptr},
        {19,
         "VLDuplex",
         "-duplex",
         true,
         0,
         {{"None", "Off", 0},
          {"DuplexTumble", "Shot-edged binding", 1},
          {"DuplexNoTumble", "Long-edged binding", 2}},
         0,
         0,
         {},
         tblCmdItem_Duplex,
         tblPrmItem_Duplex,
         tblInnerVal_Duplex},
        {20,
         "VLSkipBlank",
         "-sb",
         true,
         3,
         kOffOn,
         0,
         0,
         {1, 1},
         tblPrmItem_SKIP_BLANK,
         tblPrmItem_SKIP_BLANK,
         tblInnerVal_SKIP_BLANK},
        {21,
         "Language",
         nullptr,
         true,
         2,
         {{"us", "LANG_USA", 1}, {"canada", "LANG_CANADA", 2}, {"other", "LANG_OTHER", 0}},
         0,
         0,
         {1, 1, 1},
         tblCmdItem_Language,
         tblPrmItem_Language,
         tblInnerVal_Language},
    };
    return rows;
}

// Names each instance after its rc key, which is alphanumeric and distinct per row as gtest
// parameter names must be, e.g. AllRows/CatalogueRow.KeyAndCommand/MediaType.
std::string RowName(const testing::TestParamInfo<RowCase>& info) {
    return info.param.key;
}

class CatalogueRow : public testing::TestWithParam<RowCase> {};

TEST_P(CatalogueRow, KeyAndCommand) {
    const RowCase& c = GetParam();
    const RcParam& p = tblVlParams[c.row];
    EXPECT_STREQ(p.pszKey, c.key);
    // Language is the one row with no tool option, so its command pointer must be null rather than
    // an empty string.
    if (c.command == nullptr) {
        EXPECT_EQ(p.pszCommand, nullptr);
    } else {
        EXPECT_STREQ(p.pszCommand, c.command);
    }
}

TEST_P(CatalogueRow, KindAndTypeCode) {
    const RowCase& c = GetParam();
    EXPECT_EQ(IsSelectionRow(c.row), c.selection);
    // GetParamType takes the settings record, here the global g_rcInfo in its start state.
    EXPECT_EQ(GetParamType(c.row, &g_rcInfo), c.typeCode);
}

TEST_P(CatalogueRow, ItemsDisplayNamesAndInnerValues) {
    const RowCase& c = GetParam();
    const RcParam& p = tblVlParams[c.row];
    // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes past
    // the shorter list.
    ASSERT_EQ(p.nItemCount, static_cast<int16_t>(c.items.size()));
    if (c.items.empty()) {
        EXPECT_EQ(p.ppszCmdItem, nullptr);
        EXPECT_EQ(p.ppszPrmItem, nullptr);
        EXPECT_EQ(p.pnInnerVal, nullptr);
        return;
    }
    // The 25 PageSize items make up the longest list, so this needs kVlMaxItems to be at least 25.
    EXPECT_LE(p.nItemCount, kVlMaxItems);
    // The arrays are the named item tables.
    EXPECT_EQ(p.ppszCmdItem, c.cmdTable);
    EXPECT_EQ(p.ppszPrmItem, c.prmTable);
    EXPECT_EQ(p.pnInnerVal, c.innerTable);
    for (size_t i = 0; i < c.items.size(); ++i) {
        // Tags any failure inside the loop with the item position, e.g. "item 3" for Thicker in
        // MediaType.
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_STREQ(p.ppszCmdItem[i], c.items[i].name);
        EXPECT_STREQ(p.ppszPrmItem[i], c.items[i].display);
        EXPECT_EQ(p.pnInnerVal[i], c.items[i].inner);
    }
}

// Selection rows start at their default index with nValue 0. Numerical rows start at index -1 with
// nValue 0, except Copies at 1. Every row starts with nMin and nMax at 0.
TEST_P(CatalogueRow, InitialSelectionValueAndRange) {
    const RowCase& c = GetParam();
    const RcParam& p = tblVlParams[c.row];
    EXPECT_EQ(p.nIndex, c.defaultIndex);
    EXPECT_EQ(p.nValue, c.defaultValue);
    EXPECT_EQ(p.nMin, 0);
    EXPECT_EQ(p.nMax, 0);
}

TEST_P(CatalogueRow, InitialEnableFlags) {
    const RowCase& c = GetParam();
    const RcParam& p = tblVlParams[c.row];
    // Checks every slot up to kVlMaxItems, so any flag past the expected leading run must be 0;
    // Language expects slots 0 to 2 set, VLSkipBlank slots 0 and 1, and every other row none.
    for (int k = 0; k < kVlMaxItems; ++k) {
        const int16_t want = k < static_cast<int>(c.enabled.size()) ? c.enabled[k] : 0;
        EXPECT_EQ(p.anItemEnable[k], want) << "slot " << k;
    }
}

// Numerical rows have no key text, so GetKeyValue must return null; a selection row reads back its
// default item, e.g. VLResolution at index 1 gives "Fine" and inner value 2.
TEST_P(CatalogueRow, DefaultReadBack) {
    const RowCase& c = GetParam();
    if (!c.selection) {
        EXPECT_EQ(GetKeyValue(c.key, &g_rcInfo), nullptr);
        return;
    }
    // Reached only for selection rows, whose defaultIndex is 0 or 1 and so always a position
    // within items.
    const Item& def = c.items[c.defaultIndex];
    EXPECT_STREQ(GetKeyValue(c.key, &g_rcInfo), def.name);
    EXPECT_EQ(GetPjpInnerValue(c.row, &g_rcInfo), def.inner);
}

// Runs each TEST_P once per Rows() entry, 22 instances per test.
INSTANTIATE_TEST_SUITE_P(AllRows, CatalogueRow, testing::ValuesIn(Rows()), RowName);

TEST(Catalogue, CoversEveryRowInOrder) {
    // Ties the case list to kVlParamCount, so a table row without a case, or a case without a row,
    // fails here before the per-row results are read.
    ASSERT_EQ(Rows().size(), static_cast<size_t>(kVlParamCount));
    for (int row = 0; row < kVlParamCount; ++row) {
        EXPECT_EQ(Rows()[row].row, row);
    }
}

// Before any run copies a model name in, both name fields are empty and the record counts the 22
// rows of tblVlParams.
TEST(Catalogue, SettingsRecordStartsEmptyWithTheTable) {
    EXPECT_STREQ(g_rcInfo.szModelName, "");
    EXPECT_STREQ(g_rcInfo.szPrinterName, "");
    EXPECT_EQ(g_rcInfo.nParamCount, 22);
    EXPECT_EQ(g_rcInfo.pParams, tblVlParams);
}

// The record starts with two built-in constraint strings from tblConstraint, which are compared
// verbatim, and with both counts at 2; every slot after them up to kVlConstraintSlots must be
// null.
TEST(Catalogue, ConstraintListStartsWithTheTwoBuiltInStrings) {
    EXPECT_EQ(g_rcInfo.nStaticConstraints, 2);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 2);
    ASSERT_EQ(g_rcInfo.ppszConstraints, tblConstraint);
    EXPECT_STREQ(g_rcInfo.ppszConstraints[0],
                 "PaperType={A4_B,Letter_B,A6_B,Photo_B,IndexCard_B,PhotoL_B,Photo2L_B,Hagaki_B}"
                 "*RResolution={300,600,750,1200,1200x2400}");
    EXPECT_STREQ(g_rcInfo.ppszConstraints[1],
                 "PaperType={A4_B,Letter_B,A6_B,Photo_B,IndexCard_B,PhotoL_B,Photo2L_B,Hagaki_B}"
                 "*Media={PlainPaper,InkjetPaper,GlossyPaper,SlowDryingPaper}");
    for (int slot = 2; slot < kVlConstraintSlots; ++slot) {
        EXPECT_EQ(g_rcInfo.ppszConstraints[slot], nullptr) << "slot " << slot;
    }
}

// Each expected value is the inner value of the row's default item: PageSize "A4" gives 9,
// VLResolution "Fine" gives 2, VLMonoColor "Auto" gives 2 and VLColorMatching "Auto" gives 3.
TEST(Catalogue, InnerValuesWithoutAnyRcFile) {
    const struct {
        int row;
        int inner;
    } cases[] = {{0, 0}, {1, 9}, {2, 0}, {3, 2}, {7, 2}, {8, 3}, {19, 0}, {20, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetPjpInnerValue(c.row, &g_rcInfo), c.inner) << "row " << c.row;
    }
    // Copies is the only numerical row whose starting nValue is not 0.
    EXPECT_EQ(tblVlParams[kRowCopies].nValue, 1);
}

TEST(Catalogue, KindOutsideTheTable) {
    // -1, one past the last row (22) and a far index must all report false.
    for (int row : {-1, 22, 100}) {
        EXPECT_FALSE(IsSelectionRow(row)) << "row " << row;
    }
}

// Compares command item names pairwise within each row, case-sensitively. Numerical rows have
// nItemCount 0, so their null ppszCmdItem is never read, and equal names in different rows are not
// checked.
TEST(Catalogue, NoItemIsNamedTwiceInARow) {
    for (const RcParam& p : tblVlParams) {
        for (int i = 0; i < p.nItemCount; ++i) {
            for (int j = i + 1; j < p.nItemCount; ++j) {
                EXPECT_STRNE(p.ppszCmdItem[i], p.ppszCmdItem[j]) << p.pszKey;
            }
        }
    }
}

}  // namespace
