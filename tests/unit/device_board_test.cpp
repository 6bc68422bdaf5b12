// The device board's stale rule and the schedule watch that says it: a scheduled device whose
// last poll started longer ago than its limit is stale, whatever its last poll said; the watch
// tells the outputs once when it becomes so and once when it polls again, and tells the
// watchdog the schedule no longer progresses. The board's clock is the test's: no sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "drive/device_board.h"
#include "drive/schedule_watch.h"
#include "drive/scheduler.h"
#include "happenings/fan_out.h"

namespace {

using Clock = DeviceBoard::Clock;
using std::chrono::milliseconds;

struct FakeClock {
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
};

DeviceEntry Entry(uint32_t id)
{
    DeviceEntry e;
    e.type = "t";
    e.data_id = id;
    e.ip = "127.0.0.1";
    e.port = 502;
    return e;
}

class Recorder : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch) got_.push_back(h);
    }
    std::vector<Happening> got() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Happening> got_;
};

class DeviceBoardStale : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.SetClock([c = clock] { return c->now; });
        polled = &board.Add(Entry(1));
        never = &board.Add(Entry(2));
        not_driven = &board.Add(Entry(3));
        polled->scheduled = true;
        never->scheduled = true;
    }
    DeviceSnapshot Of(const DeviceState& d) const { return board.SnapshotOf(d); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    DeviceBoard board;
    DeviceState* polled = nullptr;
    DeviceState* never = nullptr;
    DeviceState* not_driven = nullptr;
};

TEST_F(DeviceBoardStale, TheLimitIsThreePeriodsAndNeverLessThanTheStopGraceNor1s)
{
    struct Case {
        int period_ms;
        int grace_ms;
        int stale_after_ms;
    };
    for (const Case c : {Case{100, 2000, 2000}, Case{1000, 2000, 3000}, Case{0, 0, 1000},
                         Case{100, 0, 1000}, Case{500, 0, 1500}, Case{60000, 2000, 180000}}) {
        SCOPED_TRACE(c.period_ms);
        EXPECT_EQ(DeviceBoard::StaleAfter(milliseconds(c.period_ms), milliseconds(c.grace_ms)),
                  milliseconds(c.stale_after_ms));
    }
}

TEST_F(DeviceBoardStale, AScheduledDeviceWhosePollStartedTooLongAgoIsStale)
{
    // Before the driving begins, nothing is stale.
    clock->now += std::chrono::hours(1);
    EXPECT_FALSE(Of(*never).stale);

    board.StartDriving(milliseconds(300));
    polled->PollStarting(clock->now);
    PollDone ok;
    ok.completed = true;
    polled->RecordPoll(ok);

    clock->now += milliseconds(300);  // at the limit: not yet
    EXPECT_FALSE(Of(*polled).stale);
    EXPECT_FALSE(Of(*never).stale);
    EXPECT_TRUE(board.StaleDevices().empty());

    clock->now += milliseconds(1);
    const DeviceSnapshot s = Of(*polled);
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(s.health, DeviceHealth::Ok) << "its last poll completed; it says nothing of now";
    EXPECT_STREQ(StateName(s), "stale");
    EXPECT_EQ(s.since_poll, milliseconds(301));
    EXPECT_EQ(StaleText(s), "stale: last poll started 0.3 s ago");
    // Never polled since the driving began: counted from then.
    EXPECT_TRUE(Of(*never).stale);
    // Not on the schedule (not driven, or done): never stale.
    EXPECT_FALSE(Of(*not_driven).stale);
    EXPECT_STREQ(StateName(Of(*not_driven)), "never reached");

    const auto stale = board.StaleDevices();
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[0].first, 1u);
    EXPECT_EQ(stale[1].first, 2u);
    const auto all = board.Snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].stale && all[1].stale && !all[2].stale);

    // A poll that starts ends it, before it returns.
    polled->PollStarting(clock->now);
    EXPECT_FALSE(Of(*polled).stale);
    EXPECT_STREQ(StateName(Of(*polled)), "ok");
}

