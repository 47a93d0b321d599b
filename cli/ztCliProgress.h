// ztCliProgress: the progress line of a ratewell-ftp transfer on a terminal: percentage, bar,
// bytes, rate in bits per second (the unit of --limit) and time left, redrawn in place at most
// a few times a second. The clock is given, so the drawing is a function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

/// "12.3 MB" style text of a byte count (decimal units).
std::string FormatBytes(std::int64_t ABytes);
/// "1.50 Mbit/s" style text of a rate in bits per second.
std::string FormatRate(double ABitsPerSecond);
/// "0:07", "1:02:03"; "--:--" for a negative duration (unknown).
std::string FormatDuration(double ASeconds);
/// The cap in force led by ASeparator: "cap 2.00 Mbit/s" for ACap above 0, "no cap" for 0;
/// nothing at all when ACap is below 0. In background mode (ABackground) ACap is the rate the
/// mode has found: "yield 2.00 Mbit/s".
std::string FormatCap(std::int64_t ACap, const std::string& ASeparator, bool ABackground = false);

/// One line of AWidth columns or fewer: with a total, percentage and bar, then bytes, rate and
/// time left; without a total (0), bytes and rate only; then the cap in force, "cap 2.00
/// Mbit/s" for ACap above 0, "no cap" for 0, nothing when ACap is below 0. In background mode
/// (ABackground) ACap is the rate the mode has found, "yield 2.00 Mbit/s". ARate and
/// ASecondsLeft are given by the caller (ASecondsLeft below 0: unknown).
std::string FormatProgressLine(std::int64_t ABytes, std::int64_t ATotal, double ARate,
                               double ASecondsLeft, int AWidth, std::int64_t ACap = -1,
                               bool ABackground = false);

/// Draws progress lines on a terminal stream: "\r" and the line, at most every ADrawInterval
/// seconds of AClock (a monotonic clock in seconds), and the last line and a line break at
/// Finish. The rate is measured from the first report on, so a resumed transfer shows the
/// speed of this run.
class TztProgressBar {
public:
    using TClock = std::function<double()>;

    TztProgressBar(std::ostream& AOutput, TClock AClock, int AWidth, double ADrawInterval = 0.2);

    void Update(std::int64_t ABytes, std::int64_t ATotal);
    /// The cap the line shows, as FormatProgressLine takes it; drawn at the next update.
    void SetCap(std::int64_t ACap, bool ABackground = false) {
        FCap = ACap;
        FBackground = ABackground;
    }
    /// Bits per second since the first report; 0 before any time has passed.
    double Rate() const;
    /// Draws the last state and ends the line; nothing when nothing was reported.
    void Finish();

private:
    void Draw();

    std::ostream& FOutput;
    TClock FClock;
    int FWidth;
    double FDrawInterval;
    bool FStarted = false;
    double FStartTime = 0;
    std::int64_t FStartBytes = 0;
    double FLastDraw = 0;
    std::int64_t FBytes = 0;
    std::int64_t FTotal = 0;
    std::int64_t FCap = -1;
    bool FBackground = false;
};
