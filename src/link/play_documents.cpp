#include "link/play_documents.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/automation_date.h"

namespace lmvod {

namespace {

int MonthNumber(const char* name) {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) return i + 1;
    return 0;
}

bool MakeSeconds(int year, const char* monthName, int day, int hour, int minute, int second,
                 int64_t& seconds) {
    const int month = MonthNumber(monthName);
    if (month == 0 || year < 1 || year > 9999) return false;
    if (day < 1 || day > platform::DaysInMonth(year, month)) return false;
    // 60 admits a leap second; it counts as the first second of the next minute.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;
    seconds = platform::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace

int64_t ParseAutoBaseInt64(const std::string& text) {
    // Written out rather than left to the C library, whose newer versions
    // also read a "0b" prefix that this format does not have.
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 99;
    };
    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digit(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    // The magnitude saturates at the limit of its sign.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && digit(text[i]) < base; ++i) {
        const auto d = static_cast<uint64_t>(digit(text[i]));
        if (value > (limit - d) / static_cast<uint64_t>(base)) saturated = true;
        if (!saturated) value = value * static_cast<uint64_t>(base) + d;
    }
    if (saturated) value = limit;
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

bool ParseHttpDate(std::string_view text, int64_t& seconds) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 64) return false;
    const std::string s(text);
    char dayName[16] = {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = -1;
    // Preferred form.
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", dayName, &day, month, &year,
                    &hour, &minute, &second, &used) == 7 &&
        used == static_cast<int>(s.size()))
        return MakeSeconds(year, month, day, hour, minute, second, seconds);
    used = -1;
    // Obsolete form with a full day name and a two-digit year.
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", dayName, &day, month, &year,
                    &hour, &minute, &second, &used) == 7 &&
        used == static_cast<int>(s.size()))
        return MakeSeconds(year < 70 ? 2000 + year : 1900 + year, month, day, hour, minute, second, seconds);
    used = -1;
    // The C library's asctime form.
    if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", dayName, month, &day, &hour, &minute,
                    &second, &year, &used) == 7 &&
        used == static_cast<int>(s.size()))
        return MakeSeconds(year, month, day, hour, minute, second, seconds);
    return false;
}

std::string RidOfVarid(std::string_view varid) {
    constexpr std::string_view kRid = "rid=";
    const auto start = varid.find(kRid);
    if (start == std::string_view::npos) return {};
    const auto begin = start + kRid.size();
    const auto end = varid.find('&', begin);
    return std::string(varid.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

}  // namespace lmvod
