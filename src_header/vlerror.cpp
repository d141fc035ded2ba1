#include "vlerror.h"

#include <cstdio>
#include <iterator>

namespace {

struct Message {
    const char* withText;     // has a "%s" for the text, or ignores it
    const char* withoutText;  // null: the code is always reported with a text
};

constexpr Message kMessages[] = {
    {"Error: %s :cannot open file !!\n", "Error: cannot open file !!\n"},
    {"Error: %s :invalid option !!\n", "Error: invalid option !!\n"},
    {"Error: exception handling !!\n", "Error: exception handling !!\n"},
    {"Error: section not found !!\n", "Error: section not found !!\n"},
    {"Error: invalid printer name at rc-file !!\n", "Error: invalid printer name at rc-file !!\n"},
    {"Error: %s :invalid format found in paperinf !!\n", nullptr},
    {"Error: %s: paper info not found in paperinf !!\n", nullptr},
    {"Error: %s: this model is not supported !!\n", nullptr},
    {"Error: memory allocation failed !!\n", "Error: memory allocation failed !!\n"},
    {"Error: error occurred at print phase !!\n", "Error: error occurred at print phase !!\n"},
    {"Error: %s :prohibited item is selected !!\n", "Error: prohibited item is selected !!\n"},
    {"Error: %s :out of setting range !!\n", "Error: out of setting range !!\n"},
};

}  // namespace

int VlError(int code, const char* text) {
    if (code < 1 || code > static_cast<int>(std::size(kMessages))) {
        return code;
    }
    const Message& m = kMessages[code - 1];
    if (text != nullptr || m.withoutText == nullptr) {
        // Codes 6 to 8 are always given a text; an empty one keeps the format well-defined.
        std::fprintf(stderr, m.withText, text != nullptr ? text : "");
    } else {
        std::fputs(m.withoutText, stderr);
    }
    return code;
}
