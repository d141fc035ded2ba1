// The rc file reader, the line helpers, the setters and the parameter queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "casename.h"
#include "catalogue.h"
#include "process.h"
#include "vlfiletool.h"
#include "vlresource.h"

namespace {

using Catalogue = vltest::CatalogueTest;

// Writes the text to an anonymous temporary file, rewinds it, then calls ReadLine with a buffer of
// the given size until it returns null, so each returned piece becomes one element. A piece ends
// at a line feed or when the buffer is full, whichever comes first.
std::vector<std::string> ReadAllLines(const std::string& data, int size) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), fp);
    std::rewind(fp);
    std::vector<char> buf(size);
    std::vector<std::string> lines;
    while (ReadLine(buf.data(), size, fp) != nullptr) {
        lines.emplace_back(buf.data());
    }
    std::fclose(fp);
    return lines;
}

// ---------------------------------------------------------------- ReadLine

TEST(ReadLine, SplitsAtLineFeedsAndDropsThem) {
    // The last piece has no final line feed but is still returned, and the empty line between the
    // two feeds becomes an empty string.
    EXPECT_EQ(ReadAllLines("a\nbb\n\nccc", 1024), (std::vector<std::string>{"a", "bb", "", "ccc"}));
}

TEST(ReadLine, KeepsCarriageReturns) {
    // Only the line feed is dropped, so "x=1\r\n\r\n" gives "x=1\r" and then "\r". Callers must
    // cope with a trailing carriage return themselves.
    EXPECT_EQ(ReadAllLines("x=1\r\n\r\n", 1024), (std::vector<std::string>{"x=1\r", "\r"}));
}

// One byte is kept for the terminator. With size 1024 the 1500 characters arrive as 1023 and then
// 477, and 1023 + 477 = 1500. The second piece is a line of its own to the caller.
TEST(ReadLine, TakesLongLinesInPiecesOfSizeMinusOne) {
    const std::string line(1500, 'a');
    const auto lines = ReadAllLines(line + "\n", 1024);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[1].size(), 477u);
}

// An empty file gives null on the first call.
TEST(ReadLine, GivesNullAtEndOfInput) {
    std::FILE* fp = std::tmpfile();
    char buf[16] = "untouched";
    EXPECT_EQ(ReadLine(buf, sizeof buf, fp), nullptr);
    std::fclose(fp);
}

// On success the pointer returned is the caller's buffer, not a copy.
TEST(ReadLine, ReturnsTheBuffer) {
    std::FILE* fp = std::tmpfile();
    std::fputs("abc\n", fp);
    std::rewind(fp);
    char buf[16];
    EXPECT_EQ(ReadLine(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "abc");
    std::fclose(fp);
}

// ---------------------------------------------------------------- EraseSpace

struct EraseCase {
    const char* in;
    const char* out;
};

// Listings show the cases' names, not byte dumps or raw control characters.
void PrintTo(const EraseCase& c, std::ostream* os) {
    *os << std::strlen(c.in) << " chars " << c.out;
}

// Each parameter runs the same body on a fresh stack buffer, so no case sees another's leftovers.
class EraseSpaceTest : public testing::TestWithParam<EraseCase> {};

// EraseSpace works in place and returns its argument, so both the pointer and the compacted text
// are checked.
TEST_P(EraseSpaceTest, RemovesBlanksAndTabsOnly) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", GetParam().in);
    EXPECT_EQ(EraseSpace(buf), buf);
    EXPECT_STREQ(buf, GetParam().out);
}

// Only ' ' and '\t' go. Carriage return, line feed, vertical tab and form feed stay, which is why
// a CRLF line still carries its '\r' after erasing.
INSTANTIATE_TEST_SUITE_P(Cases, EraseSpaceTest,
                         testing::Values(EraseCase{"", ""}, EraseCase{"abc", "abc"},
                                         EraseCase{" a b\tc\t", "abc"}, EraseCase{" \t \t", ""},
                                         EraseCase{"Page Size = J I S B 5", "PageSize=JISB5"},
                                         EraseCase{"a\r\n\v\fb", "a\r\n\v\fb"},
                                         EraseCase{"  [ VLC 3500 ]  ", "[VLC3500]"}),
                         vltest::PrintedCaseName());

// The 1023 characters are the longest piece ReadLine can give with a 1024-byte buffer. Every third
// index from 0 to 1020 is a blank, which makes 341 blanks, so 1023 - 341 = 682 letters remain.
TEST(EraseSpace, HandlesTheLongestLine) {
    std::string line;
    for (int i = 0; i < 1023; ++i) {
        line += (i % 3 == 0) ? ' ' : 'x';
    }
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    EraseSpace(buf.data());
    EXPECT_EQ(std::string(buf.data()), std::string(682, 'x'));
}

// ---------------------------------------------------------------- ParamSearch

struct SearchCase {
    const char* line;
    int row;
    // ParamSearch compares the key part with the table keys. It returns the row on a match, -1 for
    // an unknown key and -2 when the line has no '='.
    const char* value;  // null: the buffer stays untouched
};

void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.line << " row " << c.row;
}

class ParamSearchTest : public testing::TestWithParam<SearchCase> {};

// Starting the buffer at "untouched" shows when ParamSearch wrote nothing.
TEST_P(ParamSearchTest, FindsRowAndCopiesValue) {
    const SearchCase& c = GetParam();
    char value[1024] = "untouched";
    EXPECT_EQ(ParamSearch(c.line, value), c.row);
    EXPECT_STREQ(value, c.value != nullptr ? c.value : "untouched");
}

