#include <ratewell/rtl/ztDateTime.h>

#include <ratewell/rtl/ztConvert.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <string>

namespace {

constexpr double MillisecondsPerDay = 86400000.0;
// Days from 0001-01-01 (day 1 of the proleptic Gregorian calendar) to 1899-12-30.
constexpr int DateDelta = 693594;
// The day counts of 1 January 0001 and 31 December 9999, the calendar's first and last days.
constexpr double FirstDay = 1 - DateDelta;
constexpr double LastDay = 2958465;

// Atomic, so threads can read and change the setting without a lock.
std::atomic<int> CenturyWindow{50};

int DaysBeforeYear(int AYear) {
    // Counts the full years before AYear with their leap days. For 2000, y is 1999: 729635 + 499 -
    // 19 + 4 = 730119 days.
    const int y = AYear - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

// The calendar fields of AValue in the zone AToFields converts to (localtime_r, gmtime_r),
// with its milliseconds. The seconds are floored, not truncated as to_time_t may do: half a
// second before 1970 is 23:59:59.500 of the last day of 1969, not 00:00:00.500 of 1970.
TztDateTime CalendarDateTime(std::chrono::system_clock::time_point AValue,
                             std::tm* (*AToFields)(const std::time_t*, std::tm*)) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(AValue);
    const std::time_t count = system_clock::to_time_t(seconds);
    std::tm fields{};
    if (AToFields(&count, &fields) == nullptr) {
        return 0;
    }
    // After the floor the remainder is never negative, so it lies within 0 to 999 and passes the
    // range check of TryEncodeTime.
    const auto millis = duration_cast<milliseconds>(AValue - seconds);
    const auto date = TryEncodeDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    // A leap second (tm_sec 60) stays in the minute's last second.
    const auto time = TryEncodeTime(fields.tm_hour, fields.tm_min, std::min(fields.tm_sec, 59),
                                    static_cast<int>(millis.count()));
    if (!date || !time) {
        return 0;
    }
    return CombineDateTime(*date, *time);
}

[[noreturn]] void RaiseClockRangeError(TztDateTime AValue) {
    char text[32];
    const auto end = std::to_chars(std::begin(text), std::end(text), AValue).ptr;
    throw EztConvertError(std::string("'").append(text, end) +
                          "' is not a date-time the system clock can hold");
}

// AValue as a point in time, its calendar fields read in the zone AFromFields converts from
// (mktime, timegm).
std::chrono::system_clock::time_point TimePoint(TztDateTime AValue,
                                                std::time_t (*AFromFields)(std::tm*)) {
    using namespace std::chrono;
    // Has to come before decoding, because converting a NaN or a huge double to an integer is
    // undefined. Truncating first lets any time of day on the last day pass.
    if (!std::isfinite(AValue) || std::trunc(AValue) < FirstDay || std::trunc(AValue) > LastDay) {
        RaiseClockRangeError(AValue);
    }
    const TztDate date = DecodeDate(AValue);
    const TztTime time = DecodeTime(AValue);
    std::tm fields{};
    fields.tm_year = date.Year - 1900;
    fields.tm_mon = date.Month - 1;
    fields.tm_mday = date.Day;
    fields.tm_hour = time.Hour;
    fields.tm_min = time.Minute;
    fields.tm_sec = time.Second;
    // Leaves it to mktime to find out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    // A successful call need not reset errno, so an old error would make a valid -1 look like a
    // failure.
    errno = 0;
    const std::time_t count = AFromFields(&fields);
    // -1 is also one second before 1970; only errno tells a failure.
    constexpr auto Earliest = ceil<seconds>(system_clock::time_point::min()).time_since_epoch();
    constexpr auto Latest = floor<seconds>(system_clock::time_point::max()).time_since_epoch();
    // The bounds are whole seconds inside the clock's range. The last one is excluded because up
    // to 999 milliseconds are still added below and could pass the maximum.
    if ((count == -1 && errno != 0) || count < Earliest.count() || count >= Latest.count()) {
        RaiseClockRangeError(AValue);
    }
    return system_clock::time_point(seconds(count) + milliseconds(time.Millisecond));
}

}  // namespace

