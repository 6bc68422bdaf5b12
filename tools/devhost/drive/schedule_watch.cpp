/*
 * Tells when the scheduler falls behind or catches up, and when devices stop polling or poll
 * again. Each look compares the board's stale devices with those already reported, passes the
 * scheduler's lateness to a judge that reports only a switch between on time and behind, and then
 * puts a fresh view on the board whether or not anything switched. What was last reported lives in
 * stale_ and the judge, which a look uses without holding mutex_, so two looks must not run at
 * once.
 */
#include "drive/schedule_watch.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "drive/progress.h"

namespace {

double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

ScheduleJudge::ScheduleJudge(std::chrono::milliseconds period, unsigned threads, unsigned cores)
    : period_(period), threads_(threads), cores_(std::max(1u, cores))
{
}

std::optional<ScheduleChange> ScheduleJudge::Look(const Scheduler::Lateness& lateness)
{
    const bool behind = lateness.late_jobs != 0;
    // Late counts of 0, 3, 5 and 0 in successive looks, starting on time, give two changes: one at
    // the 3 and one at the last 0.
    if (behind == behind_) return std::nullopt;
    behind_ = behind;
    ScheduleChange c;
    c.behind = behind;
    c.late_devices = lateness.late_jobs;
    c.devices = lateness.jobs;
    c.worst_late_ms = Ms(lateness.worst);
    c.threads = threads_;
    c.cores = cores_;
    return c;
}

std::string ScheduleChangeLine(const ScheduleChange& c, std::chrono::milliseconds period)
{
    char text[400];
    if (!c.behind) {
        std::snprintf(text, sizeof text,
                      "schedule: on time again: no device started more than a period late "
                      "(worst %.1f ms since the last look, period %lld ms)",
                      c.worst_late_ms, static_cast<long long>(period.count()));
        return text;
    }
    std::snprintf(text, sizeof text,
                  "schedule: behind: %llu of %llu device(s) started more than a period late "
                  "(worst %.1f ms, period %lld ms) on %u thread(s); ",
                  static_cast<unsigned long long>(c.late_devices),
                  static_cast<unsigned long long>(c.devices), c.worst_late_ms,
                  static_cast<long long>(period.count()), c.threads);
    std::string line = text;
    // Below the scheduler's own thread count for these cores the advice is more threads; from
    // there on, more cores or fewer devices.
    const unsigned enough = Scheduler::ThreadsForCores(c.cores);
    if (c.threads < enough)
        line += "more threads would help: --threads " + std::to_string(enough) +
                " (--threads auto: one per core, at least 16)";
    else
        line += "every one of the " + std::to_string(c.cores) +
                " core(s) has a thread: more threads help only calls that wait on their "
                "links; else more cores, or fewer devices on this host (--shard)";
    return line;
}

std::chrono::milliseconds ScheduleWatch::Every(std::chrono::milliseconds period)
{
    // Half a period, within limits: 500 ms gives 250 ms, 50 ms gives 100 ms and 10 s gives 1 s.
    return std::clamp(period / 2, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

ScheduleWatch::ScheduleWatch(DeviceBoard& board, Scheduler& scheduler, FanOut& fan_out,
                             std::chrono::milliseconds period, unsigned threads, unsigned cores,
                             std::chrono::milliseconds every)
    : board_(board),
      scheduler_(scheduler),
      fan_out_(fan_out),
      period_(period),
      every_(every),
      judge_(period, threads, cores),
      calls_at_ask_(scheduler.CallsStarted())
{
    // Started in the body, once every member the thread uses is initialised. With an interval of
    // zero or less there is no thread, and looks happen only through direct calls of LookOnce.
    if (every_.count() > 0) thread_ = std::thread([this] { Run(); });
}

ScheduleWatch::~ScheduleWatch()
{
    {
        // Setting stop_ under the mutex keeps Run from missing the wake-up between testing it and
        // going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ScheduleWatch::Progressing()
{
    const uint64_t calls = scheduler_.CallsStarted();
    // Each ask moves the baseline for the next one, so callers share it.
    const uint64_t before = calls_at_ask_.exchange(calls);
    if (calls != before) return true;
    // No new call since the last ask still counts as progress while no device is stale.
    return board_.StaleDevices().empty();
}

void ScheduleWatch::LookOnce()
{
    // Stale devices: said when they become so, and when they poll again.
    std::set<uint32_t> now_stale;
    for (const auto& [id, since] : board_.StaleDevices()) {
        now_stale.insert(id);
        // A first sighting inserts false, so it is reported once and then stays quiet while the
        // device remains stale.
        bool& said = stale_[id];
        if (said) continue;
        said = true;
        fan_out_.Publish(MakeHappening(
            id, DeviceStale{true, std::chrono::duration<double>(since).count()}));
    }
    for (auto it = stale_.begin(); it != stale_.end();) {
        const uint32_t id = it->first;
        bool& said = it->second;
        if (!said || now_stale.count(id) != 0) {
            ++it;
            continue;
        }
        // A device a reload removed is not back: it is gone, and said to be so by its removal.
        if (!board_.Has(id)) {
            it = stale_.erase(it);
            continue;
        }
        said = false;
        fan_out_.Publish(MakeHappening(id, DeviceStale{false, 0.0}));
        ++it;
    }

    // Taken once per look, so the judge and the view work from the same figures.
    const Scheduler::Lateness lateness = scheduler_.TakeLateness();
    if (const std::optional<ScheduleChange> change = judge_.Look(lateness)) {
        Progress(ScheduleChangeLine(*change, period_));
        fan_out_.Publish(MakeHappening(0, *change));
    }
    ScheduleView view;
    view.known = true;
    view.behind = judge_.behind();
    view.late_devices = lateness.late_jobs;
    view.devices = lateness.jobs;
    view.worst_late_ms = Ms(lateness.worst);
    view.lateness = scheduler_.figures().lateness;
    board_.SetSchedule(std::move(view));
}

void ScheduleWatch::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (wake_.wait_for(lock, every_, [this] { return stop_; })) break;
        // Released during the look so that the destructor can set stop_ meanwhile; its join still
        // waits for the look to end.
        lock.unlock();
        LookOnce();
        lock.lock();
    }
}
