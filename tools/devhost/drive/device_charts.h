// The last minutes of a device's round times and named values, for the status page's charts:
// a bounded number of points a series, kept on the device board with the rest of what devhost
// knows of the device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// One point of a chart: local wall time in ms since the epoch, and a value.
struct ChartPoint {
    int64_t t_ms = 0;
    double value = 0.0;
};

// A series keeps this much time, and at most kChartPoints points.
constexpr std::chrono::minutes kChartSpan{10};
constexpr std::size_t kChartPoints = 600;

class ChartSeries {
public:
    // Points come in time order; the oldest go when the series is full or past the span.
    void Add(int64_t t_ms, double value);
    // The points later than since_ms.
    std::vector<ChartPoint> After(int64_t since_ms) const;
    std::size_t size() const { return points_.size(); }

private:
    std::deque<ChartPoint> points_;
};

// Chart points after a given time: round times of every device, values of one.
struct ChartsCopy {
    std::map<uint32_t, std::vector<ChartPoint>> round_ms;
    std::map<std::string, std::vector<ChartPoint>> values;  // of the device asked for
};

int64_t EpochMs(std::chrono::system_clock::time_point t);
