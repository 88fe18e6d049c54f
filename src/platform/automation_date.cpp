#include "platform/automation_date.h"

#include <cmath>

namespace lmvod::platform {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Automation date of 1970-01-01 00:00.
constexpr int64_t kUnixEpochAutomationDay = 25569;
// Whole parts of the first and the last valid automation dates
// (0100-01-01 and 9999-12-31).
constexpr double kFirstDay = -657434.0;
constexpr double kLastDay = 2958465.0;

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Calendar date of a day count since 1970-01-01 (era-based conversion of the
// proleptic Gregorian calendar: 400-year eras of 146097 days, years taken to
// begin on March 1 so that the leap day ends the year).
void CivilFromDays(int64_t days, int64_t& year, int32_t& month, int32_t& day) {
    days += 719468;  // day 0 becomes 0000-03-01
    const int64_t era = FloorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;                                          // 0..146096
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // 0..365
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;                                 // 0..11
    day = static_cast<int32_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    month = static_cast<int32_t>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

int32_t DaysInMonth(int64_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;                                      // 0..399
    const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;                // 0..11
    const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;              // 0..365
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;  // 0..146096
    return era * 146097 + dayOfEra - 719468;
}

bool AutomationDateToCalendar(double date, CalendarTime& out) {
    if (!std::isfinite(date)) return false;
    const double whole = std::trunc(date);
    if (whole < kFirstDay || whole > kLastDay) return false;
    // The fraction counts forward within the day on both sides of day 0.
    const double fraction = std::fabs(date - whole);
    int64_t msOfDay = std::llround(fraction * static_cast<double>(kMsPerDay));
    int64_t day = static_cast<int64_t>(whole) - kUnixEpochAutomationDay;
    if (msOfDay >= kMsPerDay) {
        msOfDay -= kMsPerDay;
        ++day;
    }
    CalendarTime t;
    int64_t year = 0;
    CivilFromDays(day, year, t.month, t.day);
    if (year < 100 || year > 9999) return false;
    t.year = static_cast<int32_t>(year);
    t.hour = static_cast<int32_t>(msOfDay / 3600000);
    t.minute = static_cast<int32_t>(msOfDay / 60000 % 60);
    t.second = static_cast<int32_t>(msOfDay / 1000 % 60);
    t.millisecond = static_cast<int32_t>(msOfDay % 1000);
    out = t;
    return true;
}

bool CalendarToAutomationDate(const CalendarTime& time, double& out) {
    if (time.year < 100 || time.year > 9999) return false;
    if (time.month < 1 || time.month > 12) return false;
    if (time.day < 1 || time.day > DaysInMonth(time.year, time.month)) return false;
    if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
        time.second > 59 || time.millisecond < 0 || time.millisecond > 999)
        return false;
    const int64_t day = DaysFromCivil(time.year, time.month, time.day) + kUnixEpochAutomationDay;
    const int64_t msOfDay =
        ((static_cast<int64_t>(time.hour) * 60 + time.minute) * 60 + time.second) * 1000 + time.millisecond;
    const double fraction = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
    out = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
    return true;
}

int64_t CalendarToUnixSeconds(const CalendarTime& time) {
    return DaysFromCivil(time.year, time.month, time.day) * 86400 +
           (static_cast<int64_t>(time.hour) * 60 + time.minute) * 60 + time.second;
}

CalendarTime UnixSecondsToCalendar(int64_t seconds) {
    const int64_t day = FloorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - day * 86400;
    CalendarTime t;
    int64_t year = 0;
    CivilFromDays(day, year, t.month, t.day);
    t.year = static_cast<int32_t>(year);
    t.hour = static_cast<int32_t>(secondOfDay / 3600);
    t.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    t.second = static_cast<int32_t>(secondOfDay % 60);
    t.millisecond = 0;
    return t;
}

}  // namespace lmvod::platform
