// The control desk: a bounded queue per device, answers for devices that are not driven or a desk
// that closed, and the errand thread that runs a device's requests only when the device lets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drive/control_desk.h"
#include "text/driver_text.h"

namespace {

// What the done callbacks saw, waited for with a bound.
class Answers {
public:
    std::function<void(const DeskAnswer&)> Callback()
    {
        return [this](const DeskAnswer& a) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(a);
            changed_.notify_all();
        };
    }
    std::vector<DeskAnswer> WaitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
        return seen_;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeskAnswer> seen_;
};

DeskRequest Command(int32_t code, Answers& answers)
{
    DeskRequest r;
    r.kind = DeskRequest::Kind::Command;
    r.code = code;
    r.source = "http";
    r.done = answers.Callback();
    return r;
}

TEST(DevhostControlDesk, EachDeviceHoldsSixteenAndRefusesTheRestAtOnce)
{
    Answers answers;  // outlives the desk, whose close answers what waits
    ControlDesk desk({1, 2});
    for (std::size_t i = 0; i < ControlDesk::kQueueLimit; ++i)
        EXPECT_EQ(desk.Submit(1, Command(310, answers)), ControlDesk::Accepted::Queued);
    EXPECT_EQ(desk.Submit(1, Command(310, answers)), ControlDesk::Accepted::Busy);
    EXPECT_EQ(desk.refused_busy(), 1u);
    // Another device's queue is its own.
    EXPECT_EQ(desk.Submit(2, Command(310, answers)), ControlDesk::Accepted::Queued);
    EXPECT_EQ(desk.Submit(3, Command(310, answers)), ControlDesk::Accepted::UnknownDevice);
    EXPECT_FALSE(desk.Knows(3));
    EXPECT_EQ(answers.count(), 0u) << "a refused request is answered by the caller, not done";
    // What the device takes makes room again.
    EXPECT_EQ(desk.Take(1).size(), ControlDesk::kQueueLimit);
    EXPECT_EQ(desk.Submit(1, Command(310, answers)), ControlDesk::Accepted::Queued);
}

TEST(DevhostControlDesk, ADeviceThatIsNotDrivenAndAClosedDeskAnswerWhatWaits)
{
    Answers answers;  // outlives the desk, whose close answers what waits
    ControlDesk desk({1, 2});
    ASSERT_EQ(desk.Submit(1, Command(310, answers)), ControlDesk::Accepted::Queued);
    desk.NotDriven(1, "device 1 is not driven: InitSetting failed");
    auto seen = answers.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outcome, DeskAnswer::Outcome::NotDriven);
    EXPECT_EQ(seen[0].error, "device 1 is not driven: InitSetting failed");
    // Later ones are answered so at once.
    ASSERT_EQ(desk.Submit(1, Command(310, answers)), ControlDesk::Accepted::Queued);
    EXPECT_EQ(answers.WaitFor(2).size(), 2u);

    ASSERT_EQ(desk.Submit(2, Command(310, answers)), ControlDesk::Accepted::Queued);
    desk.Close();
    seen = answers.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].error, "devhost is stopping");
    EXPECT_EQ(desk.Submit(2, Command(310, answers)), ControlDesk::Accepted::Stopped);
}

// A stand-in for a device: its call lock, and its requests run under it as DrivenDevice does.
struct FakeDevice {
    FakeDevice(ControlDesk& d, uint32_t i) : desk(d), id(i) {}
    ControlDesk& desk;
    uint32_t id;
    std::mutex call;
    std::atomic<int> in_call{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};

    void Run(std::vector<DeskRequest>& requests)
    {
        if (in_call.fetch_add(1) != 0) ++overlaps;
        for (DeskRequest& r : requests) {
            ++ran;
            DeskAnswer a;
            a.result = r.code;
            r.done(a);
        }
        in_call.fetch_sub(1);
    }
    bool Errand()
    {
        std::unique_lock<std::mutex> lock(call, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        auto waiting = desk.Take(id);
        Run(waiting);
        return true;
    }
};

TEST(DevhostControlDesk, AnIdleDeviceRunsAtOnceAndABusyOneAtTheEndOfItsCall)
{
    Answers answers;
    ControlDesk desk({7});
    FakeDevice device(desk, 7);
    desk.Drive(7, [&device] { return device.Errand(); });

    // Idle: the errand thread runs it.
    ASSERT_EQ(desk.Submit(7, Command(310, answers)), ControlDesk::Accepted::Queued);
    auto seen = answers.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].result, 310);

    // Inside a call: nothing runs until the call takes them, the errand thread leaves them.
    {
        std::lock_guard<std::mutex> call(device.call);
        for (int code : {1, 2, 3})
            ASSERT_EQ(desk.Submit(7, Command(code, answers)), ControlDesk::Accepted::Queued);
        auto waiting = desk.Take(7);  // the end of the call takes what waits
        EXPECT_EQ(waiting.size(), 3u);
        device.Run(waiting);
        // One more after the call's own take: the poke after the call runs it.
        ASSERT_EQ(desk.Submit(7, Command(4, answers)), ControlDesk::Accepted::Queued);
    }
    desk.Poke(7);
    seen = answers.WaitFor(5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].result, 4);
    EXPECT_EQ(device.overlaps.load(), 0);
    desk.Close();
}

TEST(DevhostControlDesk, TheDriversThreeTextsHaveTheirMeaning)
{
    const struct {
        const char* text;
        const char* meaning;
    } cases[] = {
        {"数据未就绪", "data not ready"},
        {"不支持变量", "variable not supported"},
        {"数据已超时", "data timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(DriverTextMeaning(c.text).value_or(""), c.meaning);
    for (const char* other : {"", "数据", "不支持变量 ", "data not ready"})
        EXPECT_FALSE(DriverTextMeaning(other)) << other;
}

}  // namespace
