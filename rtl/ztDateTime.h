// ztDateTime: date-time values as day counts since 30 December 1899 with the time of day as
// the fraction (0 = no date), the calendar arithmetic on them, and their conversions to and
// from the system clock's points in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

/// A calendar date and time of day to the millisecond, with no time zone: it is local or UTC
/// as its source says (Now and LocalDateTime give local time; MDTM, a machine listing's
/// "modify" fact and UtcDateTime give UTC), and it is converted to a point in time with the
/// function for that zone (LocalTimePoint or UtcTimePoint).
using TztDateTime = double;

struct TztDate {
    int Year;
    int Month;  ///< 1 to 12
    int Day;    ///< 1 to 31
};

struct TztTime {
    int Hour;
    int Minute;
    int Second;
    int Millisecond;
};

bool IsLeapYear(int AYear);
int DaysInMonth(int AYear, int AMonth);

/// Empty when the date is not a day of the calendar (years 1 to 9999).
std::optional<TztDateTime> TryEncodeDate(int AYear, int AMonth, int ADay);
std::optional<TztDateTime> TryEncodeTime(int AHour, int AMinute, int ASecond, int AMillisecond);
/// A date and a time of day combined; for days before 30 December 1899 the time still counts
/// forward from midnight, as the day-count format has it.
TztDateTime CombineDateTime(TztDateTime ADate, TztDateTime ATime);
TztDate DecodeDate(TztDateTime AValue);
TztTime DecodeTime(TztDateTime AValue);

/// A point in time as local date-time, to the millisecond it lies in (also before 1970);
/// 0 when the local conversion fails.
TztDateTime LocalDateTime(std::chrono::system_clock::time_point AValue);
/// A point in time as UTC date-time, to the millisecond it lies in (also before 1970).
TztDateTime UtcDateTime(std::chrono::system_clock::time_point AValue);
/// A local date-time as a point in time, to the millisecond; a local time that the clock
/// shows twice or skips (at a change of daylight saving time) is placed as the C library's
/// mktime places it. Throws EztConvertError for a value that is not finite or lies outside
/// the years the system clock holds (1678 to 2261); 0 (no date) is 30 December 1899.
std::chrono::system_clock::time_point LocalTimePoint(TztDateTime AValue);
/// A UTC date-time as a point in time, to the millisecond; throws as LocalTimePoint.
std::chrono::system_clock::time_point UtcTimePoint(TztDateTime AValue);
/// The current local date-time.
TztDateTime Now();

/// Two-digit years above this window's end count in the previous century: a process-wide
/// setting shared by every date conversion of the pack (50 by default).
int TwoDigitYearCenturyWindow();
void SetTwoDigitYearCenturyWindow(int AValue);