// The key is everything before the first '=' and must match a table key exactly, with case and
// length counted. The value is everything after that '=', so "A4=x" is kept whole. An unknown key
// still gets its value copied; only a line without '=' leaves the buffer alone. "Copies\r" fails
// because the '\r' is part of the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamSearchTest,
    testing::Values(SearchCase{"MediaType=Thin", 0, "Thin"}, SearchCase{"PageSize=A4", 1, "A4"},
                    SearchCase{"PageSize=A4=x", 1, "A4=x"}, SearchCase{"Copies=", 4, ""},
                    SearchCase{"Language=canada", 21, "canada"},
                    SearchCase{"VLSkipBlank=ON", 20, "ON"}, SearchCase{"pagesize=A4", -1, "A4"},
                    SearchCase{"PageSizeX=A4", -1, "A4"}, SearchCase{"Page=A4", -1, "A4"},
                    SearchCase{"=A4", -1, "A4"}, SearchCase{"PageSize", -2, nullptr},
                    SearchCase{"", -2, nullptr}, SearchCase{"Copies\r=3", -1, "3"}),
    vltest::PrintedCaseName());

// Each key in the table, followed by "=v", must map back to its own row, so no key shadows
// another.
TEST(ParamSearch, FindsEveryKey) {
    for (int row = 0; row < kVlParamCount; ++row) {
        const std::string line = std::string(tblVlParams[row].pszKey) + "=v";
        char value[1024];
        EXPECT_EQ(ParamSearch(line.c_str(), value), row);
    }
}

// ParamSearch takes no record argument, yet clearing the global record's count makes every key
// unknown. So it searches only the first nParamCount rows of g_rcInfo. The value is copied even
// when no row matches.
TEST_F(Catalogue, ParamSearchFindsNothingInAnEmptyTable) {
    char value[1024];
    g_rcInfo.nParamCount = 0;
    EXPECT_EQ(ParamSearch("MediaType=Thin", value), -1);
    EXPECT_STREQ(value, "Thin");
    g_rcInfo.nParamCount = -1;
    // A negative count is also treated as no rows.
    EXPECT_EQ(ParamSearch("MediaType=Thin", value), -1);
}

// ---------------------------------------------------------------- CommandSearch

TEST(CommandSearch, FindsEveryOption) {
    // Options map to rows 0 to 20 in table order. Row 21, Language, has no option, and a missing
    // entry would shift every later row.
    const char* options[] = {"-md",   "-pt",  "-inslot", "-reso", "-copies", "-collate", "-rev",
                             "-corm", "-cm",  "-gray",   "-bp",   "-ts",     "-improve", "-brit",
                             "-cont", "-red", "-green",  "-blue", "-satu",   "-duplex",  "-sb"};
    for (int row = 0; row < 21; ++row) {
        EXPECT_EQ(CommandSearch(options[row]), row) << options[row];
    }
}

TEST(CommandSearch, RefusesUnknownOptions) {
    // The match is exact and case-sensitive: a trailing blank, a missing dash or an uppercase
    // letter fails. The Language key and its guessed short forms are not options.
    for (const char* option : {"", "-", "-MD", "md", "-md ", "-lang", "-language", "Language"}) {
        EXPECT_EQ(CommandSearch(option), -1) << option;
    }
}

// ---------------------------------------------------------------- SetNumericalParam

struct NumericCase {
    const char* text;
    int check;
    int16_t min, max;
    int result;
    // nIndex is also checked afterwards: it must stay -1 on this numerical row.
    int16_t value;  // nValue afterwards (starts at 77)
};

void PrintTo(const NumericCase& c, std::ostream* os) {
    *os << "text " << c.text << " check " << c.check << " range " << c.min << ".." << c.max;
}

// Uses the Catalogue fixture because the body writes into the global table tblVlParams.
class SetNumerical : public Catalogue, public testing::WithParamInterface<NumericCase> {};

TEST_P(SetNumerical, StoresOrRefuses) {
    const NumericCase& c = GetParam();
    // The range is written into the Brightness row just for this case, and nValue starts at 77 so
    // a refused store can be told from a stored 0.
    RcParam& p = tblVlParams[kRowBrightness];
    p.nMin = c.min;
    p.nMax = c.max;
    p.nValue = 77;
    EXPECT_EQ(SetNumericalParam(kRowBrightness, c.text, &g_rcInfo, c.check), c.result);
    EXPECT_EQ(p.nValue, c.value);
    EXPECT_EQ(p.nIndex, -1);
}

