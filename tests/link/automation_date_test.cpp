// Automation dates to calendar fields and on to the server time in seconds
// since 1970, at known instants (reference values computed independently
// with Python's datetime).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "link/url_parser.h"
#include "platform/automation_date.h"

namespace lmvod {
namespace {

using platform::CalendarTime;

TEST(AutomationDate, KnownInstants) {
    struct Case {
        double date;
        CalendarTime calendar;
        int64_t unixSeconds;
    };
    const Case cases[] = {
        {0.0, {1899, 12, 30, 0, 0, 0, 0}, -2209161600},
        {-1.25, {1899, 12, 29, 6, 0, 0, 0}, -2209226400},  // before day 0 the fraction still counts forward
        {-0.5, {1899, 12, 30, 12, 0, 0, 0}, -2209118400},
        {2.5, {1900, 1, 1, 12, 0, 0, 0}, -2208945600},
        {-36522.75, {1800, 1, 1, 18, 0, 0, 0}, -5364597600},
        {-36463.25, {1800, 3, 1, 6, 0, 0, 0}, -5359543200},  // 1800 had no 29 February
        {-36464.0, {1800, 2, 28, 0, 0, 0, 0}, -5359651200},
        {25569.0, {1970, 1, 1, 0, 0, 0, 0}, 0},
        {45351.57326388889, {2024, 2, 29, 13, 45, 30, 0}, 1709214330},
        {46369.39690972222, {2026, 12, 13, 9, 31, 33, 0}, 1797154293},
        {2958465.0, {9999, 12, 31, 0, 0, 0, 0}, 253402214400},
        {-657434.0, {100, 1, 1, 0, 0, 0, 0}, -59011459200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        CalendarTime t;
        ASSERT_TRUE(platform::AutomationDateToCalendar(c.date, t));
        EXPECT_EQ(t.year, c.calendar.year);
        EXPECT_EQ(t.month, c.calendar.month);
        EXPECT_EQ(t.day, c.calendar.day);
        EXPECT_EQ(t.hour, c.calendar.hour);
        EXPECT_EQ(t.minute, c.calendar.minute);
        EXPECT_EQ(t.second, c.calendar.second);
        EXPECT_EQ(t.millisecond, 0);
        EXPECT_EQ(platform::CalendarToUnixSeconds(t), c.unixSeconds);
        double back = 0;
        ASSERT_TRUE(platform::CalendarToAutomationDate(t, back));
        // Every date has one automation value, except that the day 0 and the
        // day -0 are the same day: -0.5 comes back as 0.5.
        EXPECT_NEAR(back, c.date > -1.0 && c.date < 0.0 ? -c.date : c.date, 1e-9);
        EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(c.date), static_cast<uint32_t>(c.unixSeconds));
    }
}

TEST(AutomationDate, FractionsOfASecond) {
    CalendarTime t;
    // 1.5 s after midnight: the half second is dropped from the server time.
    ASSERT_TRUE(platform::AutomationDateToCalendar(25569.0 + 1.5 / 86400.0, t));
    EXPECT_EQ(t.second, 1);
    EXPECT_EQ(t.millisecond, 500);
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(25569.0 + 1.5 / 86400.0), 1u);
    // A whole second that the double holds as a hair less is still that second.
    const double nearlyTwo = 25569.0 + 2.0 / 86400.0 - 1e-12;
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(nearlyTwo), 2u);
    // Rounding up to midnight moves to the next day.
    ASSERT_TRUE(platform::AutomationDateToCalendar(40000.9999999999, t));
    EXPECT_EQ(t.day, 7);
    EXPECT_EQ(t.hour, 0);
}

TEST(AutomationDate, UnconvertibleDatesGiveServerTimeZero) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -657435.0, 2958466.0, 1e300, -1e300};
    for (const double date : bad) {
        CalendarTime t{2000, 2, 2, 2, 2, 2, 2};
        EXPECT_FALSE(platform::AutomationDateToCalendar(date, t)) << date;
        EXPECT_EQ(t.year, 2000);
        EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(date), 0u) << date;
    }
    // The last instant of 9999 that rounds up to year 10000.
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(2958465.99999999999), 0u);
}

TEST(AutomationDate, CalendarFieldsAreChecked) {
    double out = 7.0;
    EXPECT_FALSE(platform::CalendarToAutomationDate({1900, 2, 29, 0, 0, 0, 0}, out));
    EXPECT_TRUE(platform::CalendarToAutomationDate({2000, 2, 29, 0, 0, 0, 0}, out));
    EXPECT_FALSE(platform::CalendarToAutomationDate({2001, 13, 1, 0, 0, 0, 0}, out));
    EXPECT_FALSE(platform::CalendarToAutomationDate({2001, 1, 1, 24, 0, 0, 0}, out));
    EXPECT_FALSE(platform::CalendarToAutomationDate({99, 12, 31, 0, 0, 0, 0}, out));
}

TEST(AutomationDate, ServerTimeBeforeAndAfterThe32BitRange) {
    // Kept modulo 2^32, like the 32-bit clock that the access key carries.
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(0.0), 2085805696u);
    CalendarTime t{2106, 2, 7, 6, 28, 16, 0};  // 2^32 seconds after 1970
    double date = 0;
    ASSERT_TRUE(platform::CalendarToAutomationDate(t, date));
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(date), 0u);
    t.second = 17;
    ASSERT_TRUE(platform::CalendarToAutomationDate(t, date));
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(date), 1u);
}

TEST(AutomationDate, UnixSecondsRoundTrip) {
    for (const int64_t s : {int64_t{0}, int64_t{-1}, int64_t{951782400}, int64_t{-5364597600}, int64_t{1797154293}}) {
        const CalendarTime t = platform::UnixSecondsToCalendar(s);
        EXPECT_EQ(platform::CalendarToUnixSeconds(t), s);
    }
    const CalendarTime t = platform::UnixSecondsToCalendar(-1);
    EXPECT_EQ(t.year, 1969);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.second, 59);
}

}  // namespace
}  // namespace lmvod
