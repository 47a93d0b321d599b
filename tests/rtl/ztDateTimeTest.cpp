/*
 * Checks date-times held as one floating-point number, whose whole part counts days from 30
 * December 1899 and whose fraction is the time of day. The first tests encode and decode dates and
 * times alone. The later ones convert to and from the system clock, in UTC and in a fixed local
 * zone, by running tables of rows through one shared check in both directions. Values outside the
 * clock's range must raise the conversion error.
 */
#include <ratewell/rtl/ztDateTime.h>

#include <ratewell/rtl/ztConvert.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

TEST(ztDateTime, DayCountsStartAt30December1899) {
    struct Row {
        int Year, Month, Day;
        double Expected;
    };
    // Day 0 is 30 December 1899, so 31 December is 1 and 1 January 1900 is 2; the day before day 0
    // is -1.
    const Row rows[] = {
        {1899, 12, 30, 0},    {1900, 1, 1, 2},       {1899, 12, 29, -1},
        {2000, 2, 29, 36585}, {2026, 12, 22, 46378}, {1, 1, 1, -693593},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Expected);
        const auto date = TryEncodeDate(row.Year, row.Month, row.Day);
        // An assertion, not an expectation, because the next line dereferences the optional.
        ASSERT_TRUE(date);
        EXPECT_EQ(*date, row.Expected);
        const TztDate back = DecodeDate(*date);
        EXPECT_EQ(back.Year, row.Year);
        EXPECT_EQ(back.Month, row.Month);
        EXPECT_EQ(back.Day, row.Day);
    }
}

// The expected number is never recomputed: it starts at 1 January 1800 and grows by one for each
// calendar day, so a gap or a repeated number anywhere fails. Four hundred years are one full
// cycle of the Gregorian leap rule.
TEST(ztDateTime, EveryDayOfFourCenturiesRoundTrips) {
    double expected = *TryEncodeDate(1800, 1, 1);
    for (int year = 1800; year < 2200; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= DaysInMonth(year, month); ++day) {
                const auto date = TryEncodeDate(year, month, day);
                ASSERT_EQ(*date, expected) << year << '-' << month << '-' << day;
                const TztDate back = DecodeDate(expected);
                ASSERT_TRUE(back.Year == year && back.Month == month && back.Day == day);
                expected += 1;
            }
        }
    }
}

TEST(ztDateTime, InvalidDatesAndTimesAreRefused) {
    // 1900 is divisible by 100 but not by 400 and has no 29 February; 2000 is divisible by 400 and
    // has one.
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29));
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29));
    EXPECT_FALSE(TryEncodeDate(2026, 13, 1));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0));
}

TEST(ztDateTime, TimeIsTheFractionAlsoBeforeTheEpoch) {
    const double noon = *TryEncodeTime(12, 0, 0, 0);
    EXPECT_DOUBLE_EQ(noon, 0.5);
    // The fraction is taken away from a negative day, not added: day -1 at 06:00 is -1 - 0.25 =
    // -1.25, and decoding reads the fraction's size, 0.25, as 6 hours.
    const double value = CombineDateTime(*TryEncodeDate(1899, 12, 29), *TryEncodeTime(6, 0, 0, 0));
    EXPECT_DOUBLE_EQ(value, -1.25);
    const TztTime time = DecodeTime(value);
    EXPECT_EQ(time.Hour, 6);
    // At day 40000 neighbouring doubles lie about 0.6 microseconds apart, so 58.999 seconds may be
    // stored slightly low. Decoding has to round to the millisecond; cutting off could give 998.
    const TztTime precise = DecodeTime(CombineDateTime(40000, *TryEncodeTime(23, 59, 58, 999)));
    EXPECT_EQ(precise.Hour, 23);
    EXPECT_EQ(precise.Minute, 59);
    EXPECT_EQ(precise.Second, 58);
    EXPECT_EQ(precise.Millisecond, 999);
}

