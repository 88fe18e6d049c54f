/*
 * Looks up one key by scanning the file from the start on every call, with nothing cached. Lines
 * are handled as trimmed views into the current line buffer, and the value is copied out before
 * that buffer goes away. The integer reader builds on the string reader.
 */
#include "platform/ini_file.h"

#include <fstream>
#include <string_view>

namespace lmvod::platform {

namespace {

std::string_view Trim(std::string_view s) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 text, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Leading decimal digits with an optional sign, wrapping like a 32-bit
// accumulator would; no digits give 0.
int32_t LeadingInt(std::string_view s) {
    // "-12abc" gives -12. The sum is kept unsigned because signed overflow would be undefined;
    // 4294967295 comes out as -1.
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint32_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(s[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

}  // namespace

std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    bool inSection = false;
    bool firstLine = true;
    while (std::getline(in, line)) {
        std::string_view text = Trim(line);
        if (firstLine && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
            static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
            text = Trim(text.substr(3));  // byte order mark
        firstLine = false;
        if (text.empty() || text.front() == ';' || text.front() == '#') continue;
        if (text.front() == '[') {
            if (inSection) return std::nullopt;  // the first matching section ended without the key
            const auto close = text.find(']');
            // Text after the bracket is ignored, so "[ Main ] x" matches "main". A header without
            // a closing bracket matches nothing, and its lines are skipped.
            inSection = close != std::string_view::npos && SameName(Trim(text.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        // Splits at the first equals sign, so "a=b=c" yields the value "b=c".
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        // The first matching key wins, and an empty value is returned as an empty string, not as
        // missing.
        if (SameName(Trim(text.substr(0, eq)), key)) return std::string(Trim(text.substr(eq + 1)));
    }
    return std::nullopt;
}

int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t defaultValue) {
    const auto value = ReadIniString(path, section, key);
    // The default applies only when the key or file is not found; a value without leading digits
    // gives 0.
    return value ? LeadingInt(*value) : defaultValue;
}

}  // namespace lmvod::platform
