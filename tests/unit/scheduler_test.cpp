// devhost's schedule: first due times spread over the period and kept from run to run, a job
// that never overlaps itself, a slow call that does not take a shared worker from the others,
// and a stop that waits a bounded grace for calls under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/scheduler.h"

namespace {

using std::chrono::milliseconds;
using Clock = Scheduler::Clock;

// A call that stays inside until released (or until a bound, so that no test can hang on it).
class Gate {
public:
    void Hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        --inside_;
        changed_.notify_all();
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitInside(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
    }
    bool WaitEmpty()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < 4000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
}

TEST(SchedulerPhase, FirstDueTimesKeepTheirPhaseAgainstTheWallClock)
{
    const milliseconds period(1000);
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    for (const uint64_t key : {0ull, 1ull, 1001ull, 4294967295ull}) {
        SCOPED_TRACE(key);
        // Started at different moments, a job falls due at the same point of the period.
        std::vector<int64_t> phases;
        for (const auto start : {t0, t0 + milliseconds(1), t0 + milliseconds(437),
                                 t0 + std::chrono::hours(5) + milliseconds(999)}) {
            const Clock::duration delay = Scheduler::FirstDueDelay(key, period, start);
            EXPECT_GE(delay, Clock::duration::zero());
            EXPECT_LT(delay, period);
            const auto due = start + std::chrono::duration_cast<std::chrono::microseconds>(delay);
            phases.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 due.time_since_epoch()).count() % 1000000);
        }
        for (const int64_t p : phases) EXPECT_EQ(p, phases[0]);
    }
    EXPECT_EQ(Scheduler::FirstDueDelay(1001, milliseconds(0), t0), Clock::duration::zero());
}

TEST(SchedulerPhase, ConsecutiveDataIdsSpreadEvenlyOverThePeriod)
{
    // Devices numbered one after the other, as sites number them: n of them leave no gap in
    // the period narrower than 0.4/n or wider than 1.7/n of it (random phases would clump).
    const milliseconds period(1000);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    for (const uint64_t first : {1ull, 1001ull, 4242ull, 100000ull}) {
        for (const uint64_t n : {10ull, 76ull, 1000ull}) {
            SCOPED_TRACE(std::to_string(n) + " from " + std::to_string(first));
            std::vector<int64_t> at;
            for (uint64_t id = first; id < first + n; ++id)
                at.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 Scheduler::FirstDueDelay(id, period, now))
                                 .count());
            std::sort(at.begin(), at.end());
            const double even = 1e6 / static_cast<double>(n);
            double narrowest = 1e6 + static_cast<double>(at.front() - at.back());  // across the end
            double widest = narrowest;
            for (std::size_t i = 1; i < at.size(); ++i) {
                narrowest = std::min(narrowest, static_cast<double>(at[i] - at[i - 1]));
                widest = std::max(widest, static_cast<double>(at[i] - at[i - 1]));
            }
            EXPECT_GE(narrowest, 0.4 * even - 1);
            EXPECT_LE(widest, 1.7 * even + 1);
        }
    }
}

TEST(SchedulerPhase, ACallIsSlowAfterItsPeriodWithinBounds)
{
    struct Case {
        int period_ms;
        int slow_ms;
    };
    for (const Case c : {Case{0, 50}, Case{20, 50}, Case{100, 100}, Case{700, 700},
                         Case{1000, 1000}, Case{60000, 1000}}) {
        SCOPED_TRACE(c.period_ms);
        EXPECT_EQ(Scheduler::SlowAfter(milliseconds(c.period_ms)), milliseconds(c.slow_ms));
    }
}

TEST(Scheduler, EachJobRunsItsCallsOneAfterTheOtherThenTheWaitEnds)
{
    constexpr int kJobs = 6;
    constexpr int kCalls = 5;
    struct Counts {
        std::atomic<int> calls{0};
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
    };
    std::vector<Counts> counts(kJobs);
    Scheduler s(milliseconds(0), Scheduler::Limits{3, 8});
    for (int j = 0; j < kJobs; ++j) {
        Counts* c = &counts[static_cast<std::size_t>(j)];
        s.Add([c] {
            if (c->inside.fetch_add(1) != 0) c->overlapped = true;
            std::this_thread::sleep_for(milliseconds(1));
            c->inside.fetch_sub(1);
            return c->calls.fetch_add(1) + 1 < kCalls;
        }, static_cast<uint64_t>(j));
    }
    s.Start();
    EXPECT_TRUE(s.Wait(Clock::duration::max()));
    for (const Counts& c : counts) {
        EXPECT_EQ(c.calls.load(), kCalls);
        EXPECT_FALSE(c.overlapped.load());
    }
    const Scheduler::Figures f = s.figures();
    EXPECT_EQ(f.calls, static_cast<uint64_t>(kJobs * kCalls));
    EXPECT_LE(f.most_threads, 3u);  // quick calls never leave the shared workers
}

TEST(Scheduler, ASlowCallIsHandedToTheLaneAndTheOthersKeepTheirWorker)
{
    // One shared worker. A call that never returns would hold it for good; handed to the lane
    // after slow_after (50 ms), it leaves the worker to the quick job.
    auto gate = std::make_shared<Gate>();
    auto quick_calls = std::make_shared<std::atomic<int>>(0);
    Scheduler s(milliseconds(10), Scheduler::Limits{1, 4});
    s.Add([gate] {
        gate->Hold();
        return true;
    }, 1);
    s.Add([quick_calls] {
        ++*quick_calls;
        return true;
    }, 2);
    s.Start();
    ASSERT_TRUE(gate->WaitInside(1));
    const int before = quick_calls->load();
    EXPECT_TRUE(Eventually([&] { return quick_calls->load() >= before + 10; }))
        << "the quick job got " << quick_calls->load() - before << " calls";
    const Scheduler::Figures f = s.figures();
    EXPECT_GE(f.handed_over, 1u);
    EXPECT_GE(f.most_threads, 2u);
    gate->Open();
    s.RequestStop();
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
}

