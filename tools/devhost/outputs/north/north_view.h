// What the metrics endpoint and the status page show beyond the device board: failed polls by
// reason, the newest named values, and the last minutes of round times and values for the
// page's chart. An output like any other: it reads happenings, keeps
// a bounded amount per device and is read from the HTTP threads through Copy().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outputs/output.h"

// One point of a chart: local wall time in ms since the epoch, and a value.
struct ChartPoint {
    int64_t t_ms = 0;
    double value = 0.0;
};

// A device's figures, without its charts.
struct DeviceView {
    std::map<std::string, uint64_t> failures_by_reason;  // failed polls by the step that failed
    std::optional<double> last_round_ms;
    std::vector<SignalValue> values;  // of the newest record
};

// Chart points after a given time: round times of every device, values of one.
struct ChartsCopy {
    std::map<uint32_t, std::vector<ChartPoint>> round_ms;
    std::map<std::string, std::vector<ChartPoint>> values;  // of the device asked for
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
    // Points later than since_ms; the values of values_of only (none when it is not given).
    ChartsCopy Charts(int64_t since_ms, std::optional<uint32_t> values_of,
                      int64_t values_since_ms) const;

private:
    struct DeviceCharts {
        std::deque<ChartPoint> round_ms;
        std::map<std::string, std::deque<ChartPoint>> values;
    };
    void Add(std::deque<ChartPoint>& chart, int64_t t_ms, double value);

    mutable std::mutex mutex_;
    std::map<uint32_t, DeviceView> devices_;
    std::map<uint32_t, DeviceCharts> charts_;
    HistoryView history_;
};

// The reason label of a failed poll: the step that failed, "unknown" when none is known.
std::string FailureReason(const PollDone& poll);