TEST(ztDateTime, LocalDateTimeOfAKnownInstant) {
    // 2001-09-09 01:46:40 UTC; compared after the same local conversion the system does.
    const auto instant = std::chrono::system_clock::from_time_t(1000000000);
    const std::time_t seconds = 1000000000;
    std::tm local{};
    ASSERT_NE(::localtime_r(&seconds, &local), nullptr);
    const TztDateTime value = LocalDateTime(instant);
    const TztDate date = DecodeDate(value);
    const TztTime time = DecodeTime(value);
    // The C structure counts years from 1900 and months from 0, hence the two corrections.
    EXPECT_EQ(date.Year, local.tm_year + 1900);
    EXPECT_EQ(date.Month, local.tm_mon + 1);
    EXPECT_EQ(date.Day, local.tm_mday);
    EXPECT_EQ(time.Hour, local.tm_hour);
    EXPECT_EQ(time.Minute, local.tm_min);
}

namespace {

using namespace std::chrono;

// A point in time given as a UTC calendar date, time of day and sub-second part.
system_clock::time_point UtcAt(int AYear, unsigned AMonth, unsigned ADay, int AHour, int AMinute,
                               int ASecond, nanoseconds ASubSecond) {
    // The sum has nanosecond ticks and converts to the clock's time point only if the clock is at
    // least that fine; a coarser clock would fail to compile here rather than lose digits.
    return system_clock::time_point(sys_days(year(AYear) / month(AMonth) / day(ADay)) +
                                    hours(AHour) + minutes(AMinute) + seconds(ASecond) +
                                    ASubSecond);
}

struct TClockRow {
    const char* Name;
    system_clock::time_point Point;
    const char* Expected;  // in the zone the row is converted for
    // Subtracted from Point before the way back is compared. For 999999999 ns the text ends in
    // .999 and 999999 ns are lost, so 999000000 ns must come back.
    nanoseconds Lost;      // what lies below the millisecond
};

// A date-time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string Text(TztDateTime AValue) {
    const TztDate date = DecodeDate(AValue);
    const TztTime time = DecodeTime(AValue);
    char buffer[40];
    // The fields are printed as decoded, without any rounding here, so a wrong millisecond shows
    // up in the text.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", date.Year,
                  date.Month, date.Day, time.Hour, time.Minute, time.Second, time.Millisecond);
    return buffer;
}

// Checks AConvert(Point) against the row's date-time, and ABack of that against Point less
// what lies below the millisecond.
void CheckClockRows(const std::vector<TClockRow>& ARows,
                    TztDateTime (*AConvert)(system_clock::time_point),
                    system_clock::time_point (*ABack)(TztDateTime)) {
    // The conversions come in as function pointers, so the same check serves UTC and local time.
    for (const TClockRow& row : ARows) {
        SCOPED_TRACE(row.Name);
        const TztDateTime value = AConvert(row.Point);
        EXPECT_EQ(Text(value), row.Expected);
        // Compared exactly, without a tolerance: the way back has to round the floating-point
        // value to the whole millisecond it stands for.
        EXPECT_EQ(ABack(value), row.Point - row.Lost);
    }
}

