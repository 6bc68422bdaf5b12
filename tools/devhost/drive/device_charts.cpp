/*
 * Keeps a bounded series of points, dropping old ones at the front and copying new ones from the
 * back, which works only while times never go backwards.
 */
#include "drive/device_charts.h"

#include <iterator>

void ChartSeries::Add(int64_t t_ms, double value)
{
    points_.push_back(ChartPoint{t_ms, value});
    const int64_t oldest =
        t_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kChartSpan).count();
    // A point exactly kChartSpan old stays; only older ones go.
    while (points_.size() > kChartPoints || (!points_.empty() && points_.front().t_ms < oldest))
        points_.pop_front();
}

std::vector<ChartPoint> ChartSeries::After(int64_t since_ms) const
{
    // The new points are at the end.
    auto first = points_.end();
    while (first != points_.begin() && std::prev(first)->t_ms > since_ms) --first;
    return std::vector<ChartPoint>(first, points_.end());
}

int64_t EpochMs(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
