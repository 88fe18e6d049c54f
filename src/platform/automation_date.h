// Automation dates: the date form of interface variants. An automation date
// is a double counting days since 1899-12-30 00:00; its fraction is the time
// of day. For dates before 1899-12-30 the whole part is negative while the
// fraction still counts forward within that day: -1.25 is 1899-12-29 06:00,
// not 18:00. Valid automation dates cover the years 100 to 9999.
#pragma once

#include <cstdint>

namespace lmvod::platform {

// A calendar date and time of day (proleptic Gregorian calendar).
struct CalendarTime {
    int32_t year = 1970;
    int32_t month = 1;  // 1 to 12
    int32_t day = 1;    // 1 to 31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
};

// Converts an automation date to calendar fields, the time of day rounded to
// the nearest millisecond (a time that rounds up to midnight moves to the next
// day). False, leaving out unchanged, for a value that is not finite or lies
// outside the years 100 to 9999.
bool AutomationDateToCalendar(double date, CalendarTime& out);

// The automation date of a calendar date and time. False, leaving out
// unchanged, when a field is out of its range or the year is outside 100 to
// 9999.
bool CalendarToAutomationDate(const CalendarTime& time, double& out);

// Whole seconds between 1970-01-01 00:00:00 and the calendar time, taken as
// UTC (negative before 1970); the milliseconds are dropped.
int64_t CalendarToUnixSeconds(const CalendarTime& time);

// The calendar time (UTC, milliseconds 0) of a count of seconds since
// 1970-01-01 00:00:00.
CalendarTime UnixSecondsToCalendar(int64_t seconds);

// Days between 1970-01-01 and the given date (negative before it).
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day);

// Number of days of the month (1 to 12) in the year; 0 for another month.
int32_t DaysInMonth(int64_t year, int32_t month);

}  // namespace lmvod::platform