// The text goes through strtol in base 10, so "0x10" stops at 'x' and gives 0, and "010" gives 10.
// The result is then cut to 16 bits: 70000 - 65536 = 4464, 65535 becomes -1, and -32769 becomes
// 32767. Any nonzero check value turns on the range test. The test uses the full value, so 65536
// is refused rather than wrapping to 0. A refusal returns -3 and leaves 77, and min > max refuses
// everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetNumerical,
    testing::Values(
        // Without the test flag: strtol reading, low 16 bits, no range test.
        NumericCase{"5", 0, 0, 0, 0, 5}, NumericCase{"-2", 0, 0, 0, 0, -2},
        NumericCase{"abc", 0, 0, 0, 0, 0}, NumericCase{"12abc", 0, 0, 0, 0, 12},
        NumericCase{"", 0, 0, 0, 0, 0}, NumericCase{"  +7", 0, 0, 0, 0, 7},
        NumericCase{"\t-8x", 0, 0, 0, 0, -8}, NumericCase{"0x10", 0, 0, 0, 0, 0},
        NumericCase{"010", 0, 0, 0, 0, 10}, NumericCase{"70000", 0, 0, 0, 0, 4464},
        NumericCase{"65535", 0, 0, 0, 0, -1}, NumericCase{"32768", 0, 0, 0, 0, -32768},
        NumericCase{"-32769", 0, 0, 0, 0, 32767}, NumericCase{"1x", 0, -5, 5, 0, 1},
        // With the test flag: both bounds inclusive, the 32-bit value is tested.
        NumericCase{"0", 1, 0, 0, 0, 0}, NumericCase{"1", 1, 0, 0, -3, 77},
        NumericCase{"-1", 1, 0, 0, -3, 77}, NumericCase{"-20", 1, -20, 20, 0, -20},
        NumericCase{"20", 1, -20, 20, 0, 20}, NumericCase{"21", 1, -20, 20, -3, 77},
        NumericCase{"-21", 1, -20, 20, -3, 77}, NumericCase{"abc", 1, -20, 20, 0, 0},
        NumericCase{"65536", 1, -20, 20, -3, 77}, NumericCase{"5", 1, 10, 1, -3, 77},
        NumericCase{"5", 7, 0, 9, 0, 5}),
    vltest::PrintedCaseName());

// On a selection row the setter still stores the number in nValue and leaves nIndex, the
// selection, where it was.
TEST_F(Catalogue, SetNumericalOnASelectionRowOnlyChangesItsValue) {
    EXPECT_EQ(SetNumericalParam(kRowPageSize, "12", &g_rcInfo, 0), 0);
    EXPECT_EQ(tblVlParams[kRowPageSize].nValue, 12);
    EXPECT_EQ(tblVlParams[kRowPageSize].nIndex, 0);
}

// ---------------------------------------------------------------- SetSelectionParam

struct SelectionCase {
    // Row index into tblVlParams, such as kRowMediaType.
    int row;
    const char* item;
    int check;    // 0, 1, or 2 for SetIndicatedCmdParam
    bool enable;  // enable flag of the named item before the call
    int result;
    int16_t index;  // nIndex afterwards (the row starts at index 1 where it can)
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << "row " << c.row << " item " << c.item << " check " << c.check;
}

class SetSelection : public Catalogue, public testing::WithParamInterface<SelectionCase> {};

// Before each call, the row selects index 1 when it has more than one item. Every item is enabled
// except the named one, which takes the case's enable flag. So an unmatched name leaves index 1
// and a cleared selection shows -1.
TEST_P(SetSelection, SelectsOrRefuses) {
    const SelectionCase& c = GetParam();
    RcParam& p = tblVlParams[c.row];
    if (p.nItemCount > 1) {
        p.nIndex = 1;
    }
    for (int i = 0; i < p.nItemCount; ++i) {
        // An item name given as null would leave every item enabled.
        p.anItemEnable[i] = (c.item != nullptr && std::strcmp(p.ppszCmdItem[i], c.item) == 0)
                                ? (c.enable ? 1 : 0)
                                : 1;
    }
    // A check value of 2 is only a marker used here to call SetIndicatedCmdParam; that function
    // takes no check argument.
    const int result = c.check == 2 ? SetIndicatedCmdParam(c.row, c.item, &g_rcInfo)
                                    : SetSelectionParam(c.row, c.item, &g_rcInfo, c.check);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(p.nIndex, c.index);
}

// The item must equal an entry of ppszCmdItem exactly, with case and blanks counted. A miss
// returns -1 and keeps the previous index. Numerical rows such as Copies and Brightness have no
// items and always return -1. With checking on, a matched but disabled item returns -2 and sets
// nIndex to -1, so a rejected choice leaves the row unselected. Any nonzero check, such as 5,
// turns checking on.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetSelection,
    testing::Values(
        // Without the test flag the enable flags do not matter.
        SelectionCase{kRowMediaType, "Glossy", 0, false, 0, 11},
        SelectionCase{kRowMediaType, "Plain", 0, true, 0, 0},
        SelectionCase{kRowPageSize, "IndianLegal", 0, false, 0, 24},
        SelectionCase{kRowLanguage, "canada", 0, false, 0, 1},
        SelectionCase{kRowMediaType, "plain", 0, true, -1, 1},
        SelectionCase{kRowMediaType, "Plain ", 0, true, -1, 1},
        SelectionCase{kRowMediaType, "", 0, true, -1, 1},
        SelectionCase{kRowMediaType, "Plain Paper", 0, true, -1, 1},
        SelectionCase{kRowCopies, "1", 0, true, -1, -1},
        // With the test flag: enabled items only; a disabled one clears the selection.
        SelectionCase{kRowMediaType, "Thick", 1, true, 0, 2},
        SelectionCase{kRowMediaType, "Thick", 1, false, -2, -1},
        SelectionCase{kRowMediaType, "thick", 1, true, -1, 1},
        SelectionCase{kRowCopies, "1", 1, true, -1, -1},
        SelectionCase{kRowMediaType, "Thick", 5, false, -2, -1},
        // SetIndicatedCmdParam is the same with the test flag set.
        SelectionCase{kRowDuplex, "DuplexNoTumble", 2, true, 0, 2},
        SelectionCase{kRowDuplex, "DuplexNoTumble", 2, false, -2, -1},
        SelectionCase{kRowDuplex, "Long-edged binding", 2, true, -1, 1},
        SelectionCase{kRowCollate, "ON", 2, true, 0, 1},
        SelectionCase{kRowCollate, "OFF", 2, false, -2, -1},
        SelectionCase{kRowBrightness, "0", 2, true, -1, -1}),
    vltest::PrintedCaseName());

