/*
 * Folds batches of happenings into per-device figures and history totals that other threads can
 * read. Take sorts each happening by its body type, and Add appends to a chart series and trims
 * it. One mutex covers a whole batch, and Devices and History copy under the same mutex, so a
 * reader does not see a batch half applied.
 */
#include "north_view.h"

#include <variant>

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

int64_t EpochMs(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string FailureReason(const PollDone& poll)
{
    if (!poll.failure || poll.failure->step.empty()) return "unknown";
    return poll.failure->step;
}

void NorthView::Add(std::deque<ChartPoint>& chart, int64_t t_ms, double value)
{
    chart.push_back(ChartPoint{t_ms, value});
    // With the span of 600,000 ms, a point at t_ms 1,000,000 gives 400,000: a point at exactly
    // 400,000 stays, one at 399,999 goes. Trimming happens only on an add, so a series that gets
    // no new points keeps its old ones.
    const int64_t oldest =
        t_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kChartSpan).count();
    while (chart.size() > kChartPoints || (!chart.empty() && chart.front().t_ms < oldest))
        chart.pop_front();
}

void NorthView::Take(const std::vector<Happening>& batch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Happening& h : batch) {
        // The generic lambda at the end takes the body types not named here, which change nothing.
        std::visit(Overloaded{
                       [&](const PollDone& p) {
                           DeviceView& d = devices_[h.device];
                           if (!p.completed) {
                               // A failed poll stops here, so it leaves the round count, sum and
                               // chart untouched.
                               ++d.failures_by_reason[FailureReason(p)];
                               return;
                           }
                           const double seconds = p.ms / 1000.0;
                           // Only the first bound that fits counts: 30 ms goes into the 0.05
                           // bucket alone. A round over 10 s enters no bucket and shows only in
                           // rounds and the sum.
                           for (std::size_t i = 0; i < kRoundSecondsBuckets.size(); ++i)
                               if (seconds <= kRoundSecondsBuckets[i]) {
                                   ++d.round_buckets[i];
                                   break;
                               }
                           ++d.rounds;
                           d.round_seconds_sum += seconds;
                           d.last_round_ms = p.ms;
                           Add(d.round_ms_chart, EpochMs(h.at), p.ms);
                       },
                       [&](const RoundRecord& r) {
                           DeviceView& d = devices_[h.device];
                           d.values = r.values;
                           for (const SignalValue& v : r.values)
                               Add(d.value_charts[v.name], EpochMs(h.at), v.value);
                       },
                       [&](const HistoryResult& r) {
                           if (r.stored) {
                               ++history_.records_stored;
                               history_.bytes_stored += r.length;
                           } else {
                               ++history_.records_not_stored;
                           }
                       },
                       [&](const auto&) {},
                   },
                   h.body);
    }
}

std::map<uint32_t, DeviceView> NorthView::Devices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

HistoryView NorthView::History() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}
