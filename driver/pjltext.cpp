/*
 * Makes arbitrary job text fit for a quoted PJL string by walking it one UTF-8 sequence at a time.
 * Well-formed sequences are copied, while broken bytes, control characters and quotes become '?'.
 * The walk stops before the byte bound would be passed.
 */
#include "pjltext.h"

namespace vldriver {

std::string PjlText(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte. It is 0 for continuation bytes, C0, C1 and
        // F5..FF, so these are invalid.
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        bool valid = n > 0 && i + n <= text.size();
        for (size_t k = 1; valid && k < n; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        // Overlong three- and four-byte forms, surrogates and values past U+10FFFF.
        if (valid && n >= 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0) &&
                    !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        const std::string_view piece = valid ? text.substr(i, n) : std::string_view("?");
        // The walk stops at the first piece that would not fit, so a multibyte character is never
        // split.
        if (out.size() + piece.size() > kPjlTextBytes) {
            break;
        }
        if (valid && n == 1 && (c < 0x20 || c == 0x7f || c == '"')) {
            out += '?';
        } else {
            out += piece;
        }
        // An invalid byte advances by one, so the next byte is examined as a possible start.
        i += valid ? n : 1;
    }
    return out;
}

}  // namespace vldriver
