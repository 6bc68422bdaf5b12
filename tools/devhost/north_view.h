// What the metrics endpoint and the status page show beyond the device board: failed polls by
// reason, a histogram of round times, the newest named values, and the last minutes of round
// times and values for the page's chart. An output like any other: it reads happenings, keeps
// a bounded amount per device and is read from the HTTP threads through Copy().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "output.h"

// Upper bounds of the round time histogram, in seconds (Prometheus's own default buckets).
constexpr std::array<double, 11> kRoundSecondsBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1.0,  2.5,   5.0,  10.0};

// One point of a chart: local wall time in ms since the epoch, and a value.
struct ChartPoint {
    int64_t t_ms = 0;
    double value = 0.0;
};

struct DeviceView {
    std::map<std::string, uint64_t> failures_by_reason;  // failed polls by the step that failed
    std::array<uint64_t, kRoundSecondsBuckets.size()> round_buckets{};  // not cumulative
    uint64_t rounds = 0;
    double round_seconds_sum = 0.0;
    std::optional<double> last_round_ms;
    std::vector<SignalValue> values;  // of the newest record
    std::deque<ChartPoint> round_ms_chart;
    std::map<std::string, std::deque<ChartPoint>> value_charts;
};

struct HistoryView {
    uint64_t records_stored = 0;
    uint64_t records_not_stored = 0;
    uint64_t bytes_stored = 0;  // record bytes, before the store's own compression
};

class NorthView : public Output {
public:
    // The chart keeps this much time, and at most kChartPoints points a series.
    static constexpr std::chrono::minutes kChartSpan{10};
    static constexpr std::size_t kChartPoints = 600;

    void Take(const std::vector<Happening>& batch) override;

    std::map<uint32_t, DeviceView> Devices() const;
    HistoryView History() const;

private:
    void Add(std::deque<ChartPoint>& chart, int64_t t_ms, double value);

    mutable std::mutex mutex_;
    std::map<uint32_t, DeviceView> devices_;
    HistoryView history_;
};

// The reason label of a failed poll: the step that failed, "unknown" when none is known.
std::string FailureReason(const PollDone& poll);
