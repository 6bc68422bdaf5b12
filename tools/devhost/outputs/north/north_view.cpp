/*
 * Keeps running figures and short charts from the happenings that Take is given, and hands out
 * copies of them. Take sorts happenings by type into device figures, device charts and history
 * totals, which Devices, Charts and History read back. One mutex guards all three, and Take holds
 * it for a whole batch, so no reader sees a batch half applied.
 */
#include "outputs/north/north_view.h"

#include <iterator>
#include <variant>

namespace {

// Merges the lambdas' call operators into one overload set for std::visit. A lambda for the exact
// type wins over the generic one, which ignores the other kinds.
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

// Call with mutex_ held. Trimming happens only on an add, from the front: at t_ms 1000000 the
// ten-minute span makes oldest 400000, so a point at 399999 goes and one at 400000 stays. A 601st
// point pushes out the first.
void NorthView::Add(std::deque<ChartPoint>& chart, int64_t t_ms, double value)
{
    chart.push_back(ChartPoint{t_ms, value});
    const int64_t oldest =
        t_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kChartSpan).count();
    while (chart.size() > kChartPoints || (!chart.empty() && chart.front().t_ms < oldest))
        chart.pop_front();
}

void NorthView::Take(const std::vector<Happening>& batch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Happening& h : batch) {
        std::visit(Overloaded{
                       [&](const PollDone& p) {
                           DeviceView& d = devices_[h.device];
                           if (!p.completed) {
                               // A failed poll is only counted: the last round time and the chart
                               // keep what they had.
                               ++d.failures_by_reason[FailureReason(p)];
                               return;
                           }
                           d.last_round_ms = p.ms;
                           Add(charts_[h.device].round_ms, EpochMs(h.at), p.ms);
                       },
                       [&](const RoundRecord& r) {
                           // Replaces the whole list, while the chart of a name missing from this
                           // record keeps its points.
                           devices_[h.device].values = r.values;
                           auto& charts = charts_[h.device].values;
                           for (const SignalValue& v : r.values)
                               Add(charts[v.name], EpochMs(h.at), v.value);
                       },
                       [&](const DeviceRemoved&) {
                           // A replaced device starts its figures and charts anew.
                           devices_.erase(h.device);
                           charts_.erase(h.device);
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

namespace {

// Strictly later: with points at 10, 20 and 30 and since_ms 20, only 30 is copied, so passing the
// last time seen repeats nothing.
std::vector<ChartPoint> After(const std::deque<ChartPoint>& points, int64_t since_ms)
{
    // Points are in time order: the new ones are at the end.
    auto first = points.end();
    while (first != points.begin() && std::prev(first)->t_ms > since_ms) --first;
    return std::vector<ChartPoint>(first, points.end());
}

}  // namespace

ChartsCopy NorthView::Charts(int64_t since_ms, std::optional<uint32_t> values_of,
                             int64_t values_since_ms) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    ChartsCopy copy;
    for (const auto& c : charts_) copy.round_ms[c.first] = After(c.second.round_ms, since_ms);
    if (values_of) {
        const auto it = charts_.find(*values_of);
        // An unknown device leaves values empty; find, unlike operator[], adds no entry.
        if (it != charts_.end())
            for (const auto& v : it->second.values)
                copy.values[v.first] = After(v.second, values_since_ms);
    }
    return copy;
}

HistoryView NorthView::History() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}
