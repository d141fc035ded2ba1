/*
 * Reads one binary PPM page header byte by byte: the word "P6", then width, height and maximum.
 * Each word must end with exactly one white-space byte, and '#' comments may appear where a word
 * would start. The byte ending the maximum is consumed, so the stream is left at the first pixel
 * byte.
 */
#include "pbmproc.h"

#include <array>
#include <charconv>
#include <string_view>

#include "checkedio.h"
#include "debugtool.h"

namespace {

constexpr size_t kMaxWord = 70;  // the word buffer holds 71 bytes with its terminator

enum Word { kMagic = 0, kWidth = 1, kHeight = 2, kMaxValue = 3 };

// White space as the default locale's isspace sees it.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal value of the word; the numbers only reach the trace, so a bad word gives 0.
int ToNumber(std::string_view word) {
    // from_chars leaves value untouched on a bad or overflowing word, so such words give 0.
    int value = 0;
    std::from_chars(word.data(), word.data() + word.size(), value);
    return value;
}

}  // namespace

int ReadPpmFileHeader(FILE* fp) {
    return ReadPpmFileHeader(fp, nullptr);
}

bool PpmHeaderMismatch(const PpmHeaderWords& words, long width, long height) {
    // Words that do not parse are skipped: a width of "2480" against 2480 matches, and "abc" is
    // never compared.
    const auto differs = [](const std::string& word, long expected) {
        long value = 0;
        return vlio::ParseDecimal(word, value) && value != expected;
    };
    return differs(words.width, width) || differs(words.height, height) ||
           differs(words.maxValue, 255);
}

int ReadPpmFileHeader(FILE* fp, PpmHeaderWords* words) {
    std::array<char, kMaxWord> word{};
    size_t len = 0;
    int index = kMagic;
    int numbers[3] = {0, 0, 0};
    bool inComment = false;
    bool readAny = false;

    for (;;) {
        const int c = std::getc(fp);
        if (c == EOF) {
            // Only a stream that ends before its first byte, even a comment byte, reads as the
            // input's end. An end inside a header makes it invalid.
            return readAny ? -1 : 1;
        }
        readAny = true;
        if (inComment) {
            inComment = c != '\n' && c != '\r';
            continue;
        }
        if (len == 0) {
            if (c == '#') {
                inComment = true;
            } else if (IsSpace(c)) {
                // White space where a word should start, such as two spaces or a blank line, makes
                // the header invalid.
                return -1;
            } else {
                word[len++] = static_cast<char>(c);
            }
            continue;
        }
        if (!IsSpace(c)) {
            if (len == kMaxWord) {
                return -1;
            }
            word[len++] = static_cast<char>(c);
            continue;
        }
        // For "P6\n2480 3508\n255\n" the words end at \n, space, \n and \n, and 0 is returned with
        // the last \n consumed.
        const std::string_view text(word.data(), len);
        if (index == kMagic) {
            if (text != "P6") {
                return -1;
            }
        } else {
            numbers[index - 1] = ToNumber(text);
            if (words != nullptr) {
                std::string* slots[] = {&words->width, &words->height, &words->maxValue};
                slots[index - 1]->assign(text);
            }
            if (index == kMaxValue) {
                Debug_dummy("PPM Header:width(%d) length(%d) maxColor(%d)\n", numbers[0],
                            numbers[1], numbers[2]);
                return 0;
            }
        }
        ++index;
        len = 0;
    }
}
