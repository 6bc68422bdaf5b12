// The north view's charts: a bounded number of points per series, the newest kept, however many
// rounds come within the chart's span.
#include <gtest/gtest.h>

#include <chrono>

#include "outputs/north/north_view.h"

namespace {

Happening RoundAt(uint32_t device, std::chrono::system_clock::time_point at, double ms)
{
    PollDone p;
    p.completed = true;
    p.ms = ms;
    return Happening{device, at, p};
}

TEST(NorthViewCharts, ASeriesKeepsAtMostItsBoundOfTheNewestPoints)
{
    // More rounds than the bound, all within the span: only the bound decides what goes.
    NorthView view;
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    const std::size_t n = NorthView::kChartPoints + 250;
    ASSERT_LT(std::chrono::milliseconds(n), NorthView::kChartSpan);
    std::vector<Happening> batch;
    for (std::size_t i = 0; i < n; ++i)
        batch.push_back(RoundAt(7, t0 + std::chrono::milliseconds(i), static_cast<double>(i)));
    view.Take(batch);

    const ChartsCopy c = view.Charts(0, std::nullopt, 0);
    ASSERT_EQ(c.round_ms.count(7), 1u);
    const std::vector<ChartPoint>& points = c.round_ms.at(7);
    ASSERT_EQ(points.size(), NorthView::kChartPoints);
    EXPECT_EQ(points.front().value, static_cast<double>(n - NorthView::kChartPoints));
    EXPECT_EQ(points.back().value, static_cast<double>(n - 1));
}

TEST(NorthViewCharts, PointsOlderThanTheSpanGo)
{
    NorthView view;
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    view.Take({RoundAt(7, t0, 1.0), RoundAt(7, t0 + std::chrono::seconds(1), 2.0)});
    view.Take({RoundAt(7, t0 + NorthView::kChartSpan + std::chrono::milliseconds(500), 3.0)});
    const std::vector<ChartPoint> points = view.Charts(0, std::nullopt, 0).round_ms.at(7);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].value, 2.0);
    EXPECT_EQ(points[1].value, 3.0);
}

}  // namespace
