#include "lpdargs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vllpd {
namespace {

// The letters LPRng's filter_options and BSD lpd give a value to; "-c" takes none, and so does
// every letter not listed here.
constexpr std::string_view kValueLetters = "ACDFHJKLNPQRSZabdefhijklmnprstwxy";

std::string_view Trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

void SplitZ(std::string_view value, std::vector<std::string>& words) {
    size_t start = 0;
    while (start <= value.size()) {
        const size_t end = std::min(value.find(',', start), value.size());
        const std::string_view word = Trim(value.substr(start, end - start));
        if (!word.empty()) {
            words.emplace_back(word);
        }
        start = end + 1;
    }
}

void Take(char letter, std::string_view value, LpdArgs& out) {
    switch (letter) {
        case 'n':
            out.user = value;
            break;
        case 'h':
            out.host = value;
            break;
        case 'J':
            out.title = value;
            break;
        case 'j':
            out.jobName = value;
            break;
        case 'L':
            out.logName = value;
            break;
        case 'F':
            out.format = value;
            break;
        case 'K':
            out.copies = std::string(value);
            break;
        case 'Z':
            SplitZ(value, out.zWords);
            break;
        default:
            break;  // -w, -l, -i, -x, -y and the rest: nothing a raster printer uses
    }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

LpdArgs ParseLpdArgs(const std::vector<std::string_view>& args) {
    LpdArgs out;
    std::vector<std::string_view> words;  // arguments that are not options
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        const char letter = arg[1];
        if (kValueLetters.find(letter) == std::string_view::npos) {
            continue;
        }
        std::string_view value = arg.substr(2);
        if (value.empty() && i + 1 < args.size() &&
            !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            value = args[++i];
        }
        Take(letter, value, out);
    }
    if (!words.empty()) {
        out.accounting = words.back();
    }
    if (out.user.empty()) {
        out.user = out.logName;
    }
    // LPRng always passes -J (the file name when the user gave no title) and uses -j for the
    // job number; BSD lpd passes the job name as -j.
    if (out.title.empty()) {
        out.title = out.jobName;
    }
    return out;
}

bool IsPinName(std::string_view name) {
    for (const std::string_view pin : {"pin", "secure-print-pin", "job-password", "password"}) {
        if (EqualsIgnoringCase(Trim(name), pin)) {
            return true;
        }
    }
    return false;
}

void HidePins(char* options) {
    char* word = options;
    while (*word != '\0') {
        char* end = std::strchr(word, ',');
        if (end == nullptr) {
            end = word + std::strlen(word);
        }
        char* eq = static_cast<char*>(std::memchr(word, '=', static_cast<size_t>(end - word)));
        if (eq != nullptr && IsPinName(std::string_view(word, static_cast<size_t>(eq - word)))) {
            std::fill(eq + 1, end, '*');
        }
        word = *end == ',' ? end + 1 : end;
    }
}

}  // namespace vllpd
