/*
 * Counts a device's calls and feeds the times of completed rounds to a histogram, from which the
 * summary line takes its median and worst.
 */
#include "drive/round_stats.h"

#include <cstdio>

void RoundStats::AddCall(double ms, bool completed)
{
    ++calls_;
    // The time of a call that completed no round is dropped, so it cannot shift the median or
    // worst.
    if (!completed) return;
    ++completed_;
    rounds_.Add(ms);
}

std::optional<double> RoundStats::MedianRoundMs() const
{
    return rounds_.QuantileMs(0.5);
}

std::optional<double> RoundStats::WorstRoundMs() const
{
    return rounds_.MaxMs();
}

std::string SummaryLine(uint32_t data_id, const RoundStats& stats,
                        const std::optional<std::string>& last_stamp, const std::string& note)
{
    std::string line = "device " + std::to_string(data_id) + ": " + std::to_string(stats.calls()) +
                       " calls, " + std::to_string(stats.completed()) + " rounds completed";
    const auto median = stats.MedianRoundMs();
    const auto worst = stats.WorstRoundMs();
    // Both are empty until a first round completes; the line then leaves the times out.
    if (median && worst) {
        char text[96];
        std::snprintf(text, sizeof text, ", round time median %.1f ms, worst %.1f ms", *median,
                      *worst);
        line += text;
    }
    line += ", last stamp " + (last_stamp ? *last_stamp : std::string("none"));
    if (!note.empty()) line += " (" + note + ")";
    return line;
}