TEST(Scheduler, ASlowButBusyCallStaysOnTheWorkers)
{
    // A call that lasts past slow_after while the processor clock says it computed all along
    // is slow because the processor is, not its link: the lane would not make it faster. The
    // clock is the test's (every thread has used as much processor time as wall time), so a
    // busy machine cannot make the call look idle.
    const Clock::time_point epoch = Clock::now();
    auto asked = std::make_shared<std::atomic<int>>(0);
    Scheduler::CpuClock busy = [epoch, asked](clockid_t) -> std::optional<Clock::duration> {
        ++*asked;
        return Clock::now() - epoch;
    };
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    Scheduler s(milliseconds(10), Scheduler::Limits{1, 4}, busy);
    s.Add([gate, calls] {
        if (++*calls == 1) gate->Hold();
        return true;
    }, 1);
    s.Start();
    ASSERT_TRUE(gate->WaitInside(1));
    // The dispatcher looked at the call more than once past slow_after (50 ms): each look asks
    // the clock. Or, wrongly, it handed the call over.
    const int asked_at_start = asked->load();
    EXPECT_TRUE(Eventually([&] {
        return asked->load() >= asked_at_start + 3 || s.figures().handed_over != 0;
    }));
    EXPECT_EQ(s.figures().handed_over, 0u);
    gate->Open();
    // Its next calls run on the workers too: the first was slow, but busy.
    ASSERT_TRUE(Eventually([&] { return calls->load() >= 3; }));
    const Scheduler::Figures f = s.figures();
    EXPECT_EQ(f.handed_over, 0u);
    EXPECT_EQ(f.lane_calls, 0u);
    s.RequestStop();
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
}

TEST(Scheduler, ASlowJobStartsItsNextCallInTheLane)
{
    // Its first call was slow: its next ones no longer wait for the shared worker, which the
    // other job keeps busy for good.
    auto busy = std::make_shared<Gate>();
    auto slow_calls = std::make_shared<std::atomic<int>>(0);
    Scheduler s(milliseconds(0), Scheduler::Limits{1, 4});
    s.Add([slow_calls] {
        ++*slow_calls;
        std::this_thread::sleep_for(milliseconds(60));
        return true;
    }, 1);
    s.Add([busy] {
        busy->Hold();
        return true;
    }, 2);
    s.Start();
    EXPECT_TRUE(Eventually([&] { return slow_calls->load() >= 4; }));
    EXPECT_GE(s.figures().lane_calls, 3u);
    busy->Open();
    s.RequestStop();
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
}

TEST(Scheduler, AStopWaitsForQuickCallsAndLeavesAStuckOneAfterTheGrace)
{
    struct Case {
        const char* name;
        bool end_grace;        // a second signal
        milliseconds grace;
    };
    for (const Case c : {Case{"grace runs out", false, milliseconds(200)},
                         Case{"grace ended at once", true, milliseconds(60000)}}) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto quick_calls = std::make_shared<std::atomic<int>>(0);
        std::size_t stuck = 0;
        std::size_t quick = 0;
        bool returned = true;
        Clock::duration waited{};
        {
            Scheduler s(milliseconds(5), Scheduler::Limits{2, 4});
            stuck = s.Add([gate] {
                gate->Hold();
                return true;
            }, 1);
            quick = s.Add([quick_calls] {
                ++*quick_calls;
                return true;
            }, 2);
            s.Start();
            ASSERT_TRUE(gate->WaitInside(1));
            ASSERT_TRUE(Eventually([&] { return quick_calls->load() >= 3; }));
            s.RequestStop();
            const Clock::time_point t0 = Clock::now();
            std::thread second;
            if (c.end_grace) second = std::thread([&s] { s.EndGrace(); });
            returned = s.Wait(c.grace);
            waited = Clock::now() - t0;
            if (second.joinable()) second.join();
            EXPECT_TRUE(s.InCall(stuck));
            // A grace ended at once may find a quick call on its way out: it returns by itself,
            // and no other starts after it.
            EXPECT_TRUE(Eventually([&] { return !s.InCall(quick); }));
            const int calls_at_stop = quick_calls->load();
            std::this_thread::sleep_for(milliseconds(30));
            EXPECT_EQ(quick_calls->load(), calls_at_stop) << "a call started after the stop";
            // The scheduler goes while the stuck call is still inside: it must not wait for it.
        }
        EXPECT_FALSE(returned);
        EXPECT_LT(waited, c.grace + milliseconds(2000));
        if (!c.end_grace) {
            EXPECT_GE(waited, c.grace);
        }
        gate->Open();
        EXPECT_TRUE(gate->WaitEmpty());
    }
}

TEST(Scheduler, AStopBeforeTheStartRunsNothing)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    Scheduler s(milliseconds(0), Scheduler::Limits{1, 1});
    s.Add([calls] { return ++*calls < 3; }, 1);
    s.RequestStop();
    s.Start();
    EXPECT_TRUE(s.Wait(Clock::duration::max()));
    EXPECT_EQ(calls->load(), 0);
}

}  // namespace