TEST_F(DeviceBoardStale, TheWatchSaysStaleOnceAndBackOnceAndStopsVouchingForTheSchedule)
{
    FanOut fan_out;
    auto recorder = std::make_shared<Recorder>();
    fan_out.Add(recorder);
    Scheduler scheduler(milliseconds(100), Scheduler::Limits{1, 1});  // never started
    ScheduleWatch watch(board, scheduler, fan_out, milliseconds(100), 1, 2, milliseconds(0));
    board.StartDriving(milliseconds(300));
    never->scheduled = false;
    polled->PollStarting(clock->now);

    watch.LookOnce();
    EXPECT_TRUE(watch.Progressing()) << "nothing is stale";
    clock->now += milliseconds(500);
    watch.LookOnce();
    watch.LookOnce();
    EXPECT_FALSE(watch.Progressing()) << "no call started and a device is stale";
    polled->PollStarting(clock->now);
    watch.LookOnce();
    EXPECT_TRUE(watch.Progressing());

    std::vector<DeviceStale> marks;
    for (const Happening& h : recorder->got())
        if (const auto* m = std::get_if<DeviceStale>(&h.body)) {
            EXPECT_EQ(h.device, 1u);
            marks.push_back(*m);
        }
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_TRUE(marks[0].stale);
    EXPECT_DOUBLE_EQ(marks[0].since_poll_s, 0.5);
    EXPECT_FALSE(marks[1].stale);
    EXPECT_TRUE(board.Schedule().known);
    EXPECT_FALSE(board.Schedule().behind);
}

TEST(ScheduleJudge, SaysBehindOnceAndOnTimeOnceWithWhatWouldHelp)
{
    ScheduleJudge judge(milliseconds(200), 1, 4);
    Scheduler::Lateness on_time;
    on_time.jobs = 6;
    EXPECT_FALSE(judge.Look(on_time)) << "on time from the start: nothing to say";
    Scheduler::Lateness late = on_time;
    late.late_jobs = 5;
    late.worst = milliseconds(512);
    const auto behind = judge.Look(late);
    ASSERT_TRUE(behind);
    EXPECT_TRUE(behind->behind);
    EXPECT_EQ(behind->late_devices, 5u);
    EXPECT_EQ(behind->devices, 6u);
    EXPECT_EQ(ScheduleChangeLine(*behind, milliseconds(200)),
              "schedule: behind: 5 of 6 device(s) started more than a period late (worst 512.0 "
              "ms, period 200 ms) on 1 thread(s); more threads would help: --threads 16 "
              "(--threads auto: one per core, at least 16)");
    EXPECT_FALSE(judge.Look(late)) << "still behind: said already";
    const auto caught_up = judge.Look(on_time);
    ASSERT_TRUE(caught_up);
    EXPECT_FALSE(caught_up->behind);
    EXPECT_EQ(ScheduleChangeLine(*caught_up, milliseconds(200)),
              "schedule: on time again: no device started more than a period late (worst 0.0 "
              "ms since the last look, period 200 ms)");

    // Threads enough to keep the cores busy (one per core, at least 16): threads are not the
    // fix. Fewer are, even with a thread on every core (rounds mostly wait for replies).
    const struct {
        unsigned threads, cores;
        const char* says;
    } cases[] = {
        {16, 4, "on 16 thread(s); every one of the 4 core(s) has a thread"},
        {32, 32, "on 32 thread(s); every one of the 32 core(s) has a thread"},
        {4, 4, "on 4 thread(s); more threads would help: --threads 16 "},
        {8, 2, "on 8 thread(s); more threads would help: --threads 16 "},
        {16, 32, "on 16 thread(s); more threads would help: --threads 32 "},
    };
    for (const auto& c : cases) {
        ScheduleJudge judge_of(milliseconds(200), c.threads, c.cores);
        const auto line = ScheduleChangeLine(*judge_of.Look(late), milliseconds(200));
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
}

}  // namespace
