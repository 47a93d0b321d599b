#include <ratewell/rtl/ztDateTime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

namespace {

constexpr double MillisecondsPerDay = 86400000.0;
// Days from 0001-01-01 (day 1 of the proleptic Gregorian calendar) to 1899-12-30.
constexpr int DateDelta = 693594;

std::atomic<int> CenturyWindow{50};

int DaysBeforeYear(int AYear) {
    const int y = AYear - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

}  // namespace

bool IsLeapYear(int AYear) {
    return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0);
}

int DaysInMonth(int AYear, int AMonth) {
    constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return AMonth == 2 && IsLeapYear(AYear) ? 29 : Days[AMonth - 1];
}

std::optional<TztDateTime> TryEncodeDate(int AYear, int AMonth, int ADay) {
    if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 ||
        ADay > DaysInMonth(AYear, AMonth)) {
        return std::nullopt;
    }
    int days = DaysBeforeYear(AYear) + ADay;
    for (int month = 1; month < AMonth; ++month) {
        days += DaysInMonth(AYear, month);
    }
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
    return ADate < 0 ? ADate - ATime : ADate + ATime;
}

TztDate DecodeDate(TztDateTime AValue) {
    // Civil-from-days on the count since 0001-01-01 (Howard Hinnant's algorithm, shifted so
    // that the year starts in March).
    const long days = static_cast<long>(std::trunc(AValue)) + DateDelta - 1;
    const long z = days + 306;  // days since 0000-03-01
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

TztTime DecodeTime(TztDateTime AValue) {
    const double fraction = std::fabs(AValue - std::trunc(AValue));
    auto ms = static_cast<long>(std::llround(fraction * MillisecondsPerDay));
    if (ms >= static_cast<long>(MillisecondsPerDay)) {
        ms = static_cast<long>(MillisecondsPerDay) - 1;
    }
    return {static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
            static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)};
}

TztDateTime LocalDateTime(std::chrono::system_clock::time_point AValue) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(AValue);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    const auto date = TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(AValue.time_since_epoch()) % 1000;
    const auto time = TryEncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59),
                                    static_cast<int>((millis.count() + 1000) % 1000));
    if (!date || !time) {
        return 0;
    }
    return CombineDateTime(*date, *time);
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