bool IsLeapYear(int AYear) {
    return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0);
}

int DaysInMonth(int AYear, int AMonth) {
    constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // AMonth must be 1 to 12, as it indexes the table unchecked.
    return AMonth == 2 && IsLeapYear(AYear) ? 29 : Days[AMonth - 1];
}

std::optional<TztDateTime> TryEncodeDate(int AYear, int AMonth, int ADay) {
    // The month is tested before DaysInMonth is called, which the order of the conditions
    // guarantees.
    if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 ||
        ADay > DaysInMonth(AYear, AMonth)) {
        return std::nullopt;
    }
    int days = DaysBeforeYear(AYear) + ADay;
    for (int month = 1; month < AMonth; ++month) {
        days += DaysInMonth(AYear, month);
    }
    // 1 January 2000 is day 730120, which gives 36526.
    return static_cast<double>(days - DateDelta);
}

std::optional<TztDateTime> TryEncodeTime(int AHour, int AMinute, int ASecond, int AMillisecond) {
    if (AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 || ASecond < 0 || ASecond > 59 ||
        AMillisecond < 0 || AMillisecond > 999) {
        return std::nullopt;
    }
    const double ms = ((AHour * 60.0 + AMinute) * 60.0 + ASecond) * 1000.0 + AMillisecond;
    return ms / MillisecondsPerDay;
}

TztDateTime CombineDateTime(TztDateTime ADate, TztDateTime ATime) {
    // The fraction is a distance from the whole day, so a negative date takes it away: -1 with
    // 06:00 (0.25) is -1.25, still 29 December 1899.
    return ADate < 0 ? ADate - ATime : ADate + ATime;
}

TztDate DecodeDate(TztDateTime AValue) {
    // Civil-from-days on the count since 0001-01-01 (Howard Hinnant's algorithm, shifted so
    // that the year starts in March).
    const long days = static_cast<long>(std::trunc(AValue)) + DateDelta - 1;
    const long z = days + 306;  // days since 0000-03-01
    // An era is 400 years or 146097 days; the adjustment makes the division round down for
    // negative counts.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For value 0, doe is 109511 and yoe 299; doy
    // 304 and mp 9 then lead to 30 December 1899.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

TztTime DecodeTime(TztDateTime AValue) {
    const double fraction = std::fabs(AValue - std::trunc(AValue));
    // Rounded because a double seldom holds a millisecond exactly; truncation could lose one.
    auto ms = static_cast<long>(std::llround(fraction * MillisecondsPerDay));
    if (ms >= static_cast<long>(MillisecondsPerDay)) {
        // A fraction that rounds up to a full day stays at 23:59:59.999, since DecodeDate has
        // already settled on the earlier day.
        ms = static_cast<long>(MillisecondsPerDay) - 1;
    }
    // 45296789 ms splits into 12:34:56.789.
    return {static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
            static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)};
}

TztDateTime LocalDateTime(std::chrono::system_clock::time_point AValue) {
    // localtime_r fills the caller's tm, so concurrent calls share no static result.
    return CalendarDateTime(AValue, ::localtime_r);
}

TztDateTime UtcDateTime(std::chrono::system_clock::time_point AValue) {
    return CalendarDateTime(AValue, ::gmtime_r);
}

std::chrono::system_clock::time_point LocalTimePoint(TztDateTime AValue) {
    return TimePoint(AValue, ::mktime);
}

std::chrono::system_clock::time_point UtcTimePoint(TztDateTime AValue) {
    return TimePoint(AValue, ::timegm);
}

TztDateTime Now() {
    return LocalDateTime(std::chrono::system_clock::now());
}

int TwoDigitYearCenturyWindow() {
    return CenturyWindow.load();
}
void SetTwoDigitYearCenturyWindow(int AValue) {
    CenturyWindow.store(AValue);
}