// Only an enable flag of exactly 1 counts as enabled; 2 and -1 are both refused with -2.
TEST_F(Catalogue, EnableFlagMustBeExactlyOne) {
    RcParam& p = tblVlParams[kRowMediaType];
    p.anItemEnable[3] = 2;
    EXPECT_EQ(SetSelectionParam(kRowMediaType, "Thicker", &g_rcInfo, 1), -2);
    EXPECT_EQ(p.nIndex, -1);
    p.anItemEnable[3] = -1;
    EXPECT_EQ(SetIndicatedCmdParam(kRowMediaType, "Thicker", &g_rcInfo), -2);
    p.anItemEnable[3] = 1;
    EXPECT_EQ(SetIndicatedCmdParam(kRowMediaType, "Thicker", &g_rcInfo), 0);
    EXPECT_EQ(p.nIndex, 3);
}

// Both setters write through the RcInfo they are handed, via its pParams, and leave the global
// table alone. The copy starts from the defaults: PageSize at index 0 and Copies at 1.
TEST_F(Catalogue, SettersWorkOnTheRecordTheyAreGiven) {
    std::array<RcParam, kVlParamCount> rows{};
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), rows.begin());
    RcInfo other = g_rcInfo;
    other.pParams = rows.data();
    EXPECT_EQ(SetSelectionParam(kRowPageSize, "A5", &other, 0), 0);
    EXPECT_EQ(SetNumericalParam(kRowCopies, "9", &other, 0), 0);
    // "A5" is item 4 of PageSize.
    EXPECT_EQ(rows[kRowPageSize].nIndex, 4);
    EXPECT_EQ(rows[kRowCopies].nValue, 9);
    EXPECT_EQ(tblVlParams[kRowPageSize].nIndex, 0);
    EXPECT_EQ(tblVlParams[kRowCopies].nValue, 1);
}

// ---------------------------------------------------------------- LoadRcFile

struct RowValue {
    // Expected state of one row after loading; the other rows must keep what they held before.
    int row;
    int value;  // nIndex of a selection row, nValue of a numerical row
};

// Result 0 means the file was read, 1 means it could not be opened, and 5 means a section line was
// invalid or a parameter line came before any section.
struct LoadCase {
    const char* name;
    std::string content;
    int result;
    // Null marks a 31-character name, which ReadsTheFile rebuilds from the content instead of
    // spelling it out here.
    const char* printer;            // szPrinterName afterwards ("" when the file names none)
    std::vector<RowValue> changed;  // rows that differ from the defaults afterwards
};

