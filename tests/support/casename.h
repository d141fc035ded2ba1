// Readable names for parameterized cases that carry no label of their own.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vltest {

// The case's index, then its printed description with every run of characters other than
// letters and digits turned into one underscore ("7_text_12abc_check_0"). The index keeps
// the names unique; the description says what the case is.
inline std::string CaseName(size_t index, const std::string& description) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (unsigned char ch : description) {
        if (std::isalnum(ch)) {
            if (gap) {
                name += '_';
            }
            name += static_cast<char>(ch);
            gap = false;
        } else {
            gap = true;
        }
        if (name.size() >= 64) {
            break;
        }
    }
    return name;
}

// Name generator over a case's PrintTo description.
struct PrintedCaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return CaseName(info.index, testing::PrintToString(info.param));
    }
};

}  // namespace vltest
