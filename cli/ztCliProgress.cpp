/*
 * Turns byte counts, rates, durations and caps into short text, joins them into one width-limited
 * progress line, and redraws that line in place on a stream. The formatters keep no state; the bar
 * object holds the latest figures and the baseline of its first report. Each update stores its
 * figures and draws only if the interval has passed, measuring the rate and time left at that
 * moment. Finishing draws the stored figures once more, so updates skipped in between still reach
 * the last line.
 */
#include "cli/ztCliProgress.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// "%.*f" of AValue with AUnit, the unit chosen by powers of 1000.
std::string Scaled(double AValue, const std::array<const char*, 5>& AUnits) {
    std::size_t unit = 0;
    // The limit is 999.5 because "%.0f" would round anything above it to 1000: 999600 bytes become
    // 999.6, then 0.9996, shown as "1.00 MB". The last unit has no upper limit.
    while (AValue >= 999.5 && unit + 1 < AUnits.size()) {
        AValue /= 1000;
        ++unit;
    }
    std::array<char, 32> text{};
    if (unit == 0) {
        std::snprintf(text.data(), text.size(), "%.0f %s", AValue, AUnits[unit]);
    } else {
        // The limits sit just below 10 and 100 so that rounding keeps three digits: 9.996 prints
        // as "10.0", not "10.00".
        const char* format = AValue < 9.995 ? "%.2f %s" : AValue < 99.95 ? "%.1f %s" : "%.0f %s";
        std::snprintf(text.data(), text.size(), format, AValue, AUnits[unit]);
    }
    return text.data();
}

}  // namespace

std::string FormatBytes(std::int64_t ABytes) {
    return Scaled(static_cast<double>(std::max<std::int64_t>(ABytes, 0)),
                  {"B", "kB", "MB", "GB", "TB"});
}

std::string FormatRate(double ABitsPerSecond) {
    return Scaled(std::max(ABitsPerSecond, 0.0), {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"});
}

std::string FormatDuration(double ASeconds) {
    if (ASeconds < 0) {
        return "--:--";
    }
    // Rounded before it is split, so 59.6 seconds give "1:00" and never "0:60".
    const auto total = static_cast<std::int64_t>(ASeconds + 0.5);
    std::array<char, 32> text{};
    if (total >= 3600) {
        std::snprintf(text.data(), text.size(), "%lld:%02lld:%02lld",
                      static_cast<long long>(total / 3600), static_cast<long long>(total / 60 % 60),
                      static_cast<long long>(total % 60));
    } else {
        std::snprintf(text.data(), text.size(), "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    }
    return text.data();
}

std::string FormatCap(std::int64_t ACap, const std::string& ASeparator, bool ABackground) {
    if (ACap < 0) {
        // The separator is dropped too, so callers can append the result unconditionally.
        return {};
    }
    const std::string word = ABackground ? "yield " : "cap ";
    return ASeparator + (ACap > 0 ? word + FormatRate(static_cast<double>(ACap)) : "no cap");
}

std::string FormatProgressLine(std::int64_t ABytes, std::int64_t ATotal, double ARate,
                               double ASecondsLeft, int AWidth, std::int64_t ACap,
                               bool ABackground) {
    std::string tail = "  " + FormatBytes(ABytes) + "  " + FormatRate(ARate);
    const std::string cap = FormatCap(ACap, "  ", ABackground);
    if (ATotal <= 0) {
        return (tail + cap).substr(0, static_cast<std::size_t>(std::max(AWidth, 0)));
    }
    tail += "  ETA " + FormatDuration(ASecondsLeft) + cap;
    const double fraction = std::clamp(static_cast<double>(ABytes) / ATotal, 0.0, 1.0);
    std::array<char, 8> percent{};
    // Truncated, not rounded: 999 of 1000 bytes show 99%, and 100% waits for the last byte.
    std::snprintf(percent.data(), percent.size(), "%3d%%", static_cast<int>(fraction * 100));
    std::string line = percent.data();
    // The bar takes what the numbers leave, between brackets; none on a narrow terminal.
    const int barWidth = AWidth - static_cast<int>(line.size() + tail.size()) - 3;
    if (barWidth >= 10) {
        const int filled = static_cast<int>(fraction * barWidth);
        std::string bar(static_cast<std::size_t>(barWidth), ' ');
        std::fill_n(bar.begin(), filled, '=');
        // A full bar has no head; its index would lie past the end.
        if (filled < barWidth) {
            bar[static_cast<std::size_t>(filled)] = '>';
        }
        line += " [" + bar + "]";
    }
    line += tail;
    return line.substr(0, static_cast<std::size_t>(std::max(AWidth, 0)));
}

TztProgressBar::TztProgressBar(std::ostream& AOutput, TClock AClock, int AWidth,
                               double ADrawInterval)
    : FOutput(AOutput), FClock(std::move(AClock)), FWidth(AWidth), FDrawInterval(ADrawInterval) {}

void TztProgressBar::Update(std::int64_t ABytes, std::int64_t ATotal) {
    const double now = FClock();
    FBytes = ABytes;
    FTotal = ATotal;
    // The first report sets the baseline and is drawn at once, whatever the interval.
    if (!FStarted) {
        FStarted = true;
        FStartTime = now;
        FStartBytes = ABytes;
        FLastDraw = now;
        Draw();
        return;
    }
    if (now - FLastDraw >= FDrawInterval) {
        FLastDraw = now;
        Draw();
    }
}

void TztProgressBar::Finish() {
    if (!FStarted) {
        return;
    }
    Draw();
    FOutput << '\n';
    FOutput.flush();
}

double TztProgressBar::Rate() const {
    const double elapsed = FClock() - FStartTime;
    const double moved = static_cast<double>(FBytes - FStartBytes);
    // Bytes present at the first report don't count: from 1000000 to 1500000 in 2 seconds is 2
    // Mbit/s.
    return FStarted && elapsed > 0 ? moved * 8 / elapsed : 0;
}

void TztProgressBar::Draw() {
    const double rate = Rate();
    double left = -1;
    if (FTotal > 0 && rate > 0) {
        // Stays -1, shown as "--:--", while no rate is known, unless the total is already reached.
        left = std::max<double>(FTotal - FBytes, 0) * 8 / rate;
    } else if (FTotal > 0 && FBytes >= FTotal) {
        left = 0;
    }
    // "\r", the line, and blanks to the width so that a shorter line covers a longer one.
    std::string line = FormatProgressLine(FBytes, FTotal, rate, left, FWidth, FCap, FBackground);
    if (static_cast<int>(line.size()) < FWidth) {
        line.append(static_cast<std::size_t>(FWidth - static_cast<int>(line.size())), ' ');
    }
    FOutput << '\r' << line;
    FOutput.flush();
}