std::string Stderr5() {
    return "Error: invalid printer name at rc-file !!\n";
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// Built once on first use and shared by every instance. In the long-line cases the file is read in
// 1023-character pieces. "#" plus 1022 letters is one comment piece, and the rest starting
// "Copies=7" is read as a line. "Copies=11" plus 1014 blanks fills the first piece, and the
// leftover "9" has no '=' so it is skipped. A full piece of blanks erases to an empty line.
// "Copies=5" plus 1015 blanks leaves the line feed for a later read, which gives one empty line.
const std::vector<LoadCase>& LoadCases() {
    static const std::vector<LoadCase> cases = {
        {"SectionAndCopies", "[VLC3500]\nCopies=3\n", 0, "VLC3500", {{kRowCopies, 3}}},
        {"EmptyFile", "", 0, "", {}},
        {"OnlyComments", "# a comment\n\n#[X]\n", 0, "", {}},
        {"NoSectionNoParameters", "\n \t\n", 0, "", {}},
        {"EveryParameter",
         "[VLC3500]\nMediaType=Label\nPageSize=Letter\nInputSlot=Tray3\nVLResolution=Normal\n"
         "Copies=2\nCollate=ON\nVLReverse=ON\nVLMonoColor=Mono\nVLColorMatching=None\n"
         "VLGray=ON\nVLEnhanceBlkPrt=ON\nTonerSaveMode=ON\nVLImproveOutput=VLFixIntensity\n"
         "Brightness=-3\nContrast=4\nRedKey=-5\nGreenKey=6\nBlueKey=-7\nSaturation=8\n"
         "VLDuplex=DuplexTumble\nVLSkipBlank=ON\nLanguage=other\n",
         0,
         "VLC3500",
         {{0, 10}, {1, 1},   {2, 3},  {3, 0},  {4, 2},  {5, 1},   {6, 1},  {7, 2},
          {8, 3},  {9, 1},   {10, 1}, {11, 1}, {12, 2}, {13, -3}, {14, 4}, {15, -5},
          {16, 6}, {17, -7}, {18, 8}, {19, 1}, {20, 1}, {21, 2}}},
        {"BlanksAndTabsAnywhere",
         "  [ \tVLC 3500\t]  \n P age Size \t=  J I S\tB 5 \n\tCopies = - 4 \n",
         0,
         "VLC3500",
         {{kRowPageSize, 8}, {kRowCopies, -4}}},
        {"CommentsAndEmptyLinesBeforeSection",
         "#c\n\n   \n\t#x=y\n[P]\n#Copies=5\nCopies=6\n",
         0,
         "P",
         {{kRowCopies, 6}}},
        {"HashInsideALineIsOrdinary",
         "[P]\nCopies=5#9\nMediaType=Thin#\nPageSize#=A5\n",
         0,
         "P",
         {{kRowCopies, 5}}},
        {"BlankBeforeHashStillComment", "[P]\n  # Copies=5\n", 0, "P", {}},
        {"ParameterBeforeSection", "Copies=3\n[P]\n", 5, "", {}},
        {"LineWithoutEqualsBeforeSection", "junk\n[P]\n", 5, "", {}},
        {"SecondSection", "[A]\nCopies=7\n[B]\nCopies=9\n", 5, "A", {{kRowCopies, 7}}},
        {"SecondIdenticalSection", "[A]\n[A]\n", 5, "A", {}},
        {"BracketAlone", "[\n", 5, "", {}},
        {"BracketAloneWithBlanks", " [ \t\n", 5, "", {}},
        {"EmptyBrackets", "[]\n", 5, "", {}},
        {"EmptyBracketsWithText", "[]VLC3500\n", 5, "", {}},
        {"NameOf31", "[" + Repeat('N', 31) + "]\nCopies=2\n", 0, nullptr, {{kRowCopies, 2}}},
        {"NameOf32", "[" + Repeat('N', 32) + "]\nCopies=2\n", 5, "", {}},
        {"NameOf32WithoutBracket", "[" + Repeat('N', 32) + "\n", 5, "", {}},
        {"NameOf31WithoutBracket", "[" + Repeat('M', 31) + "\n", 0, nullptr, {}},
        {"TextAfterBracket", "[VLC3500]trailing]\n", 0, "VLC3500", {}},
        {"NoClosingBracket", "[VLC3500\n", 0, "VLC3500", {}},
        {"SectionWithCarriageReturn", "[VLC3500]\r\n", 0, "VLC3500", {}},
        {"CaseSensitiveValuesAndKeys",
         "[P]\nMediaType=Thin\nMediaType=plain\nmediatype=Thick\n",
         0,
         "P",
         {{kRowMediaType, 1}}},
        {"UnknownKeysAndLinesWithoutEquals",
         "[P]\nFoo=Bar\nCopies\n=3\nPageSize=A5=x\n",
         0,
         "P",
         {}},
        {"CopiesValues",
         "[P]\nCopies=abc\nBrightness=12abc\nContrast=70000\nRedKey=-2\nGreenKey=65535\n"
         "BlueKey=-32769\nSaturation=0x1F\n",
         0,
         "P",
         {{kRowCopies, 0},
          {kRowBrightness, 12},
          {kRowContrast, 4464},
          {kRowRedKey, -2},
          {kRowGreenKey, -1},
          {kRowBlueKey, 32767},
          {kRowSaturation, 0}}},
        {"EmptyNumericalValue", "[P]\nCopies=\n", 0, "P", {{kRowCopies, 0}}},
        {"LastLineWins",
         "[P]\nCopies=2\nPageSize=A5\nCopies=5\nPageSize=Letter\nPageSize=Nope\n",
         0,
         "P",
         {{kRowCopies, 5}, {kRowPageSize, 1}}},
        {"CrLfFile",
         "#comment\r\n[VLC3500]\r\nMediaType=Thin\r\nCopies=4\r\nBrightness=-6\r\n\r\n"
         "PageSize=A5\r\nLanguage=canada\r\n",
         0,
         "VLC3500",
         {{kRowCopies, 4}, {kRowBrightness, -6}}},
        {"CrLfEmptyLineBeforeSection", "\r\n[VLC3500]\r\n", 5, "", {}},
        {"MissingFinalLineFeed", "[P]\nCopies=8", 0, "P", {{kRowCopies, 8}}},
        {"LanguageIsReadLikeAnySelection", "[P]\nLanguage=canada\n", 0, "P", {{kRowLanguage, 1}}},
        {"DisabledItemsAndRangesAreNotTested",
         "[P]\nPageSize=Vl3x5\nCopies=999\n",
         0,
         "P",
         {{kRowPageSize, 14}, {kRowCopies, 999}}},
        // 1023 characters, then the rest of the line as a line of its own.
        {"LongLineSecondPieceIsALine",
         "[P]\n#" + Repeat('a', 1022) + "Copies=7" + Repeat('x', 469) + "\n",
         0,
         "P",
         {{kRowCopies, 7}}},
        {"LongLineFirstPieceIsALine",
         "[P]\nCopies=11" + Repeat(' ', 1014) + "9\n",
         0,
         "P",
         {{kRowCopies, 11}}},
        {"LongLineBlanksCountBeforeErasing",
         "[P]\n" + Repeat(' ', 1023) + "MediaType=Label\n",
         0,
         "P",
         {{kRowMediaType, 10}}},
        {"VeryLongSectionLine", "[" + Repeat('N', 1022) + "Copies=3\n", 5, "", {}},
        {"LineOfExactly1023",
         "[P]\nCopies=5" + Repeat(' ', 1015) + "\nPageSize=A6\n",
         0,
         "P",
         {{kRowCopies, 5}, {kRowPageSize, 6}}},
    };
    return cases;
}

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

// Each file case's name becomes its test name, so a failure names the case directly.
std::string LoadName(const testing::TestParamInfo<LoadCase>& info) {
    return info.param.name;
}

class LoadRc : public Catalogue, public testing::WithParamInterface<LoadCase> {};

// Loads into the global record, then checks the result, the error text, the printer name and every
// row against a snapshot taken just before the load.
TEST_P(LoadRc, ReadsTheFile) {
    const LoadCase& c = GetParam();
    vltest::TempDir dir;
    const std::string path = dir / "rc";
    vltest::WriteFile(path, c.content);

    // A row-by-row copy of the table before loading, so the check below can tell rows the loader
    // changed from rows it left alone.
    std::array<RcParam, kVlParamCount> before{};
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), before.begin());

    // Stderr is captured around the load alone; only result 5 may print, and it prints one fixed
    // line.
    testing::internal::CaptureStderr();
    const int result = LoadRcFile(path.c_str(), &g_rcInfo);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.result == 5 ? Stderr5() : "");
    if (c.printer != nullptr) {
        EXPECT_STREQ(g_rcInfo.szPrinterName, c.printer);
    } else {
        // A name of 31 characters: the line's name without brackets.
        const size_t open = c.content.find('[');
        std::string name = c.content.substr(open + 1, 31);
        EXPECT_STREQ(g_rcInfo.szPrinterName, name.c_str());
    }
    // Each row starts from its snapshot; a selection row's listed value replaces nIndex, and a
    // numerical row's replaces nValue.
    for (int row = 0; row < kVlParamCount; ++row) {
        SCOPED_TRACE(tblVlParams[row].pszKey);
        const RcParam& p = tblVlParams[row];
        int16_t index = before[row].nIndex;
        int16_t value = before[row].nValue;
        for (const RowValue& rv : c.changed) {
            if (rv.row == row) {
                (IsSelectionRow(row) ? index : value) = static_cast<int16_t>(rv.value);
            }
        }
        EXPECT_EQ(p.nIndex, index);
        EXPECT_EQ(p.nValue, value);
        // The loader must never touch ranges or enable flags. This is why "Copies=999" and the
        // disabled-looking "Vl3x5" load without checks.
        EXPECT_EQ(p.nMin, before[row].nMin);
        EXPECT_EQ(p.nMax, before[row].nMax);
        EXPECT_EQ(0, std::memcmp(p.anItemEnable, before[row].anItemEnable, sizeof p.anItemEnable));
    }
}

