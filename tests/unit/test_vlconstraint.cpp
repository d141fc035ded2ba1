// Item values as text, brace-list hits, and the constraint list of the settings record.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "casename.h"
#include "catalogue.h"
#include "vlfiletool.h"
#include "vlresource.h"

namespace {

using Catalogue = vltest::CatalogueTest;

// ---------------------------------------------------------------- GetParamItemValue

struct ItemValueCase {
    const char* name;
    int row;
    int16_t index;     // nIndex to set (selection rows), or kKeep
    int16_t value;     // nValue to set (numerical rows)
    int16_t min, max;  // range to set (numerical rows)
    int size;          // buffer size handed over
    // 0 when the value was written, -1 when it was refused.
    int result;
    const char* text;  // buffer afterwards; null: untouched
};

// Sentinel index: the row keeps the nIndex it already has, as the numerical rows and FineByDefault
// need.
constexpr int16_t kKeep = -99;

// Listings show the cases' names, not byte dumps.
void PrintTo(const ItemValueCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case sets one row of the global parameter table, then reads it back through
// GetParamItemValue.
class ItemValue : public Catalogue, public testing::WithParamInterface<ItemValueCase> {};

TEST_P(ItemValue, WritesTheCurrentSetting) {
    const ItemValueCase& c = GetParam();
    // Row numbers outside the table are not touched here; they reach GetParamItemValue as they
    // are, for RowMinusOne and Row22.
    if (c.row >= 0 && c.row < kVlParamCount) {
        RcParam& p = tblVlParams[c.row];
        if (c.index != kKeep) {
            p.nIndex = c.index;
        }
        // The value and range are written on every valid row; the selection cases pass zeros.
        p.nValue = c.value;
        p.nMin = c.min;
        p.nMax = c.max;
    }
    char buf[64];
    // A 63-character run of '#' with a terminator, so that a refused call can be checked to leave
    // every byte in place.
    std::memset(buf, '#', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    const std::string untouched(buf);
    EXPECT_EQ(GetParamItemValue(c.row, &g_rcInfo, buf, c.size), c.result);
    EXPECT_STREQ(buf, c.text != nullptr ? c.text : untouched.c_str());
    if (c.text != nullptr) {
        // Nothing beyond the terminator is written.
        EXPECT_EQ(buf[std::strlen(c.text) + 1], '#');
    }
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
std::string ItemValueName(const testing::TestParamInfo<ItemValueCase>& info) {
    return info.param.name;
}

// Every accepted value needs two bytes more than its length: "Plain" (5) fits in 7 but not in 6,
// "-5" in 4 but not in 3, and "FanFoldGermanLegal" (18) in 20 but not in 19. A value outside its
// row's range, or any value under an inverted range, is refused; a range of 0 to 0 accepts only 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemValue,
    testing::Values(
        // Selection rows give the item name; "Plain" needs a buffer of at least 7 bytes.
        ItemValueCase{"PlainIn7", kRowMediaType, 0, 0, 0, 0, 7, 0, "Plain"},
        ItemValueCase{"PlainIn6", kRowMediaType, 0, 0, 0, 0, 6, -1, nullptr},
        ItemValueCase{"PlainIn64", kRowMediaType, 0, 0, 0, 0, 64, 0, "Plain"},
        ItemValueCase{"GlossyIn8", kRowMediaType, 11, 0, 0, 0, 8, 0, "Glossy"},
        ItemValueCase{"PageSizeLongestName", kRowPageSize, 15, 0, 0, 0, 20, 0,
                      "FanFoldGermanLegal"},
        ItemValueCase{"PageSizeLongestNameShort", kRowPageSize, 15, 0, 0, 0, 19, -1, nullptr},
        ItemValueCase{"FineByDefault", kRowResolution, kKeep, 0, 0, 0, 16, 0, "Fine"},
        ItemValueCase{"NoSelection", kRowMediaType, -1, 0, 0, 0, 64, -1, nullptr},
        ItemValueCase{"IndexPastItems", kRowMediaType, 12, 0, 0, 0, 64, -1, nullptr},
        ItemValueCase{"SizeOne", kRowCollate, 0, 0, 0, 0, 1, -1, nullptr},
        ItemValueCase{"NegativeSize", kRowCollate, 0, 0, 0, 0, -5, -1, nullptr},
        // Language (type 2) gives its item name; VLSkipBlank (type 3) gives nothing.
        ItemValueCase{"Language", kRowLanguage, 1, 0, 0, 0, 64, 0, "canada"},
        ItemValueCase{"SkipBlank", kRowSkipBlank, 1, 0, 0, 0, 64, -1, nullptr},
        // Numerical rows give the decimal value inside a consistent range.
        ItemValueCase{"MinusFiveIn4", kRowBrightness, kKeep, -5, -20, 20, 4, 0, "-5"},
        ItemValueCase{"MinusFiveIn3", kRowBrightness, kKeep, -5, -20, 20, 3, -1, nullptr},
        ItemValueCase{"LowBound", kRowContrast, kKeep, -20, -20, 20, 64, 0, "-20"},
        ItemValueCase{"HighBound", kRowContrast, kKeep, 20, -20, 20, 64, 0, "20"},
        ItemValueCase{"AboveRange", kRowBrightness, kKeep, 21, -20, 20, 64, -1, nullptr},
        ItemValueCase{"BelowRange", kRowBrightness, kKeep, -21, -20, 20, 64, -1, nullptr},
        ItemValueCase{"InvertedRange", kRowBrightness, kKeep, 0, 5, -5, 64, -1, nullptr},
        ItemValueCase{"CopiesDefaultRange", kRowCopies, kKeep, 1, 0, 0, 64, -1, nullptr},
        ItemValueCase{"ZeroInZeroRange", kRowSaturation, kKeep, 0, 0, 0, 3, 0, "0"},
        ItemValueCase{"ZeroIn2", kRowSaturation, kKeep, 0, 0, 0, 2, -1, nullptr},
        ItemValueCase{"Extremes", kRowRedKey, kKeep, -32768, -32768, 32767, 8, 0, "-32768"},
        ItemValueCase{"ExtremesShort", kRowRedKey, kKeep, -32768, -32768, 32767, 7, -1, nullptr},
        // Rows outside the table.
        ItemValueCase{"RowMinusOne", -1, 0, 0, 0, 0, 64, -1, nullptr},
        ItemValueCase{"Row22", 22, 0, 0, 0, 0, 64, -1, nullptr}),
    ItemValueName);

// The row table is copied so that the global table stays intact; only the copy's media type row
// loses its item-name table, and the page size row beside it still answers.
TEST_F(Catalogue, ItemValueNeedsADisplayNameTable) {
    std::array<RcParam, kVlParamCount> rows{};
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), rows.begin());
    rows[kRowMediaType].ppszPrmItem = nullptr;
    RcInfo other = g_rcInfo;
    other.pParams = rows.data();
    char buf[32] = "untouched";
    EXPECT_EQ(GetParamItemValue(kRowMediaType, &other, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(GetParamItemValue(kRowPageSize, &other, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "A4");
}

TEST_F(Catalogue, ItemValueHonoursTheRecordsRowCount) {
    // Only rows below the record's nParamCount can be read, whatever the table holds: with 3, the
    // input slot row answers and the resolution row is refused.
    g_rcInfo.nParamCount = 3;
    char buf[32] = "untouched";
    EXPECT_EQ(GetParamItemValue(kRowResolution, &g_rcInfo, buf, sizeof buf), -1);
    EXPECT_EQ(GetParamItemValue(kRowInputSlot, &g_rcInfo, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "AutoSelect");
}

// ---------------------------------------------------------------- IsItemHit

struct HitCase {
    // 0 and 2 compare names and 1 compares numbers; any other type never hits.
    int type;
    const char* item;
    const char* text;
    // 1 for a hit, 0 otherwise.
    int hit;
};

void PrintTo(const HitCase& c, std::ostream* os) {
    *os << "type " << c.type << " item " << c.item << " text " << c.text;
}

class ItemHit : public testing::TestWithParam<HitCase> {};

TEST_P(ItemHit, TestsTheFirstBraceList) {
    const HitCase& c = GetParam();
    EXPECT_EQ(IsItemHit(c.type, c.item, c.text), c.hit);
}

// Names match byte for byte, case and trailing spaces included. The list runs from the first '{'
// to the first '}', so "{a" is an entry of "X={{a}" while "a}" is not one of "X={a}}".
INSTANTIATE_TEST_SUITE_P(
    Names, ItemHit,
    testing::Values(HitCase{0, "A6_B", "PaperType={A4_B,Letter_B,A6_B}", 1},
                    HitCase{0, "A6", "PaperType={A4_B,Letter_B,A6_B}", 0},
                    HitCase{0, "A4_B", "PaperType={A4_B,Letter_B,A6_B}", 1},
                    HitCase{0, "a4_b", "PaperType={A4_B,Letter_B,A6_B}", 0},
                    HitCase{0, "A4_B ", "PaperType={A4_B,Letter_B,A6_B}", 0},
                    HitCase{2, "canada", "Language={us,canada}", 1},
                    HitCase{2, "other", "Language={us,canada}", 0},
                    // Only the first brace pair counts.
                    HitCase{0, "x", "A={a}*B={x}", 0}, HitCase{0, "a", "A={a}*B={x}", 1},
                    // Empty entries equal only an empty item.
                    HitCase{0, "", "A={}", 1}, HitCase{0, "a", "A={}", 0},
                    HitCase{0, "", "A={a,,b}", 1}, HitCase{0, "", "A={a,b}", 0},
                    HitCase{0, "b", "A={a,,b}", 1}, HitCase{0, "", "A={a,}", 1},
                    // Brace pairs that are missing or out of order.
                    HitCase{0, "a", "X=}{a}", 0}, HitCase{0, "a", "X={a", 0},
                    HitCase{0, "a", "X=a}", 0}, HitCase{0, "a", "X=a", 0}, HitCase{0, "a", "", 0},
                    HitCase{0, "a}", "X={a}}", 0}, HitCase{0, "{a", "X={{a}", 1},
                    // Other types never hit.
                    HitCase{3, "a", "A={a}", 0}, HitCase{-1, "a", "A={a}", 0},
                    HitCase{4, "1", "A={1}", 0}),
    vltest::PrintedCaseName());

// Entries are single numbers or a~b ranges in either order: 30~25 covers 25 to 30, so 27 hits and
// 31 misses. A 16-bit reading turns 65539 into 3 (65539 - 65536), both in the item and in an
// entry.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ItemHit,
    testing::Values(
        HitCase{1, "5", "N={1~10,20,30~25}", 1}, HitCase{1, "20", "N={1~10,20,30~25}", 1},
        HitCase{1, "27", "N={1~10,20,30~25}", 1}, HitCase{1, "15", "N={1~10,20,30~25}", 0},
        HitCase{1, "31", "N={1~10,20,30~25}", 0}, HitCase{1, "1", "N={1~10,20,30~25}", 1},
        HitCase{1, "10", "N={1~10,20,30~25}", 1}, HitCase{1, "25", "N={1~10,20,30~25}", 1},
        HitCase{1, "30", "N={1~10,20,30~25}", 1}, HitCase{1, "0", "N={1~10,20,30~25}", 0},
        // Empty text before "~" reads as 0; nothing after it means high = low.
        HitCase{1, "0", "N={~5}", 1}, HitCase{1, "5", "N={~5}", 1}, HitCase{1, "6", "N={~5}", 0},
        HitCase{1, "-1", "N={~5}", 0}, HitCase{1, "7", "N={7~}", 1}, HitCase{1, "8", "N={7~}", 0},
        HitCase{1, "0", "N={~}", 1}, HitCase{1, "1", "N={~}", 0},
        // Negative numbers, ranges in either order.
        HitCase{1, "-3", "N={-5~-1}", 1}, HitCase{1, "-3", "N={-1~-5}", 1},
        HitCase{1, "0", "N={-1~-5}", 0}, HitCase{1, "-20", "N={-20~20}", 1},
        // The item is read the way strtol reads it, as a 16-bit value.
        HitCase{1, "abc", "N={0}", 1}, HitCase{1, "12abc", "N={12}", 1},
        HitCase{1, " 3", "N={3}", 1}, HitCase{1, "65539", "N={3}", 1},
        HitCase{1, "3", "N={65539}", 1}, HitCase{1, "3", "N={abc~5}", 1},
        // An empty entry is the number 0.
        HitCase{1, "0", "N={}", 1}, HitCase{1, "1", "N={}", 0}, HitCase{1, "0", "N={4,,9}", 1},
        HitCase{1, "9", "N={4,,9}", 1}, HitCase{1, "5", "N={4,,9}", 0},
        HitCase{1, "5", "N=}{5}", 0}),
    vltest::PrintedCaseName());

// A null item or text gives 0 for both the name and the number types.
TEST(ItemHit, MissingArgumentsNeverHit) {
    EXPECT_EQ(IsItemHit(0, nullptr, "A={a}"), 0);
    EXPECT_EQ(IsItemHit(0, "a", nullptr), 0);
    EXPECT_EQ(IsItemHit(1, nullptr, "N={0}"), 0);
}

// Every paper name is an entry of the first list in both built-in strings; resolutions and media
// names are not.
TEST(ItemHit, BuiltInStrings) {
    const char* papers[] = {"A4_B",        "Letter_B", "A6_B",      "Photo_B",
                            "IndexCard_B", "PhotoL_B", "Photo2L_B", "Hagaki_B"};
    for (const char* text : {kVlConstraintResolution, kVlConstraintMedia}) {
        for (const char* paper : papers) {
            EXPECT_EQ(IsItemHit(0, paper, text), 1) << paper;
        }
    }
    for (const char* reso : {"300", "600", "750", "1200", "1200x2400"}) {
        EXPECT_EQ(IsItemHit(0, reso, kVlConstraintResolution), 0) << reso;
    }
    for (const char* media : {"PlainPaper", "GlossyPaper"}) {
        EXPECT_EQ(IsItemHit(0, media, kVlConstraintMedia), 0) << media;
    }
}

// ---------------------------------------------------------------- AddConstraint / FreeConstraint

std::vector<std::string> List(const RcInfo& info) {
    // Copies the counted entries, so lists compare by content rather than by pointer.
    std::vector<std::string> out;
    for (int i = 0; i < info.nConstraintCount; ++i) {
        out.emplace_back(info.ppszConstraints[i]);
    }
    return out;
}

struct AddCase {
    const char* name;
    std::string text;
    std::optional<std::string> stored;  // nullopt: refused
};

void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.name;
}

class AddOne : public Catalogue, public testing::WithParamInterface<AddCase> {};

// The expected list is built before the call: the current entries plus the stored string, or
// unchanged for a refused case.
TEST_P(AddOne, StoresATrimmedCopyOrRefuses) {
    const AddCase& c = GetParam();
    std::vector<std::string> want = List(g_rcInfo);
    if (c.stored) {
        want.push_back(*c.stored);
    }
    AddConstraint(c.text.c_str(), &g_rcInfo);
    EXPECT_EQ(List(g_rcInfo), want);
    // Added strings never count as built-in ones.
    EXPECT_EQ(g_rcInfo.nStaticConstraints, 2);
    if (c.stored) {
        // The list owns a copy, not the caller's text.
        EXPECT_NE(g_rcInfo.ppszConstraints[2], c.text.c_str());
    }
}

std::string AddName(const testing::TestParamInfo<AddCase>& info) {
    return info.param.name;
}

// A stored string is cut after its last '}': "A={x}*B={y}*C=" keeps "A={x}*B={y}". Text without
// any '}' is refused. The 1024-byte limit applies before the cut, so a 1025-byte text is refused
// even when its cut form would be 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddOne,
    testing::Values(
        AddCase{"Plain", "A={x}*B={y}", "A={x}*B={y}"},
        AddCase{"TailAfterLastBrace", "A={x}tail", "A={x}"},
        AddCase{"TailAfterSecondList", "A={x}*B={y}*C=", "A={x}*B={y}"},
        AddCase{"OnlyABrace", "}", "}"}, AddCase{"Empty", "", std::nullopt},
        AddCase{"NoClosingBrace", "A={x", std::nullopt},
        AddCase{"BuiltInAgain", kVlConstraintResolution, std::nullopt},
        AddCase{"BuiltInWithTail", std::string(kVlConstraintMedia) + "***", std::nullopt},
        AddCase{"Length1024", "A={" + std::string(1020, 'x') + "}",
                "A={" + std::string(1020, 'x') + "}"},
        AddCase{"Length1025", "A={" + std::string(1021, 'x') + "}", std::nullopt},
        AddCase{"Length1025TrimmedWouldFit", "A={x}" + std::string(1020, 't'), std::nullopt}),
    AddName);

// 3 + 1020 + 1 = 1024 bytes, the largest length kept.
TEST_F(Catalogue, AddConstraintLength1024IsKept) {
    const std::string text = "A={" + std::string(1020, 'x') + "}";
    ASSERT_EQ(text.size(), 1024u);
    AddConstraint(text.c_str(), &g_rcInfo);
    ASSERT_EQ(g_rcInfo.nConstraintCount, 3);
    EXPECT_EQ(std::string(g_rcInfo.ppszConstraints[2]), text);
}

// Duplicates are judged after the cut: the four calls below all reduce to "A={x}" and store it
// once, leaving three entries.
TEST_F(Catalogue, AddConstraintRefusesDuplicates) {
    AddConstraint("A={x}tail", &g_rcInfo);
    AddConstraint("A={x}tail", &g_rcInfo);
    AddConstraint("A={x}", &g_rcInfo);
    AddConstraint("A={x}other", &g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 3);
    AddConstraint("A={x,y}", &g_rcInfo);
    EXPECT_EQ(List(g_rcInfo), (std::vector<std::string>{kVlConstraintResolution, kVlConstraintMedia,
                                                        "A={x}", "A={x,y}"}));
}

// A null text leaves the list as it was.
TEST_F(Catalogue, AddConstraintRefusesNull) {
    AddConstraint(nullptr, &g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 2);
}

// Freeing drops only the strings after the nStaticConstraints built-ins and sets their slots to
// null; a second call changes nothing.
TEST_F(Catalogue, FreeConstraintKeepsTheBuiltInStringsAndMayRepeat) {
    AddConstraint("A={1}", &g_rcInfo);
    AddConstraint("B={2}", &g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 4);
    FreeConstraint(&g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 2);
    EXPECT_EQ(List(g_rcInfo),
              (std::vector<std::string>{kVlConstraintResolution, kVlConstraintMedia}));
    EXPECT_EQ(g_rcInfo.ppszConstraints[2], nullptr);
    EXPECT_EQ(g_rcInfo.ppszConstraints[3], nullptr);
    FreeConstraint(&g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 2);
    EXPECT_STREQ(g_rcInfo.ppszConstraints[0], kVlConstraintResolution);
    // After freeing, a string that was there can be added again.
    AddConstraint("A={1}", &g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 3);
}

// A value-initialised record has no built-ins, so every added string is freed and the count falls
// to 0.
TEST_F(Catalogue, FreeConstraintOnARecordWithoutBuiltIns) {
    std::array<const char*, kVlConstraintSlots> slots{};
    RcInfo info{};
    // The caller supplies the slot array, and AddConstraint stores into it directly.
    info.ppszConstraints = slots.data();
    AddConstraint("A={1}", &info);
    AddConstraint("A={1}", &info);
    EXPECT_EQ(info.nConstraintCount, 1);
    EXPECT_STREQ(slots[0], "A={1}");
    FreeConstraint(&info);
    EXPECT_EQ(info.nConstraintCount, 0);
    // The freed slot in the caller's array is reset to null.
    EXPECT_EQ(slots[0], nullptr);
}

// The loop adds kVlConstraintSlots - 2 strings after the two built-ins, and the last is "K={99}",
// so there are 100 slots. Any further string is dropped without changing the list.
TEST_F(Catalogue, AFullListRefusesFurtherStrings) {
    for (int i = 2; i < kVlConstraintSlots; ++i) {
        AddConstraint(("K={" + std::to_string(i) + "}").c_str(), &g_rcInfo);
    }
    ASSERT_EQ(g_rcInfo.nConstraintCount, kVlConstraintSlots);
    const std::vector<std::string> full = List(g_rcInfo);
    AddConstraint("K={100}", &g_rcInfo);
    AddConstraint("K={101}", &g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, kVlConstraintSlots);
    EXPECT_EQ(List(g_rcInfo), full);
    EXPECT_EQ(full.back(), "K={99}");
    FreeConstraint(&g_rcInfo);
    EXPECT_EQ(g_rcInfo.nConstraintCount, 2);
}

TEST_F(Catalogue, AFullSmallRecordIsNotWrittenPastItsSlots) {
    // A record with all slots taken by its built-in strings: nothing more fits.
    std::array<const char*, kVlConstraintSlots + 1> slots{};
    for (int i = 0; i < kVlConstraintSlots; ++i) {
        slots[i] = "S={s}";
    }
    // One slot past the record's last; it must still hold its pointer after the call.
    slots[kVlConstraintSlots] = "sentinel";
    RcInfo info{};
    info.ppszConstraints = slots.data();
    info.nStaticConstraints = kVlConstraintSlots;
    info.nConstraintCount = kVlConstraintSlots;
    AddConstraint("T={t}", &info);
    EXPECT_EQ(info.nConstraintCount, kVlConstraintSlots);
    EXPECT_STREQ(slots[kVlConstraintSlots], "sentinel");
}

// ---------------------------------------------------------------- assertions

TEST(ConstraintDeathTest, NullRecordBufferOrSizeStopsTheProcess) {
    // The threadsafe style re-runs the test binary for each child, so the death checks do not
    // depend on the parent's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[16];
    EXPECT_DEATH(GetParamItemValue(0, nullptr, buf, sizeof buf),
                 "vlfiletool.*GetParamItemValue.*Assertion `pRcInfo' failed");
    EXPECT_DEATH(GetParamItemValue(0, &g_rcInfo, nullptr, 16),
                 "GetParamItemValue.*Assertion `pszBuf' failed");
    // A size of 0 stops the process, while a negative size only returns -1, as the NegativeSize
    // case shows.
    EXPECT_DEATH(GetParamItemValue(0, &g_rcInfo, buf, 0),
                 "GetParamItemValue.*Assertion `nSize' failed");
    EXPECT_DEATH(FreeConstraint(nullptr), "FreeConstraint.*Assertion `pRcInfo' failed");
}

}  // namespace
