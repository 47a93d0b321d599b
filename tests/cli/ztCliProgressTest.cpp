/*
 * Checks a transfer's progress display at two levels. The formatting functions are called directly
 * and compared with literal text for units, durations, widths and caps. The bar object writes to a
 * string stream and reads its time from a lambda over a local variable, so assigning that variable
 * moves the clock without sleeping. One bar test builds its expected line with FormatProgressLine,
 * so it relies on the formatting tests.
 */
#include "cli/ztCliProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

TEST(ztCliProgress, FormatsUnits) {
    const struct {
        double Value;
        const char* Bytes;
        const char* Rate;
    } rows[] = {
        {0, "0 B", "0 bit/s"},
        {999, "999 B", "999 bit/s"},
        {1000, "1.00 kB", "1.00 kbit/s"},
        {12345678, "12.3 MB", "12.3 Mbit/s"},
        {300000, "300 kB", "300 kbit/s"},
        {2.5e9, "2.50 GB", "2.50 Gbit/s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Bytes);
        // The table holds doubles to serve both functions; 2.5e9 needs the 64-bit cast, as it
        // exceeds a 32-bit int.
        EXPECT_EQ(FormatBytes(static_cast<std::int64_t>(row.Value)), row.Bytes);
        EXPECT_EQ(FormatRate(row.Value), row.Rate);
    }
    EXPECT_EQ(FormatDuration(-1), "--:--");
    EXPECT_EQ(FormatDuration(7.4), "0:07");
    EXPECT_EQ(FormatDuration(62), "1:02");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
}

TEST(ztCliProgress, LineHasBarWhenTotalKnown) {
    const std::string line = FormatProgressLine(500, 1000, 8000, 0.5, 60);
    EXPECT_EQ(line.size(), 60U);
    EXPECT_EQ(line.substr(0, 6), " 50% [");
    // 0.5 s left shows as 0:01, while 7.4 s above shows as 0:07.
    EXPECT_NE(line.find("]  500 B  8.00 kbit/s  ETA 0:01"), std::string::npos);
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    const std::string bar = line.substr(open + 1, close - open - 1);
    // Integer division matches the half-done transfer: in a bar of 23 cells the '>' stands at
    // index 11, after eleven '='.
    EXPECT_EQ(bar.find('>'), bar.size() / 2);
    EXPECT_EQ(bar.find_first_not_of('='), bar.size() / 2);
}

TEST(ztCliProgress, LineWithoutTotalOrRoom) {
    EXPECT_EQ(FormatProgressLine(2000, 0, 16000, -1, 80), "  2.00 kB  16.0 kbit/s");
    // Too narrow for a bar: the numbers alone, cut at the width.
    EXPECT_EQ(FormatProgressLine(1000, 1000, 0, 0, 30), "100%  1.00 kB  0 bit/s  ETA 0:");
    // The uncut numbers take 32 characters, so even 31 columns leave no room for a bar.
    EXPECT_EQ(FormatProgressLine(1000, 1000, 0, 0, 31).find('['), std::string::npos);
}

TEST(ztCliProgress, BarRedrawsAtTheIntervalAndMeasuresThisRun) {
    std::ostringstream output;
    double now = 100;
    TztProgressBar bar(
        output, [&] { return now; }, 60, 0.5);
    bar.Update(1000, 11000);  // a resumed transfer starts at 1000
    now = 100.2;
    bar.Update(2000, 11000);  // within the interval: not drawn
    now = 101;
    bar.Update(6000, 11000);  // 5000 bytes in 1 s: 40 kbit/s, 5000 bytes left: 1 s
    bar.Finish();
    const std::string text = output.str();
    // One each for the first Update, the one at 101 and Finish.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 3);
    EXPECT_EQ(text.back(), '\n');
    const std::size_t last = text.rfind('\r');
    // The 2 leaves out the carriage return and the final newline.
    const std::string line = text.substr(last + 1, text.size() - last - 2);
    // Counting the resumed 1000 bytes as well would give 48000 bit/s.
    EXPECT_EQ(line, FormatProgressLine(6000, 11000, 40000, 1, 60));
    EXPECT_EQ(line.size(), 60U);
    EXPECT_EQ(text.find("2.00 kB"), std::string::npos);
}

TEST(ztCliProgress, LineEndsWithTheCapInForce) {
    EXPECT_EQ(FormatProgressLine(2000, 0, 16000, -1, 80, 64000),
              "  2.00 kB  16.0 kbit/s  cap 64.0 kbit/s");
    // A cap of 0 prints "no cap", whereas leaving the argument out prints no suffix.
    EXPECT_EQ(FormatProgressLine(2000, 0, 16000, -1, 80, 0), "  2.00 kB  16.0 kbit/s  no cap");
    EXPECT_EQ(FormatProgressLine(2000, 0, 16000, -1, 80, 64000, true),
              "  2.00 kB  16.0 kbit/s  yield 64.0 kbit/s");
    const std::string line = FormatProgressLine(500, 1000, 8000, 0.5, 70, 2500000);
    EXPECT_EQ(line.size(), 70U);
    EXPECT_NE(line.find("]  500 B  8.00 kbit/s  ETA 0:01  cap 2.50 Mbit/s"), std::string::npos);
}

TEST(ztCliProgress, BarShowsTheCapAndMeasuresTheRate) {
    std::ostringstream output;
    double now = 10;
    TztProgressBar bar(
        output, [&] { return now; }, 60, 0.5);
    EXPECT_EQ(bar.Rate(), 0);
    bar.SetCap(32000);
    bar.Update(0, 0);
    now = 12;
    EXPECT_EQ(bar.Rate(), 0);  // nothing reported since the start
    bar.SetCap(0);
    bar.Update(4000, 0);  // 4000 bytes in 2 s: 16 kbit/s
    EXPECT_EQ(bar.Rate(), 16000);
    // Finish has not run, so both lines come from Update; the stream keeps the earlier one too.
    const std::string text = output.str();
    EXPECT_NE(text.find("  cap 32.0 kbit/s"), std::string::npos) << text;
    EXPECT_NE(text.rfind("16.0 kbit/s  no cap"), std::string::npos) << text;
}

TEST(ztCliProgress, FinishWithoutReportsWritesNothing) {
    std::ostringstream output;
    TztProgressBar bar(
        output, [] { return 0.0; }, 40);
    // With no line drawn there is none to end, so even the newline is left out.
    bar.Finish();
    EXPECT_EQ(output.str(), "");
}

}  // namespace
