// Text that came from outside (a peer's answer, a link, a file name, a line
// of a list) made safe to show on one line of a log, a message or a
// terminal: every control character (C0, DEL and the C1 controls U+0080 to
// U+009F) and every byte that is not part of well-formed UTF-8 is written as
// \xNN, one escape per byte; everything else stays as it is. The result is
// well-formed UTF-8 without a control character, so a terminal shows it as
// text and never acts on it; showing it again leaves it unchanged.
//
// Header only and free of the component's other code, so that the
// component's stop details and a command-line host's lines escape by the
// same rule.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace lmvod {

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 for
// a byte that starts none (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate, past U+10FFFF); *codePoint gets its value.
inline size_t Utf8SequenceAt(std::string_view text, size_t i, char32_t* codePoint) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return 0;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
        if ((next & 0xC0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *codePoint = c;
    return static_cast<size_t>(extra) + 1;
}

inline std::string ShownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char b) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t length = Utf8SequenceAt(text, i, &c);
        if (length == 0) {
            escape(static_cast<unsigned char>(text[i++]));
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            for (size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace lmvod