// In the CRLF cases each value keeps a trailing '\r', so "Thin\r" and "A5\r" match no item and
// those rows stay at their defaults. strtol stops at the '\r', so numbers still load, and text
// after ']' is ignored, so the section still works. A "\r" line alone is not empty after erasing,
// so before the section it counts as a parameter line and gives 5.
INSTANTIATE_TEST_SUITE_P(Files, LoadRc, testing::ValuesIn(LoadCases()), LoadName);

// A missing file gives code 1 and prints the path in the message, and the printer name is
// untouched, so nothing is written before the open succeeds.
TEST_F(Catalogue, LoadRcFileMissingFileReportsCode1) {
    vltest::TempDir dir;
    const std::string path = dir / "no-such-rc";
    std::strcpy(g_rcInfo.szPrinterName, "Before");
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadRcFile(path.c_str(), &g_rcInfo), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: " + path + " :cannot open file !!\n");
    EXPECT_STREQ(g_rcInfo.szPrinterName, "Before");
}

// A 40-character section name fails with 5, and the earlier name survives, so the name is only
// stored once it is accepted.
TEST_F(Catalogue, LoadRcFileFailingSectionKeepsThePreviousName) {
    vltest::TempDir dir;
    vltest::WriteFile(dir / "rc", "[" + std::string(40, 'Z') + "]\n");
    std::strcpy(g_rcInfo.szPrinterName, "Before");
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadRcFile((dir / "rc").c_str(), &g_rcInfo), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Stderr5());
    EXPECT_STREQ(g_rcInfo.szPrinterName, "Before");
}

// A file with no section line leaves the name alone rather than clearing it.
TEST_F(Catalogue, LoadRcFileWithoutSectionKeepsTheName) {
    vltest::TempDir dir;
    vltest::WriteFile(dir / "rc", "# nothing\n");
    std::strcpy(g_rcInfo.szPrinterName, "VLC3500");
    EXPECT_EQ(LoadRcFile((dir / "rc").c_str(), &g_rcInfo), 0);
    EXPECT_STREQ(g_rcInfo.szPrinterName, "VLC3500");
}

// Runs 50 good and 50 failing loads. If any path leaked its FILE handle, the count of open
// descriptors listed under /proc/self/fd would grow. That directory is specific to Linux.
TEST_F(Catalogue, LoadRcFileClosesTheFileOnEveryPath) {
    vltest::TempDir dir;
    vltest::WriteFile(dir / "good", "[P]\nCopies=2\n");
    vltest::WriteFile(dir / "bad", "Copies=2\n");
    const size_t before = vltest::ListDir("/proc/self/fd").size();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) {
        LoadRcFile((dir / "good").c_str(), &g_rcInfo);
        LoadRcFile((dir / "bad").c_str(), &g_rcInfo);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vltest::ListDir("/proc/self/fd").size(), before);
}

// The file as the settings tool writes it reads back into the state that was written.
std::string WriteAsTool() {
    // Writes the section line, then one "key=value" line per row in table order. Selection rows
    // print the selected item name, and numerical rows print nValue in decimal. nIndex must be at
    // least 0 on every selection row, or the lookup reads outside ppszCmdItem.
    std::string out = std::string("[") + g_rcInfo.szPrinterName + "]\n";
    for (int row = 0; row < kVlParamCount; ++row) {
        const RcParam& p = tblVlParams[row];
        out += p.pszKey;
        out += '=';
        out +=
            IsSelectionRow(row) ? std::string(p.ppszCmdItem[p.nIndex]) : std::to_string(p.nValue);
        out += '\n';
    }
    return out;
}