// Sets the process's time zone for one test, and restores the previous one.
class TTimeZone {
public:
    explicit TTimeZone(const char* AZone) {
        if (const char* previous = std::getenv("TZ")) {
            // Copied into a string, because the pointer from getenv may become invalid once setenv
            // changes the variable.
            FPrevious = previous;
        }
        ::setenv("TZ", AZone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again rather than set to an empty text, and tzset
    // makes the C library read the restored value.
    ~TTimeZone() {
        if (FPrevious) {
            ::setenv("TZ", FPrevious->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // The object stands for a change to the whole process; a copy would restore the zone a second
    // time, perhaps too early.
    TTimeZone(const TTimeZone&) = delete;
    TTimeZone& operator=(const TTimeZone&) = delete;

private:
    // Empty when TZ was not set before.
    std::optional<std::string> FPrevious;
};

}  // namespace

TEST(ztDateTime, UtcConversionsWithTheSystemClock) {
    // Points before 1970 have negative clock counts and must round down, not toward zero, to keep
    // their millisecond. The years 1700 and 2261 lie just inside what 64-bit nanoseconds can hold,
    // about 1677 to 2262.
    CheckClockRows(
        {
            {"the epoch", UtcAt(1970, 1, 1, 0, 0, 0, {}), "1970-01-01 00:00:00.000", {}},
            {"milliseconds", UtcAt(2001, 9, 9, 1, 46, 40, 123ms), "2001-09-09 01:46:40.123", {}},
            {"below the millisecond", UtcAt(2026, 12, 25, 23, 59, 59, 999999999ns),
             "2026-12-25 23:59:59.999", 999999ns},
            {"half a second before 1970",
             UtcAt(1969, 12, 31, 23, 59, 59, 500ms),
             "1969-12-31 23:59:59.500",
             {}},
            {"a millisecond before 1970",
             UtcAt(1969, 12, 31, 23, 59, 59, 999ms),
             "1969-12-31 23:59:59.999",
             {}},
            {"day 0", UtcAt(1899, 12, 30, 0, 0, 0, {}), "1899-12-30 00:00:00.000", {}},
            {"before day 0", UtcAt(1899, 12, 29, 6, 0, 0, 250ms), "1899-12-29 06:00:00.250", {}},
            {"early in the clock's years",
             UtcAt(1700, 3, 1, 12, 0, 0, 1ms),
             "1700-03-01 12:00:00.001",
             {}},
            {"late in the clock's years",
             UtcAt(2261, 12, 31, 23, 59, 59, 999ms),
             "2261-12-31 23:59:59.999",
             {}},
        },
        UtcDateTime, UtcTimePoint);
    EXPECT_DOUBLE_EQ(UtcDateTime(UtcAt(1899, 12, 29, 6, 0, 0, {})), -1.25)
        << "before day 0 the time counts forward from midnight";
}

// Central European time with its daylight saving rules (which glibc applies from 1970 on).
TEST(ztDateTime, LocalConversionsWithTheSystemClock) {
    // Has to exist before the first conversion and live until the last. In this notation CET-1
    // means one hour ahead of UTC; summer time runs from the last Sunday of March to the last
    // Sunday of October.
    const TTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Winter rows move by one hour (11:30 becomes 12:30), the summer row by two (12:00 becomes
    // 14:00). The last row falls on day -1, where the fraction counts away from zero.
    CheckClockRows(
        {
            {"winter", UtcAt(2026, 1, 15, 11, 30, 0, 250ms), "2026-01-15 12:30:00.250", {}},
            {"summer", UtcAt(2026, 7, 1, 12, 0, 0, 5ms), "2026-07-01 14:00:00.005", {}},
            {"across midnight", UtcAt(2026, 12, 31, 23, 0, 0, 1ms), "2027-01-01 00:00:00.001", {}},
            {"half a second before 1970",
             UtcAt(1969, 12, 31, 23, 59, 59, 500ms),
             "1970-01-01 00:59:59.500",
             {}},
            {"below the millisecond before 1970", UtcAt(1969, 12, 31, 22, 59, 59, 999500us),
             "1969-12-31 23:59:59.999", 500us},
            {"a day of 1950", UtcAt(1950, 1, 10, 10, 0, 0, 20ms), "1950-01-10 11:00:00.020", {}},
            {"before day 0", UtcAt(1899, 12, 29, 5, 0, 0, 750ms), "1899-12-29 06:00:00.750", {}},
        },
        LocalDateTime, LocalTimePoint);
}

TEST(ztDateTime, ValuesTheSystemClockCannotHoldAreRefused) {
    const struct {
        const char* Name;
        TztDateTime Value;
    } rows[] = {
        {"not a number", std::numeric_limits<double>::quiet_NaN()},
        {"infinite", std::numeric_limits<double>::infinity()},
        {"1 January 0001", *TryEncodeDate(1, 1, 1)},
        {"1 January 1600", *TryEncodeDate(1600, 1, 1)},
        {"31 December 9999", *TryEncodeDate(9999, 12, 31)},
        {"past the calendar", 3e6},
    };
    // Not-a-number compares false with every limit, so a plain range check would let it pass. The
    // years 1 and 1600 lie before the clock's range and 9999 after it, while 3000000 is beyond
    // even the day number of 31 December 9999.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_THROW((void)UtcTimePoint(row.Value), EztConvertError);
        EXPECT_THROW((void)LocalTimePoint(row.Value), EztConvertError);
    }
    try {
        (void)UtcTimePoint(*TryEncodeDate(1, 1, 1));
        FAIL();
    } catch (const EztConvertError& AError) {
        // The message gives the day number without decimals, the same -693593 that the first table
        // has for 1 January of year 1.
        EXPECT_EQ(AError.Message(), "'-693593' is not a date-time the system clock can hold");
    }
}
