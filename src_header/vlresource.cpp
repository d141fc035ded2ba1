/*
 * Builds the parameter catalogue that both programs read: for each of the 22 rows a key and a tool
 * option, and for selection rows three parallel tables of item names, display names and inner
 * values plus a default item. The rows live in tblVlParams, and g_rcInfo ties them to the
 * constraint list, whose first two slots hold built-in strings. An item's position links the
 * tables: the index FindRowItem finds among the item names picks the display name and inner value
 * at that same index. The static_asserts keep each row's three tables the same length.
 */
#include "vlresource.h"

#include <iterator>

// Item tables. The arrays are read-only and shared by reference from the rows; where
// a row's item names and display names are the same words, one display-name table
// serves as both (VLReverse, VLGray, VLEnhanceBlkPrt, TonerSaveMode, VLSkipBlank).

constexpr const char* tblCmdItem_Media[] = {
    "Plain", "Thin",    "Thick",    "Thicker",  "BOND",  "Recycled",
    "Env",   "EnvThin", "EnvThick", "PostCard", "Label", "Glossy",
};
// Display names, in the same order as tblCmdItem_Media; FindRowItem matches only the item names,
// never these.
constexpr const char* tblPrmItem_Media[] = {
    "Plain Paper", "Thin Paper", "Thick Paper", "Thicker Paper", "Bond Paper", "Recycled Paper",
    "Envelopes",   "Env.Thin",   "Env.Thick",   "PostCard",      "Label",      "Glossy Paper",
};
// Bond and Recycled are 6 and 5 in that order; 4 belongs to no item.
constexpr int16_t tblInnerVal_Media[] = {0, 1, 2, 3, 6, 5, 7, 8, 9, 10, 11, 12};

// The count of 25 is pinned by a static_assert below, so adding or removing a size means changing
// the PrmItem and InnerVal tables and that assert together.
constexpr const char* tblCmdItem_PaperType[] = {
    "A4",          "Letter",      "Legal",     "Executive",
    "A5",          "PRA5Rotated", "A6",        "ISOB5",
    "JISB5",       "JISB6",       "EnvDL",     "EnvC5",
    "Env10",       "EnvMonarch",  "Vl3x5",     "FanFoldGermanLegal",
    "Postcard",    "EnvYou4",     "EnvChou3",  "210x270mm",
    "195x270mm",   "184x260mm",   "197x273mm", "MexicanLegal",
    "IndianLegal",
};
constexpr const char* tblPrmItem_PaperType[] = {
    "A4",
    "Letter",
    "Legal",
    "Executive",
    "A5",
    "PRA5Rotated",
    "A6",
    "ISO B5",
    "JIS B5",
    "JIS B6",
    "DL",
    "C5",
    "Com-10",
    "Monarch",
    "3 x 5",
    "Folio",
    "Hagaki",
    "Envelope #4",
    "Envelope MAX",
    "270mm Paper",
    "16K(195x270mm)",
    "16K(184x260mm)",
    "16K(197x273mm)",
    "Mexico Legal",
    "India Legal",
};
// Paper codes of the job record.
constexpr int16_t tblInnerVal_PaperType[] = {
    9, 1, 5, 7, 11, 61, 70, 13, 34, 69, 27, 28, 20, 37, 261, 14, 43, 91, 73, 74, 77, 76, 75, 78, 79,
};

constexpr const char* tblCmdItem_PaperSource[] = {
    "AutoSelect", "Tray1", "Tray2", "Tray3", "Tray4", "Tray5", "MPTray", "Manual",
};
constexpr const char* tblPrmItem_PaperSource[] = {
    "Auto Select", "Tray 1", "Tray 2", "Tray 3", "Tray 4", "Tray 5", "MP Tray", "Manual",
};
// Here the inner value equals the item index, from 0 for AutoSelect to 7 for Manual; other rows do
// not follow that rule, so code must read pnInnerVal rather than use the index.
constexpr int16_t tblInnerVal_PaperSource[] = {0, 1, 2, 3, 4, 5, 6, 7};