// Pins the exact text the defaults produce, so a change in key order, a key name or a default item
// shows up here.
TEST_F(Catalogue, DefaultsWrittenAsTheToolDoes) {
    std::strcpy(g_rcInfo.szPrinterName, "VLC3500");
    EXPECT_EQ(WriteAsTool(),
              "[VLC3500]\nMediaType=Plain\nPageSize=A4\nInputSlot=AutoSelect\nVLResolution=Fine\n"
              "Copies=1\nCollate=OFF\nVLReverse=OFF\nVLMonoColor=Auto\nVLColorMatching=Auto\n"
              "VLGray=OFF\nVLEnhanceBlkPrt=OFF\nTonerSaveMode=OFF\nVLImproveOutput=OFF\n"
              "Brightness=0\nContrast=0\nRedKey=0\nGreenKey=0\nBlueKey=0\nSaturation=0\n"
              "VLDuplex=None\nVLSkipBlank=OFF\nLanguage=us\n");
}

// Round trip: write the table as text, reset it, read the text back, and require the same nIndex
// and nValue on every row.
TEST_F(Catalogue, WrittenFileReadsBackIntoTheSameState) {
    std::strcpy(g_rcInfo.szPrinterName, "VLC3500");
    // A state away from every default.
    for (int row = 0; row < kVlParamCount; ++row) {
        RcParam& p = tblVlParams[row];
        if (IsSelectionRow(row)) {
            // The last item of each selection row, so no row can pass by keeping its default index
            // 0.
            p.nIndex = static_cast<int16_t>(p.nItemCount - 1);
        } else {
            // Even rows take -row*100 and odd rows row*1000. For example, row 18 gives -1800 and
            // row 17 gives 17000, and every value fits in 16 bits.
            p.nValue = static_cast<int16_t>(row % 2 == 0 ? -row * 100 : row * 1000);
        }
    }
    const std::string text = WriteAsTool();
    std::array<RcParam, kVlParamCount> written{};
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), written.begin());

    // Back to the defaults, then read the file.
    for (int row = 0; row < kVlParamCount; ++row) {
        // Selection rows go back to index 0 and numerical rows to -1. The wipe also clears nValue
        // on every row.
        tblVlParams[row].nIndex = IsSelectionRow(row) ? 0 : -1;
        tblVlParams[row].nValue = 0;
    }
    g_rcInfo.szPrinterName[0] = '\0';
    vltest::TempDir dir;
    vltest::WriteFile(dir / "rc", text);
    ASSERT_EQ(LoadRcFile((dir / "rc").c_str(), &g_rcInfo), 0);
    EXPECT_STREQ(g_rcInfo.szPrinterName, "VLC3500");
    for (int row = 0; row < kVlParamCount; ++row) {
        EXPECT_EQ(tblVlParams[row].nIndex, written[row].nIndex) << row;
        EXPECT_EQ(tblVlParams[row].nValue, written[row].nValue) << row;
    }
}

// ---------------------------------------------------------------- GetPjpInnerValue

TEST_F(Catalogue, InnerValueOfEveryItem) {
    // The inner value is pnInnerVal at the current nIndex, and this is checked for every item of
    // every row.
    for (int row = 0; row < kVlParamCount; ++row) {
        RcParam& p = tblVlParams[row];
        for (int i = 0; i < p.nItemCount; ++i) {
            p.nIndex = static_cast<int16_t>(i);
            EXPECT_EQ(GetPjpInnerValue(row, &g_rcInfo), p.pnInnerVal[i]) << row << "/" << i;
        }
    }
    tblVlParams[kRowMediaType].nIndex = 4;  // BOND
    EXPECT_EQ(GetPjpInnerValue(kRowMediaType, &g_rcInfo), 6);
    tblVlParams[kRowPageSize].nIndex = 14;  // Vl3x5
    EXPECT_EQ(GetPjpInnerValue(kRowPageSize, &g_rcInfo), 261);
}

using CatalogueDeathTest = Catalogue;

// GetPjpInnerValue asserts that a selection exists; with nIndex at -1 the process must abort with
// the standard assert message. The threadsafe style reruns the test binary for the child process.
TEST_F(CatalogueDeathTest, InnerValueWithoutSelectionIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tblVlParams[kRowMediaType].nIndex = -1;
    EXPECT_DEATH(GetPjpInnerValue(kRowMediaType, &g_rcInfo),
                 "GetPjpInnerValue.*Assertion `pParam->nIndex >= 0' failed");
}

// A null record is caught by an assertion at the start of GetParamType, not dereferenced.
TEST(CatalogueDeathTestNull, ParamTypeOfNullRecordIsAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParamType(0, nullptr), "vlfiletool.*GetParamType.*Assertion `pRcInfo' failed");
}

// ---------------------------------------------------------------- GetKeyValue

struct KeyCase {
    const char* key;
    const char* value;  // null: no answer
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << "key " << c.key;
}

class GetKeyValueTest : public testing::TestWithParam<KeyCase> {};

TEST_P(GetKeyValueTest, GivesTheSelectedItemName) {
    const KeyCase& c = GetParam();
    // Returns the selected item's name from the record it is given, or null.
    const char* got = GetKeyValue(c.key, &g_rcInfo);
    if (c.value == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        EXPECT_STREQ(got, c.value);
    }
}

