/*
 * Tests ReadPpmFileHeader on temporary streams: each case feeds bytes and checks the return, 0 for
 * a header read, 1 when nothing at all is left and -1 otherwise, and where a header was read, that
 * the stream stands just past the single whitespace byte after the maximum value. StreamOf builds
 * the stream and Rest drains what the reader left.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "checkedio.h"
#include "pbmproc.h"

namespace {

using File = vlio::File;

// An empty File is returned if tmpfile fails, which the tests assert on; rewinding lets the reader
// start at the first byte.
File StreamOf(const std::string& data) {
    File fp(std::tmpfile());
    if (fp) {
        std::fwrite(data.data(), 1, data.size(), fp.get());
        std::rewind(fp.get());
    }
    return fp;
}

// Reading byte by byte to EOF returns exactly what the header reader left unread.
std::string Rest(FILE* fp) {
    std::string rest;
    for (int c = std::getc(fp); c != EOF; c = std::getc(fp)) {
        rest.push_back(static_cast<char>(c));
    }
    return rest;
}

struct HeaderCase {
    const char* name;
    std::string input;
    int result;
    const char* rest;  // what follows the header when it was read
};

// The cases show a word of 70 characters is accepted and one of 71 gives -1.
const std::string kLongWord(70, '7');

// From the cases: words are split by exactly one whitespace byte or a comment line, and two breaks
// in a row, such as CR LF, give -1; the magic must be P6, and the three numbers are not checked.
const HeaderCase kCases[] = {
    {"empty_input", "", 1, ""},
    {"lines_and_blank", "P6\n4 2\n255\nXYZ", 0, "XYZ"},
    {"every_whitespace_kind", "P6\t4\v2\f255\rX", 0, "X"},
    {"comment_line_after_magic", "P6\n# made by hand\n4 2\n255\nX", 0, "X"},
    {"comments_back_to_back", "P6\n#one\n#two\r4 2 255\nX", 0, "X"},
    {"comment_before_magic", "#first\nP6 4 2 255\nX", 0, "X"},
    {"comment_ended_by_crlf", "P6\n# dos\r\n4 2\n255\nX", -1, nullptr},
    {"two_line_breaks", "P6\n\n4 2 255\nX", -1, nullptr},
    {"blank_line_before_magic", "\nP6 4 2 255\nX", -1, nullptr},
    {"whitespace_after_last_page", "\n", -1, nullptr},
    {"magic_p3", "P3\n4 2\n255\nX", -1, nullptr},
    {"magic_p5", "P5\n4 2\n255\nX", -1, nullptr},
    {"hash_glued_to_magic", "P6#x\n4 2 255\nX", -1, nullptr},
    {"ends_in_word", "P6\n4 2", -1, nullptr},
    {"ends_in_comment", "P6\n#no end", -1, nullptr},
    {"ends_after_max_value", "P6 4 2 255", -1, nullptr},
    {"non_numeric_numbers", "P6 w h max\nX", 0, "X"},
    {"word_of_70_characters", "P6 " + kLongWord + " 2 255\nX", 0, "X"},
    {"word_of_71_characters", "P6 " + kLongWord + "7 2 255\nX", -1, nullptr},
    {"long_magic", "P6" + kLongWord + " 2 2 255\nX", -1, nullptr},
};

class PpmHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PpmHeader, ResultAndStreamPosition) {
    const HeaderCase& c = GetParam();
    File fp = StreamOf(c.input);
    ASSERT_TRUE(fp);
    EXPECT_EQ(ReadPpmFileHeader(fp.get()), c.result);
    if (c.rest != nullptr) {
        EXPECT_EQ(Rest(fp.get()), c.rest);
    }
}

// Found by gtest through argument lookup, so a parameter prints as its case name instead of the
// struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PpmHeader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After the first page's 3 pixel bytes, the second header is read from that very position, and the
// empty rest then gives 1.
TEST(PpmHeader, PagesBackToBack) {
    File fp = StreamOf("P6 1 1 255\nabcP6\n1 1\n255\ndef");
    ASSERT_TRUE(fp);
    char pixel[3];
    ASSERT_EQ(ReadPpmFileHeader(fp.get()), 0);
    ASSERT_EQ(std::fread(pixel, 1, 3, fp.get()), 3u);
    EXPECT_EQ(std::string(pixel, 3), "abc");
    ASSERT_EQ(ReadPpmFileHeader(fp.get()), 0);
    ASSERT_EQ(std::fread(pixel, 1, 3, fp.get()), 3u);
    EXPECT_EQ(std::string(pixel, 3), "def");
    EXPECT_EQ(ReadPpmFileHeader(fp.get()), 1);
}

}  // namespace