constexpr const char* tblCmdItem_Resolution[] = {"Normal", "Fine"};
constexpr const char* tblPrmItem_Resolution[] = {"Normal(600*600dpi)", "Fine(2400 dpi class)"};
// Inner values start at 1: Normal is 1 and Fine is 2, and the row's default index 1 selects Fine.
constexpr int16_t tblInnerVal_Resolution[] = {1, 2};

constexpr const char* tblCmdItem_Collate[] = {"OFF", "ON"};
constexpr const char* tblPrmItem_Collate[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_Collate[] = {0, 1};

constexpr const char* tblPrmItem_ReversePrinting[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_ReversePrinting[] = {0, 1};

constexpr const char* tblCmdItem_ColorOrMono[] = {"Auto", "FullColor", "Mono"};
constexpr const char* tblPrmItem_ColorOrMono[] = {"Auto", "FullColor", "Mono"};
// Index and inner value run in opposite directions: Auto is index 0 with inner value 2, and Mono
// is index 2 with inner value 0.
constexpr int16_t tblInnerVal_ColorOrMono[] = {2, 1, 0};

constexpr const char* tblCmdItem_ColorMatch[] = {"Auto", "Normal", "Vivid", "None"};
constexpr const char* tblPrmItem_ColorMatch[] = {"Auto", "Normal", "Vivid", "None"};
// Auto is index 0 but inner value 3; None is index 3 but inner value 0.
constexpr int16_t tblInnerVal_ColorMatch[] = {3, 1, 2, 0};

constexpr const char* tblPrmItem_Gray[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_Gray[] = {0, 1};

constexpr const char* tblPrmItem_ColorEnhance[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_ColorEnhance[] = {0, 1};

constexpr const char* tblPrmItem_TonerSaveMode[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_TonerSaveMode[] = {0, 1};

constexpr const char* tblCmdItem_ImproveOutput[] = {"OFF", "VLLessPaperCurl", "VLFixIntensity"};
// The first display name is lower case "off" while its item name is "OFF"; a lookup by item name
// must use "OFF".
constexpr const char* tblPrmItem_ImproveOutput[] = {"off", "Reduce Paper Curl",
                                                    "Improve Toner Fixing"};
constexpr int16_t tblInnerVal_ImproveOutput[] = {0, 1, 2};

constexpr const char* tblCmdItem_Duplex[] = {"None", "DuplexTumble", "DuplexNoTumble"};
constexpr const char* tblPrmItem_Duplex[] = {"Off", "Shot-edged binding", "Long-edged binding"};
constexpr int16_t tblInnerVal_Duplex[] = {0, 1, 2};

constexpr const char* tblPrmItem_SKIP_BLANK[] = {"OFF", "ON"};
constexpr int16_t tblInnerVal_SKIP_BLANK[] = {0, 1};

constexpr const char* tblCmdItem_Language[] = {"us", "canada", "other"};
constexpr const char* tblPrmItem_Language[] = {"LANG_USA", "LANG_CANADA", "LANG_OTHER"};
// us maps to 1, canada to 2 and other to 0.
constexpr int16_t tblInnerVal_Language[] = {1, 2, 0};

namespace {

// Takes a table's element count from its array type at compile time and narrows it to the int16_t
// that nItemCount holds.
template <typename T, std::size_t N>
constexpr int16_t Count(const T (&)[N]) {
    return static_cast<int16_t>(N);
}

// Each selection table triple must agree on its length.
template <std::size_t A, std::size_t B, std::size_t C>
constexpr bool Same(const char* const (&)[A], const char* const (&)[B], const int16_t (&)[C]) {
    // Besides equal lengths, the limit of kVlMaxItems (30) gives each item its own anItemEnable
    // slot. Rows that reuse the display table as the item table pass it twice, so for them only
    // the inner-value length is really compared.
    return A == B && B == C && A <= kVlMaxItems;
}
static_assert(Same(tblCmdItem_Media, tblPrmItem_Media, tblInnerVal_Media));
static_assert(Same(tblCmdItem_PaperType, tblPrmItem_PaperType, tblInnerVal_PaperType));
static_assert(Same(tblCmdItem_PaperSource, tblPrmItem_PaperSource, tblInnerVal_PaperSource));
static_assert(Same(tblCmdItem_Resolution, tblPrmItem_Resolution, tblInnerVal_Resolution));
static_assert(Same(tblCmdItem_Collate, tblPrmItem_Collate, tblInnerVal_Collate));
static_assert(Same(tblPrmItem_ReversePrinting, tblPrmItem_ReversePrinting,
                   tblInnerVal_ReversePrinting));
static_assert(Same(tblCmdItem_ColorOrMono, tblPrmItem_ColorOrMono, tblInnerVal_ColorOrMono));
static_assert(Same(tblCmdItem_ColorMatch, tblPrmItem_ColorMatch, tblInnerVal_ColorMatch));
static_assert(Same(tblPrmItem_Gray, tblPrmItem_Gray, tblInnerVal_Gray));
static_assert(Same(tblPrmItem_ColorEnhance, tblPrmItem_ColorEnhance, tblInnerVal_ColorEnhance));
static_assert(Same(tblPrmItem_TonerSaveMode, tblPrmItem_TonerSaveMode, tblInnerVal_TonerSaveMode));
static_assert(Same(tblCmdItem_ImproveOutput, tblPrmItem_ImproveOutput, tblInnerVal_ImproveOutput));
static_assert(Same(tblCmdItem_Duplex, tblPrmItem_Duplex, tblInnerVal_Duplex));
static_assert(Same(tblPrmItem_SKIP_BLANK, tblPrmItem_SKIP_BLANK, tblInnerVal_SKIP_BLANK));
static_assert(Same(tblCmdItem_Language, tblPrmItem_Language, tblInnerVal_Language));
// Same would accept a change to all three PaperType tables at once; this assert catches that too.
static_assert(Count(tblCmdItem_PaperType) == 25);

}  // namespace

// Shorthands for the two kinds of row.
#define VL_SELECTION(key, cmd, cmdItems, prmItems, innerVals, index, ...)                       \
    RcParam {                                                                                   \
        key, cmd, Count(cmdItems), prmItems, cmdItems, innerVals, {__VA_ARGS__}, 0, 0, 0, index \
    }
// A numerical row has no item tables and nItemCount 0, so FindRowItem finds nothing in it; nMin
// and nMax both start at 0, the default goes into nValue, and nIndex stays -1. In VL_SELECTION the
// arguments after index fill anItemEnable from slot 0, and slots without an argument are 0.
#define VL_NUMERICAL(key, cmd, value)                               \
    RcParam {                                                       \
        key, cmd, 0, nullptr, nullptr, nullptr, {}, 0, 0, value, -1 \
    }

// Rows must stay in VlRow order, because row numbers index this array directly. Only VLSkipBlank
// and Language start with enabled items (slots 0 and 1, and slots 0 to 2); every other selection
// row starts with all items disabled. VLResolution is the one row whose default index is 1.
RcParam tblVlParams[kVlParamCount] = {
    VL_SELECTION("MediaType", "-md", tblCmdItem_Media, tblPrmItem_Media, tblInnerVal_Media, 0),
    VL_SELECTION("PageSize", "-pt", tblCmdItem_PaperType, tblPrmItem_PaperType,
                 tblInnerVal_PaperType, 0),
    VL_SELECTION("InputSlot", "-inslot", tblCmdItem_PaperSource, tblPrmItem_PaperSource,
                 tblInnerVal_PaperSource, 0),
    VL_SELECTION("VLResolution", "-reso", tblCmdItem_Resolution, tblPrmItem_Resolution,
                 tblInnerVal_Resolution, 1),
    VL_NUMERICAL("Copies", "-copies", 1),
    VL_SELECTION("Collate", "-collate", tblCmdItem_Collate, tblPrmItem_Collate, tblInnerVal_Collate,
                 0),
    VL_SELECTION("VLReverse", "-rev", tblPrmItem_ReversePrinting, tblPrmItem_ReversePrinting,
                 tblInnerVal_ReversePrinting, 0),
    VL_SELECTION("VLMonoColor", "-corm", tblCmdItem_ColorOrMono, tblPrmItem_ColorOrMono,
                 tblInnerVal_ColorOrMono, 0),
    VL_SELECTION("VLColorMatching", "-cm", tblCmdItem_ColorMatch, tblPrmItem_ColorMatch,
                 tblInnerVal_ColorMatch, 0),
    VL_SELECTION("VLGray", "-gray", tblPrmItem_Gray, tblPrmItem_Gray, tblInnerVal_Gray, 0),
    VL_SELECTION("VLEnhanceBlkPrt", "-bp", tblPrmItem_ColorEnhance, tblPrmItem_ColorEnhance,
                 tblInnerVal_ColorEnhance, 0),
    VL_SELECTION("TonerSaveMode", "-ts", tblPrmItem_TonerSaveMode, tblPrmItem_TonerSaveMode,
                 tblInnerVal_TonerSaveMode, 0),
    VL_SELECTION("VLImproveOutput", "-improve", tblCmdItem_ImproveOutput, tblPrmItem_ImproveOutput,
                 tblInnerVal_ImproveOutput, 0),
    VL_NUMERICAL("Brightness", "-brit", 0),
    VL_NUMERICAL("Contrast", "-cont", 0),
    VL_NUMERICAL("RedKey", "-red", 0),
    VL_NUMERICAL("GreenKey", "-green", 0),
    VL_NUMERICAL("BlueKey", "-blue", 0),
    VL_NUMERICAL("Saturation", "-satu", 0),
    VL_SELECTION("VLDuplex", "-duplex", tblCmdItem_Duplex, tblPrmItem_Duplex, tblInnerVal_Duplex,
                 0),
    // VLSkipBlank and Language are outside the function list: their items are always enabled.
    VL_SELECTION("VLSkipBlank", "-sb", tblPrmItem_SKIP_BLANK, tblPrmItem_SKIP_BLANK,
                 tblInnerVal_SKIP_BLANK, 0, 1, 1),
    VL_SELECTION("Language", nullptr, tblCmdItem_Language, tblPrmItem_Language,
                 tblInnerVal_Language, 0, 1, 1, 1),
};

#undef VL_SELECTION
#undef VL_NUMERICAL

constexpr char kVlConstraintResolution[] =
    "PaperType={A4_B,Letter_B,A6_B,Photo_B,IndexCard_B,PhotoL_B,Photo2L_B,Hagaki_B}"
    "*RResolution={300,600,750,1200,1200x2400}";
constexpr char kVlConstraintMedia[] =
    "PaperType={A4_B,Letter_B,A6_B,Photo_B,IndexCard_B,PhotoL_B,Photo2L_B,Hagaki_B}"
    "*Media={PlainPaper,InkjetPaper,GlossyPaper,SlowDryingPaper}";

// Slots 0 and 1 hold the built-in strings; the other 98 start null, since an array at namespace
// scope is zero-initialised.
const char* tblConstraint[kVlConstraintSlots] = {kVlConstraintResolution, kVlConstraintMedia};

// Model and printer names start empty, and both constraint counts start at 2, so the list at first
// holds just the built-in strings.
RcInfo g_rcInfo = {
    "", "", kVlParamCount, tblVlParams, kVlStaticConstraints, kVlStaticConstraints, tblConstraint,
};

// The seven numerical rows (4 and 13 to 18) are rejected first; every other number counts as a
// selection row only inside 0..21. Example: row 19 gives true, row 13 false, and row 22 or -1
// false.
bool IsSelectionRow(int row) {
    switch (row) {
        case kRowCopies:
        case kRowBrightness:
        case kRowContrast:
        case kRowRedKey:
        case kRowGreenKey:
        case kRowBlueKey:
        case kRowSaturation:
            return false;
        default:
            return row >= 0 && row < kVlParamCount;
    }
}

// Linear, case-sensitive comparison against the item names, not the display names; a numerical row
// has nItemCount 0 and always gives -1. Example: "Fine" in the VLResolution row gives 1, "fine"
// gives -1.
int FindRowItem(const RcParam& row, std::string_view item) {
    for (int i = 0; i < row.nItemCount; ++i) {
        if (item == row.ppszCmdItem[i]) {
            return i;
        }
    }
    return -1;
}