// Only selection rows answer. Numerical keys such as Copies give null, as do keys differing in
// case or with a trailing blank, and command options such as "-pt".
INSTANTIATE_TEST_SUITE_P(Defaults, GetKeyValueTest,
                         testing::Values(KeyCase{"PageSize", "A4"}, KeyCase{"VLSkipBlank", "OFF"},
                                         KeyCase{"Collate", "OFF"}, KeyCase{"collate", nullptr},
                                         KeyCase{"VLResolution", "Fine"}, KeyCase{"Language", "us"},
                                         KeyCase{"Copies", nullptr}, KeyCase{"Brightness", nullptr},
                                         KeyCase{"", nullptr}, KeyCase{"PageSize ", nullptr},
                                         KeyCase{"-pt", nullptr}),
                         vltest::PrintedCaseName());

TEST_F(Catalogue, GetKeyValueFollowsTheSelection) {
    tblVlParams[kRowCollate].nIndex = 1;
    EXPECT_STREQ(GetKeyValue("Collate", &g_rcInfo), "ON");
    tblVlParams[kRowPageSize].nIndex = 24;
    EXPECT_STREQ(GetKeyValue("PageSize", &g_rcInfo), "IndianLegal");
    // A row with no selection gives null rather than an item name.
    tblVlParams[kRowPageSize].nIndex = -1;
    EXPECT_EQ(GetKeyValue("PageSize", &g_rcInfo), nullptr);
}

// Unlike ParamSearch, the lookup ignores nParamCount: Language on the last row is found even with
// the count at 0.
TEST_F(Catalogue, GetKeyValueWalksAll22RowsWhateverTheCount) {
    g_rcInfo.nParamCount = 0;
    EXPECT_STREQ(GetKeyValue("Language", &g_rcInfo), "us");
}

// The private copy selects item 1 of PageSize, which is "Letter". The global table still answers
// "A4", so the lookup reads only the rows behind the record passed in.
TEST_F(Catalogue, GetKeyValueReadsTheRecordItIsGiven) {
    std::array<RcParam, kVlParamCount> rows{};
    std::copy(std::begin(tblVlParams), std::end(tblVlParams), rows.begin());
    rows[kRowPageSize].nIndex = 1;
    RcInfo other = g_rcInfo;
    other.pParams = rows.data();
    EXPECT_STREQ(GetKeyValue("PageSize", &other), "Letter");
    EXPECT_STREQ(GetKeyValue("PageSize", &g_rcInfo), "A4");
}

// ---------------------------------------------------------------- GetParamType

TEST(GetParamType, TypeCodePerRow) {
    // Codes come straight from each row. The numerical rows, Copies and rows 13 to 18, give 1, row
    // 21 gives 2, and row 20 gives 3.
    const int expected[kVlParamCount] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                         0, 0, 1, 1, 1, 1, 1, 1, 0, 3, 2};
    for (int row = 0; row < kVlParamCount; ++row) {
        EXPECT_EQ(GetParamType(row, &g_rcInfo), expected[row]) << row;
    }
    // Any row below 0 or past the table gives 3, the same code as row 20.
    for (int row : {-1, -100, 22, 23, 1000}) {
        EXPECT_EQ(GetParamType(row, &g_rcInfo), 3) << row;
    }
}

// The record's count limits lookups: with 5 rows, row 4 answers and row 5 gives 3. A count of 40
// still stops at row 21, so the table size is a second limit.
TEST_F(Catalogue, GetParamTypeStopsAtTheRecordsCount) {
    g_rcInfo.nParamCount = 5;
    EXPECT_EQ(GetParamType(4, &g_rcInfo), 1);
    EXPECT_EQ(GetParamType(5, &g_rcInfo), 3);
    g_rcInfo.nParamCount = 40;
    EXPECT_EQ(GetParamType(21, &g_rcInfo), 2);
    EXPECT_EQ(GetParamType(22, &g_rcInfo), 3);
}

// ---------------------------------------------------------------- GetVellmarRoot

// Sets or unsets VELLMAR_ROOT for one scope.
class RootEnv {
  public:
    // Saves any current VELLMAR_ROOT value first, then sets the new value, or removes the variable
    // when given nullopt.
    explicit RootEnv(std::optional<std::string> value) {
        if (const char* old = std::getenv("VELLMAR_ROOT")) {
            saved_ = old;
        }
        if (value) {
            setenv("VELLMAR_ROOT", value->c_str(), 1);
        } else {
            unsetenv("VELLMAR_ROOT");
        }
    }
    // Puts back the saved value, or removes the variable if none was set, so later tests see the
    // environment as it was.
    ~RootEnv() {
        if (saved_) {
            setenv("VELLMAR_ROOT", saved_->c_str(), 1);
        } else {
            unsetenv("VELLMAR_ROOT");
        }
    }

  private:
    std::optional<std::string> saved_;
};

// The variable wins whenever it is set to a non-empty string, used as is: no trimming, and a
// relative path stays relative. When it is unset or empty, the compiled VL_MODEL_ROOT is used.
TEST(GetVellmarRoot, FromTheEnvironmentWhenSetAndNotEmpty) {
    const struct {
        std::optional<std::string> env;
        const char* root;
    } cases[] = {
        {std::nullopt, VL_MODEL_ROOT},
        {"", VL_MODEL_ROOT},
        {"/tmp/checkout/models", "/tmp/checkout/models"},
        {" ", " "},
        {"relative/dir", "relative/dir"},
    };
    // Each case gets its own RootEnv, so the environment is restored before the next case sets its
    // value.
    for (const auto& c : cases) {
        RootEnv env(c.env);
        EXPECT_STREQ(GetVellmarRoot(), c.root) << (c.env ? "\"" + *c.env + "\"" : "unset");
    }
}

}  // namespace
