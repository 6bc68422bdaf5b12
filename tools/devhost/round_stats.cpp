/*
 * Collects call counts and round times for one device and formats them as its closing summary
 * line.
 */
#include "round_stats.h"

#include <algorithm>
#include <cstdio>

void RoundStats::AddCall(double ms, bool completed)
{
    ++calls_;
    // A call that did not complete a round counts as a call, but its time enters neither the
    // median nor the worst.
    if (!completed) return;
    ++completed_;
    worst_ms_ = std::max(worst_ms_, ms);
    if (window_.size() < kMedianWindow) {
        window_.push_back(ms);
    } else {
        // Once the window is full, next_ is the oldest entry: round 4097 overwrites slot 0, round
        // 4098 slot 1.
        window_[next_] = ms;
        next_ = (next_ + 1) % kMedianWindow;
    }
}

std::optional<double> RoundStats::MedianRoundMs() const
{
    if (window_.empty()) return std::nullopt;
    std::vector<double> sorted = window_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // An even count averages the middle two: 10, 20, 30, 40 gives 25.
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

std::optional<double> RoundStats::WorstRoundMs() const
{
    // The worst time covers the whole run, not just the window.
    if (completed_ == 0) return std::nullopt;
    return worst_ms_;
}

std::string SummaryLine(uint32_t data_id, const RoundStats& stats,
                        const std::optional<std::string>& last_stamp, const std::string& note)
{
    std::string line = "device " + std::to_string(data_id) + ": " + std::to_string(stats.calls()) +
                       " calls, " + std::to_string(stats.completed()) + " rounds completed";
    const auto median = stats.MedianRoundMs();
    const auto worst = stats.WorstRoundMs();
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
