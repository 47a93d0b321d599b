#include "sample/ztRatePlot.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each report: seconds, bytes so far, cap; then the points kept, as (seconds, rate, cap).
TEST(ztRatePlot, HistoryTakesAPointPerIntervalAndKeepsAMinute) {
    struct TReport {
        double Seconds;
        std::int64_t Bytes;
        std::int64_t Cap;
    };
    struct Row {
        const char* Name;
        std::vector<TReport> Reports;
        std::vector<TztRateSample> Points;
    };
    const Row rows[] = {
        {"none before an interval", {{0.1, 1000, 0}}, {}},
        {"the rate since the point before",
         {{0.25, 1000, 0}, {0.5, 3000, 8000}},
         {{0.25, 32000, 0}, {0.5, 64000, 8000}}},
        {"reports within an interval add none",
         {{0.25, 1000, 0}, {0.3, 2000, 0}, {0.4, 2500, 0}},
         {{0.25, 32000, 0}}},
        {"a negative cap is none", {{0.5, 1000, -1}}, {{0.5, 16000, 0}}},
        {"points older than a minute go",
         {{1, 1000, 0}, {30, 2000, 0}, {61.5, 3000, 0}},
         {{30, 8000 / 29.0, 0}, {61.5, 8000 / 31.5, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TztRateHistory history;
        history.Start(0, 0);
        for (const TReport& report : row.Reports) {
            history.Note(report.Seconds, report.Bytes, report.Cap);
        }
        ASSERT_EQ(history.Samples().size(), row.Points.size());
        for (std::size_t i = 0; i < row.Points.size(); ++i) {
            EXPECT_DOUBLE_EQ(history.Samples()[i].Seconds, row.Points[i].Seconds);
            EXPECT_DOUBLE_EQ(history.Samples()[i].BitsPerSec, row.Points[i].BitsPerSec);
            EXPECT_EQ(history.Samples()[i].Cap, row.Points[i].Cap);
        }
    }
}

TEST(ztRatePlot, TopIsTheHighestRateOrCapAndStartForgets) {
    TztRateHistory history;
    history.Start(0, 0);
    history.Note(1, 1000, 20000);
    history.Note(2, 4000, 5000);
    EXPECT_DOUBLE_EQ(history.Top(), 24000);
    EXPECT_DOUBLE_EQ(history.Rate(), 24000);
    history.Start(10, 500);
    EXPECT_TRUE(history.Samples().empty());
    EXPECT_DOUBLE_EQ(history.Top(), 0);
    history.Note(11, 1500, 0);
    EXPECT_DOUBLE_EQ(history.Rate(), 8000);
}

}  // namespace
