// The text of a transfer rate, as the rate-limit setting and command-line
// hosts take it: bytes per second as a number, optionally with a fraction,
// and optionally one of the suffixes K, M or G (either case) for 1024,
// 1024^2 and 1024^3: "500K", "2M", "1.5M", "1048576".
//
// Header only and free of the component's other code, so that a host that
// checks a user's rate before handing it over reads it by the same rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lmvod {

// Bytes per second of a rate text; nothing when it does not read. "0" reads
// as 0.
inline std::optional<int64_t> ParseRateText(std::string_view text) {
    size_t i = 0;
    double value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
        value = value * 10 + (text[i] - '0');
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true, scale /= 10)
            value += (text[i] - '0') * scale;
    }
    if (!digits) return std::nullopt;
    double unit = 1;
    if (i < text.size()) {
        switch (text[i]) {
            case 'k': case 'K': unit = 1024.0; break;
            case 'm': case 'M': unit = 1024.0 * 1024; break;
            case 'g': case 'G': unit = 1024.0 * 1024 * 1024; break;
            default: return std::nullopt;
        }
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    const double bytes = std::floor(value * unit);
    if (!std::isfinite(bytes) || bytes > 1e15) return std::nullopt;
    return static_cast<int64_t>(bytes);
}

}  // namespace lmvod
