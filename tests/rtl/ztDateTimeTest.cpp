#include <ratewell/rtl/ztDateTime.h>

#include <gtest/gtest.h>

TEST(ztDateTime, DayCountsStartAt30December1899) {
    struct Row {
        int Year, Month, Day;
        double Expected;
    };
    const Row rows[] = {
        {1899, 12, 30, 0},    {1900, 1, 1, 2},       {1899, 12, 29, -1},
        {2000, 2, 29, 36585}, {2026, 12, 22, 46378}, {1, 1, 1, -693593},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Expected);
        const auto date = TryEncodeDate(row.Year, row.Month, row.Day);
        ASSERT_TRUE(date);
        EXPECT_EQ(*date, row.Expected);
        const TztDate back = DecodeDate(*date);
        EXPECT_EQ(back.Year, row.Year);
        EXPECT_EQ(back.Month, row.Month);
        EXPECT_EQ(back.Day, row.Day);
    }
}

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
    const double value = CombineDateTime(*TryEncodeDate(1899, 12, 29), *TryEncodeTime(6, 0, 0, 0));
    EXPECT_DOUBLE_EQ(value, -1.25);
    const TztTime time = DecodeTime(value);
    EXPECT_EQ(time.Hour, 6);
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
    EXPECT_EQ(date.Year, local.tm_year + 1900);
    EXPECT_EQ(date.Month, local.tm_mon + 1);
    EXPECT_EQ(date.Day, local.tm_mday);
    EXPECT_EQ(time.Hour, local.tm_hour);
    EXPECT_EQ(time.Minute, local.tm_min);
}
