#include "sample/ztRatePlot.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>

void TztRateHistory::Start(double ASeconds, std::int64_t ABytes) {
    FSamples.clear();
    FLastSeconds = ASeconds;
    FLastBytes = ABytes;
}

bool TztRateHistory::Note(double ASeconds, std::int64_t ABytes, std::int64_t ACap) {
    const double elapsed = ASeconds - FLastSeconds;
    if (elapsed < SampleInterval) {
        return false;
    }
    const double rate =
        static_cast<double>(std::max<std::int64_t>(ABytes - FLastBytes, 0)) * 8 / elapsed;
    FSamples.push_back({ASeconds, rate, std::max<std::int64_t>(ACap, 0)});
    FLastSeconds = ASeconds;
    FLastBytes = ABytes;
    while (FSamples.front().Seconds < ASeconds - Window) {
        FSamples.pop_front();
    }
    return true;
}

double TztRateHistory::Top() const {
    double top = 0;
    for (const TztRateSample& each : FSamples) {
        top = std::max({top, each.BitsPerSec, static_cast<double>(each.Cap)});
    }
    return top;
}

// The newest point at the right edge, the oldest (at most a minute back) at the left; the top is a
// little above the highest rate or cap, so that neither line runs along the border.
void TztRatePlot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillRect(area, palette().base());
    painter.setPen(palette().mid().color());
    painter.drawRect(area);
    const auto& samples = FHistory.Samples();
    const double top = FHistory.Top() * 1.1;
    if (samples.empty() || top <= 0) {
        return;
    }
    // A minute across once a minute has passed; before, the time so far, at least MinSpan.
    constexpr double MinSpan = 10;
    const double newest = samples.back().Seconds;
    const double span =
        std::clamp(newest - samples.front().Seconds, MinSpan, TztRateHistory::Window);
    const auto x = [&](double ASeconds) {
        return area.right() - (newest - ASeconds) / span * area.width();
    };
    const auto y = [&](double ABitsPerSec) {
        return area.bottom() - ABitsPerSec / top * area.height();
    };
    QPainterPath rate;
    rate.moveTo(x(samples.front().Seconds), area.bottom());
    for (const TztRateSample& each : samples) {
        rate.lineTo(x(each.Seconds), y(each.BitsPerSec));
    }
    rate.lineTo(x(newest), area.bottom());
    rate.closeSubpath();
    QColor fill = palette().highlight().color();
    painter.setPen(QPen(fill, 1));
    fill.setAlpha(90);
    painter.setBrush(fill);
    painter.drawPath(rate);
    // The cap as steps: it holds from one point until the next.
    QPen capPen(QColor(200, 40, 40), 1, Qt::DashLine);
    painter.setPen(capPen);
    painter.setBrush(Qt::NoBrush);
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        if (samples[i + 1].Cap > 0) {
            const double level = y(static_cast<double>(samples[i + 1].Cap));
            painter.drawLine(QPointF(x(samples[i].Seconds), level),
                             QPointF(x(samples[i + 1].Seconds), level));
        }
    }
}
