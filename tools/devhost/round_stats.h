// Per-device figures for the closing summary: calls, completed rounds and round times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RoundStats {
public:
    // The median is taken over the newest rounds only, so that a long run keeps a fixed
    // amount of memory.
    static constexpr std::size_t kMedianWindow = 4096;

    void AddCall(double ms, bool completed);

    uint64_t calls() const { return calls_; }
    uint64_t completed() const { return completed_; }
    std::optional<double> MedianRoundMs() const;
    std::optional<double> WorstRoundMs() const;

private:
    uint64_t calls_ = 0;
    uint64_t completed_ = 0;
    double worst_ms_ = 0.0;
    std::vector<double> window_;  // ring of the newest round times
    std::size_t next_ = 0;
};

// "device 1001: 5 calls, 5 rounds completed, round time median 20.1 ms, worst 31.0 ms,
// last stamp 2026-12-18T09:03:48"
std::string SummaryLine(uint32_t data_id, const RoundStats& stats,
                        const std::optional<std::string>& last_stamp, const std::string& note);
