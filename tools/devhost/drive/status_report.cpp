/*
 * Builds the periodic status lines and runs the thread that prints them. Run sleeps for one
 * interval, takes the board's snapshots, hands them with the previous set to StatusLines, prints
 * the result and keeps the new set for the next comparison. The mutex guards the stop flag, which
 * the destructor sets before it wakes and joins the thread.
 */
#include "drive/status_report.h"

#include <cstdio>

#include "drive/progress.h"
#include "happenings/failure_text.h"

namespace {

std::string FailureText(const DeviceSnapshot& s)
{
    std::string text = std::to_string(s.failures_in_a_row) + " poll(s) failed in a row";
    if (s.last_failure) text += ", last: " + FailureCause(*s.last_failure);
    return text;
}

}  // namespace

std::vector<std::string> StatusLines(const std::map<uint32_t, DeviceSnapshot>& before,
                                     const std::vector<DeviceSnapshot>& now, double seconds)
{
    std::vector<std::string> lines;
    std::size_t ok = 0, failing = 0, never = 0, stale = 0;
    uint64_t rounds = 0;
    for (const DeviceSnapshot& s : now) {
        const auto was = before.find(s.data_id);
        const std::string old_state =
            was == before.end() ? HealthName(DeviceHealth::NeverReached) : StateName(was->second);
        const uint64_t old_rounds = was == before.end() ? 0 : was->second.stats.completed();
        // The smaller of the two counts is taken off, so the unsigned difference cannot wrap: 12
        // then 15 adds 3, 15 then 4 adds 0.
        rounds += s.stats.completed() - std::min(old_rounds, s.stats.completed());
        if (s.stale) {
            ++stale;
        } else {
            switch (s.health) {
                case DeviceHealth::Ok: ++ok; break;
                case DeviceHealth::Failing: ++failing; break;
                case DeviceHealth::NeverReached: ++never; break;
            }
        }
        const std::string state = StateName(s);
        if (state == old_state) continue;
        std::string line = "status: device " + std::to_string(s.data_id) + " " + state +
                           " (was " + old_state + ")";
        // StaleText must start with "stale: ", as its first 7 characters are cut off here.
        if (s.stale)
            line += ", " + StaleText(s).substr(std::string("stale: ").size());
        else if (s.health == DeviceHealth::Failing)
            line += ", " + FailureText(s);
        lines.push_back(line);
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(rounds) / seconds : 0.0);
    lines.push_back("status: " + std::to_string(now.size()) + " device(s): " + std::to_string(ok) +
                    " ok, " + std::to_string(failing) + " failing, " + std::to_string(never) +
                    " never reached, " + std::to_string(stale) + " stale; " + rate + " rounds/s");
    return lines;
}

// thread_ is declared last, so the mutex, the condition and the stop flag exist before Run can
// touch them.
StatusReport::StatusReport(const DeviceBoard& board, std::chrono::seconds interval)
    : board_(board), interval_(interval), thread_([this] { Run(); })
{
}

StatusReport::~StatusReport()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StatusReport::Run()
{
    std::map<uint32_t, DeviceSnapshot> before;
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const auto next = last + interval_;
        // The predicate hides spurious wake-ups: true means a stop, false that the interval is
        // over.
        if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
        // The lock is given up while the report is made, so the destructor can set the flag
        // meanwhile; the loop tests it again once the lock is back.
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        const std::vector<DeviceSnapshot> snapshots = board_.Snapshot();
        for (const std::string& line :
             StatusLines(before, snapshots, std::chrono::duration<double>(now - last).count()))
            Progress(line);
        before.clear();
        for (const DeviceSnapshot& s : snapshots) before.emplace(s.data_id, s);
        last = now;
        lock.lock();
    }
}
