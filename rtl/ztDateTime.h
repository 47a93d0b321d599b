// ztDateTime: date-time values as day counts since 30 December 1899 with the time of day as
// the fraction (0 = no date), and the calendar arithmetic on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

/// A point in time as local date-time; 0 when the local conversion fails.
TztDateTime LocalDateTime(std::chrono::system_clock::time_point AValue);
/// The current local date-time.
TztDateTime Now();

/// Two-digit years above this window's end count in the previous century: a process-wide
/// setting shared by every date conversion of the pack (50 by default).
int TwoDigitYearCenturyWindow();
void SetTwoDigitYearCenturyWindow(int AValue);
