// ztRatePlot: the window's picture of a transfer's rate: the last minute of it as a small plot
// with the cap in force (fixed, or what background mode has found) as a line, and the history
// it is drawn from, which is fed from the progress reports and can be checked without pixels.
#pragma once

#include <QtWidgets/QWidget>

#include <cstdint>
#include <deque>

class QPaintEvent;

/// One point of the plot: when (seconds on the caller's clock), the rate since the point before
/// and the cap then, both in bits per second (cap 0: none).
struct TztRateSample {
    double Seconds;
    double BitsPerSec;
    std::int64_t Cap;
};

/// The rate of a transfer over its last minute, from its byte counts as they are reported.
class TztRateHistory {
public:
    /// How far back the plot reaches.
    static constexpr double Window = 60;
    /// The least time between two points: reports come per socket call, far more often.
    static constexpr double SampleInterval = 0.25;

    /// A new transfer starts at ASeconds with ABytes already there (a resumed one): the points
    /// of the one before go.
    void Start(double ASeconds, std::int64_t ABytes);
    /// ABytes have arrived by ASeconds under ACap: a point once SampleInterval has passed
    /// since the last; true when one was added. Points older than Window are dropped.
    bool Note(double ASeconds, std::int64_t ABytes, std::int64_t ACap);

    const std::deque<TztRateSample>& Samples() const { return FSamples; }
    /// The rate of the last point; 0 before any.
    double Rate() const { return FSamples.empty() ? 0 : FSamples.back().BitsPerSec; }
    /// The highest rate or cap among the points: the top of the plot; 0 without points.
    double Top() const;

private:
    std::deque<TztRateSample> FSamples;
    double FLastSeconds = 0;
    std::int64_t FLastBytes = 0;
};

/// Draws a TztRateHistory with Qt's painting: the rate as a filled line, the cap as a dashed
/// one, the time axis running to the newest point at the right edge.
class TztRatePlot : public QWidget {
public:
    explicit TztRatePlot(QWidget* AParent = nullptr) : QWidget(AParent) {}

    TztRateHistory& History() { return FHistory; }
    const TztRateHistory& History() const { return FHistory; }

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    TztRateHistory FHistory;
};
