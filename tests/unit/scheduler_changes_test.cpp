// Jobs added to and removed from a running schedule, as a configuration read again does it: the
// others keep their due times, an added job comes in at its phase, a removed one ends its call
// and is called no more, and a schedule held open outlives its last job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drive/scheduler.h"

namespace {

using std::chrono::milliseconds;
using Clock = Scheduler::Clock;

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
    bool WaitInside()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

// The due times are read, not timed: with a period of minutes no call is ever late enough to
// overrun it, so a due time only ever moves by whole periods, whatever the machine's load.
TEST(SchedulerChanges, AddingAndRemovingJobsLeavesTheOthersDueTimesInTheirPhase)
{
    const milliseconds period(std::chrono::minutes(5));
    Scheduler s(period, Scheduler::Limits{2, 2});
    std::vector<std::size_t> kept;
    std::vector<std::size_t> removed;
    for (uint64_t key = 1001; key <= 1010; ++key)
        (key % 3 == 0 ? removed : kept).push_back(s.Add([] { return true; }, key));
    s.Start();
    std::map<std::size_t, Clock::time_point> before;
    for (const std::size_t job : kept) {
        ASSERT_TRUE(Eventually([&] { return s.NextDue(job).has_value(); })) << job;
        before[job] = *s.NextDue(job);
    }

    std::vector<std::size_t> added;
    for (uint64_t key = 2001; key <= 2005; ++key) {
        const Clock::time_point at = Clock::now();
        const std::size_t job = s.Add([] { return true; }, key);
        added.push_back(job);
        // First due at its phase within the next period, as a job there from the start.
        ASSERT_TRUE(Eventually([&] { return s.NextDue(job).has_value(); })) << job;
        const Clock::time_point due = *s.NextDue(job);
        EXPECT_GE(due, at) << key;
        EXPECT_LE(due, Clock::now() + period) << key;
    }
    for (const std::size_t job : removed) {
        int left = 0;
        EXPECT_TRUE(s.Remove(job, [&left] { ++left; }));  // not inside a call: left at once
        EXPECT_EQ(left, 1);
        EXPECT_FALSE(s.NextDue(job).has_value());
        EXPECT_FALSE(s.InCall(job));
    }
    for (const std::size_t job : kept) {
        ASSERT_TRUE(Eventually([&] { return s.NextDue(job).has_value(); })) << job;
        const auto moved = (*s.NextDue(job) - before[job]).count();
        EXPECT_EQ(moved % std::chrono::duration_cast<Clock::duration>(period).count(), 0)
            << "job " << job << " moved by " << moved << " ticks";
    }
    // Removed jobs are gone from the count the schedule watch reads.
    EXPECT_EQ(s.TakeLateness().jobs, kept.size() + added.size());
    s.RequestStop();
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
}

TEST(SchedulerChanges, ARemovedJobEndsTheCallItIsInThenLeavesAndIsCalledNoMore)
{
    Scheduler s(milliseconds(1), Scheduler::Limits{2, 2});
    Gate gate;
    std::atomic<int> removed_calls{0};
    std::atomic<int> other_calls{0};
    const std::size_t job = s.Add([&] {
        if (removed_calls.fetch_add(1) == 0) gate.Hold();
        return true;
    }, 1);
    s.Add([&] { return ++other_calls < 1000000; }, 2);
    s.Start();
    ASSERT_TRUE(gate.WaitInside());

    std::atomic<int> left{0};
    std::atomic<bool> in_call_when_left{true};
    EXPECT_FALSE(s.Remove(job, [&] {
        in_call_when_left = s.InCall(job);
        ++left;
    }));
    EXPECT_EQ(left.load(), 0);  // still inside its call
    EXPECT_TRUE(s.InCall(job));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return left.load() == 1; }));
    EXPECT_FALSE(in_call_when_left.load());
    // The other job goes on; the removed one is never called again.
    const int others_then = other_calls.load();
    ASSERT_TRUE(Eventually([&] { return other_calls.load() >= others_then + 20; }));
    EXPECT_EQ(removed_calls.load(), 1);
    // Removed again, or after it left: it has left already.
    int again = 0;
    EXPECT_TRUE(s.Remove(job, [&again] { ++again; }));
    EXPECT_EQ(again, 1);
    s.RequestStop();
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(left.load(), 1);
}

TEST(SchedulerChanges, JobsAddedWhileRunningAreCalledAndNoneAfterTheStop)
{
    Scheduler s(milliseconds(1), Scheduler::Limits{1, 1});
    std::atomic<int> first{0};
    std::atomic<int> added{0};
    std::atomic<int> after_stop{0};
    s.Add([&] { return ++first < 1000000; }, 1);
    s.Start();
    ASSERT_TRUE(Eventually([&] { return first.load() > 0; }));
    s.Add([&] { return ++added < 1000000; }, 2);
    ASSERT_TRUE(Eventually([&] { return added.load() >= 3; }));
    s.RequestStop();
    s.Add([&] { return ++after_stop < 1000000; }, 3);
    EXPECT_TRUE(s.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(after_stop.load(), 0);
}

// A schedule whose jobs are replaced (the old one removed, its successor added after it left)
// has moments without a job: held open, the run does not end there.
TEST(SchedulerChanges, HeldOpenTheWaitOutlivesTheLastJobUntilReleased)
{
    Scheduler s(milliseconds(0), Scheduler::Limits{1, 1});
    std::atomic<int> calls{0};
    s.HoldOpen(true);
    const std::size_t first = s.Add([&] { return ++calls < 3; }, 1);
    s.Start();
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        EXPECT_TRUE(s.Wait(Clock::duration::max()));
        waited = true;
    });
    ASSERT_TRUE(Eventually([&] { return calls.load() == 3 && !s.InCall(first); }));
    int left = 0;
    EXPECT_TRUE(s.Remove(first, [&left] { ++left; }));  // finished: it has left
    EXPECT_EQ(left, 1);
    // Had the wait ended with the last job, the schedule would be shut and this never called.
    std::atomic<int> successor{0};
    s.Add([&] { return ++successor < 2; }, 1);
    ASSERT_TRUE(Eventually([&] { return successor.load() == 2; }));
    EXPECT_FALSE(waited.load());
    s.HoldOpen(false);
    ASSERT_TRUE(Eventually([&] { return waited.load(); }));
    waiter.join();
}

}  // namespace
