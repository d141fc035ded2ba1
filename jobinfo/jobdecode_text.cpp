#include <cstdio>

#include "jobdecode.h"

namespace vljob {

namespace {

// Length of the UTF-8 sequence at the start of text, or 0 when it is not well-formed.
size_t Utf8Length(std::string_view text) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (lead == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < n || at(1) < lo || at(1) > hi)
        return 0;
    for (size_t i = 2; i < n; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    }
    return n;
}

// U+0080..U+009F: a terminal acts on these (CSI is U+009B) as it does on C0 controls.
bool IsC1Control(std::string_view text) {
    return static_cast<unsigned char>(text[0]) == 0xC2 &&
           static_cast<unsigned char>(text[1]) < 0xA0;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto b = static_cast<unsigned char>(text.front());
        size_t n = 1;
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += text.front();
        } else if (b >= 0x80 && (n = Utf8Length(text)) > 0 && !IsC1Control(text)) {
            out.append(text.substr(0, n));
        } else {
            n = 1;
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace vljob
