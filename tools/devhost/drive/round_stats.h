// Per-device figures for the closing summary and for exporters: calls, completed rounds and the
// distribution of round times, in a fixed amount of memory however long devhost runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "drive/duration_histogram.h"

class RoundStats {
public:
    void AddCall(double ms, bool completed);

    uint64_t calls() const { return calls_; }
    uint64_t completed() const { return completed_; }
    // From the histogram: within a few percent of the exact median.
    std::optional<double> MedianRoundMs() const;
    // Exact.
    std::optional<double> WorstRoundMs() const;
    // The times of completed rounds, bucket by bucket, for a round-duration histogram.
    const DurationHistogram& rounds() const { return rounds_; }

private:
    uint64_t calls_ = 0;
    uint64_t completed_ = 0;
    DurationHistogram rounds_;
};

// "device 1001: 5 calls, 5 rounds completed, round time median 20.1 ms, worst 31.0 ms,
// last stamp 2026-12-18T09:03:48"
std::string SummaryLine(uint32_t data_id, const RoundStats& stats,
                        const std::optional<std::string>& last_stamp, const std::string& note);
