// devhost with many slow and silent devices beside healthy ones: the healthy ones keep their
// period as well as they do alone (judged against a control run beside it, not against the
// clock), and a stop does not wait for calls that cannot end soon.
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "local_ports.h"

using namespace devhost_test;

namespace {

constexpr int kPeriodMs = 100;
constexpr uint32_t kFirstSlow = 2001;     // every reply 450 ms late
constexpr uint32_t kFirstSilent = 3001;   // the connect times out
constexpr uint32_t kFirstHealthy = 1001;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The summary's line of one device.
std::string SummaryLineOf(const std::string& err, uint32_t id)
{
    const std::string head = "  device " + std::to_string(id) + ": ";
    const std::size_t at = err.find(head);
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

// The healthy devices' polls against their plan: each is planned one period after the last one
// began, or when that one ended if it overran.
struct PlanWaits {
    int64_t waited_us = 0;  // beyond the plan, of every poll
    int64_t window_us = 0;  // from the first poll of any device to the last of a healthy one
    std::size_t polls = 0;
    std::size_t completed = 0;
    std::size_t missed = 0;  // polls that waited a whole period or more beyond their plan
};

PlanWaits HealthyWaits(const std::vector<Json::Value>& all)
{
    constexpr int64_t kPeriodUs = kPeriodMs * 1000;
    PlanWaits w;
    const auto polls = EventsOf(all, "poll");
    if (polls.empty()) return w;
    int64_t start_us = polls.front()["begin_us"].asInt64();
    for (const Json::Value& e : polls) start_us = std::min(start_us, e["begin_us"].asInt64());
    int64_t end_us = start_us;
    for (uint32_t id = kFirstHealthy; id < kFirstHealthy + 4; ++id) {
        const auto mine = EventsOf(all, "poll", id);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            ++w.polls;
            if (mine[i]["completed"].asBool()) ++w.completed;
            end_us = std::max(end_us, mine[i]["begin_us"].asInt64());
            if (i == 0) continue;
            const int64_t plan = std::max(mine[i - 1]["begin_us"].asInt64() + kPeriodUs,
                                          mine[i - 1]["end_us"].asInt64());
            const int64_t wait = std::max<int64_t>(0, mine[i]["begin_us"].asInt64() - plan);
            w.waited_us += wait;
            if (wait >= kPeriodUs) ++w.missed;
        }
    }
    // Four devices share the window: their waits add up against four windows.
    w.window_us = 4 * (end_us - start_us);
    return w;
}

// 8 devices that answer every request 450 ms late, 8 whose connect times out, 4 healthy ones.
class DevhostIsolation : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__arm__)
        GTEST_SKIP() << "the ARM suite runs under qemu-arm, whose speed makes a 100 ms period "
                        "meaningless";
#endif
        std::vector<Json::Value> devices;
        for (uint32_t i = 0; i < 8; ++i) devices.push_back(Device(kFirstSlow + i, slow_.port()));
        for (uint32_t i = 0; i < 8; ++i)
            devices.push_back(Device(kFirstSilent + i, silent_.port()));
        for (uint32_t i = 0; i < 4; ++i)
            devices.push_back(Device(kFirstHealthy + i, healthy_.port()));
        WriteFile(dir_ / "config.json", ConfigText(devices));
    }

    std::vector<std::string> Args(const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args = {"--config",  dir_ / "config.json", "--history",
                                         dir_ / "h.db", "--events",         events_,
                                         "--period-ms", std::to_string(kPeriodMs)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Waits until every healthy device has made n polls.
    bool WaitForHealthyPolls(std::size_t n) const { return WaitForHealthyPolls(events_, n); }
    static bool WaitForHealthyPolls(const std::string& events, std::size_t n)
    {
        return WaitForEvents(events, 4 * n, [](const Json::Value& e) {
            const uint32_t id = e["device"].asUInt();
            return e["event"] == "poll" && id >= kFirstHealthy && id < kFirstHealthy + 4;
        });
    }

    TempDir dir_;
    std::string events_ = dir_ / "events.jsonl";
    FieldSim slow_{{"--delay-ms", "450", "--trace"}};
    UnansweredPort silent_;
    FieldSim healthy_;
};

// The healthy devices are judged against a control: the same 4 healthy devices alone, driven
// by a second devhost at the same time on the same machine. A busy machine (a sanitizer build,
// other tests beside it) slows both alike; what the slow and silent devices cost the healthy
// ones is what the first run has beyond the control. What is measured is the wait of each poll
// beyond its plan: one period after the last one began, or when that one ended if it overran
// (a healthy device's own round, slowed by a busy machine, is not another device's doing).
TEST_F(DevhostIsolation, HealthyDevicesKeepTheirPeriodBesideSlowAndSilentOnes)
{
    FieldSim control_sim;
    std::vector<Json::Value> alone;
    for (uint32_t i = 0; i < 4; ++i) alone.push_back(Device(kFirstHealthy + i, control_sim.port()));
    WriteFile(dir_ / "control.json", ConfigText(alone));
    const std::string control_events = dir_ / "control.jsonl";
    DevhostProcess p(Args({"--stop-grace", "0"}), dir_.path());
    DevhostProcess control({"--config", dir_ / "control.json", "--history", dir_ / "control.db",
                            "--events", control_events, "--period-ms", std::to_string(kPeriodMs),
                            "--stop-grace", "0"},
                           dir_.path());
    ASSERT_TRUE(WaitForHealthyPolls(events_, 35)) << p.Stderr();
    ASSERT_TRUE(WaitForHealthyPolls(control_events, 35)) << control.Stderr();
    p.Signal(SIGTERM);
    control.Signal(SIGTERM);
    const Outcome o = p.Wait();
    const Outcome c = control.Wait();
    ASSERT_TRUE(o.exited) << o.err;
    ASSERT_TRUE(c.exited) << c.err;

    const auto all = ReadEvents(events_);
    const PlanWaits with_others = HealthyWaits(all);
    const PlanWaits by_themselves = HealthyWaits(ReadEvents(control_events));
    ASSERT_GE(with_others.window_us, 30 * kPeriodMs * 1000);
    ASSERT_GE(by_themselves.window_us, 30 * kPeriodMs * 1000);
    EXPECT_EQ(with_others.completed, with_others.polls) << o.err;

    // Held up by the others, the healthy devices would wait most of the run (the slow ones'
    // calls last minutes, the silent ones' seconds); beside them they wait about as long as
    // alone: at most a tenth of the run more, and a whole period missed at most in a tenth
    // more of their polls.
    const double share = static_cast<double>(with_others.waited_us) /
                         static_cast<double>(with_others.window_us);
    const double control_share = static_cast<double>(by_themselves.waited_us) /
                                 static_cast<double>(by_themselves.window_us);
    EXPECT_LE(share, control_share + 0.1)
        << with_others.polls << " polls beside the others, " << by_themselves.polls
        << " alone\n" << o.err;
    const double missed = static_cast<double>(with_others.missed) /
                          static_cast<double>(with_others.polls);
    const double control_missed = static_cast<double>(by_themselves.missed) /
                                  static_cast<double>(by_themselves.polls);
    EXPECT_LE(missed, control_missed + 0.1) << o.err;

    // The silent devices were polled too, each call ending at the connect timeout.
    for (uint32_t id = kFirstSilent; id < kFirstSilent + 8; ++id) {
        SCOPED_TRACE(id);
        const auto mine = EventsOf(all, "poll", id);
        EXPECT_GE(mine.size(), 2u);
        for (const Json::Value& e : mine) EXPECT_FALSE(e["completed"].asBool());
    }
}

TEST_F(DevhostIsolation, AStopEndsWithinTheGraceAndNamesTheDevicesStillInACall)
{
    // The slow devices' calls last minutes (436 replies, each 450 ms late): a stop that waited
    // for them, or for the whole 30 s grace that a second signal cuts short, would take far
    // longer than the bounds, which leave a busy machine (a sanitizer build on 2 cores beside
    // other tests) seconds to start, stop and tear down a process.
    struct Case {
        const char* name;
        std::string grace;   // --stop-grace
        int second_after_ms; // a second SIGTERM this long after the first; -1: none
        int64_t bound_ms;    // from the first signal to the end
    };
    const std::vector<Case> cases = {
        {"the grace runs out", "1", -1, 1000 + 9000},
        {"a second signal cuts the grace short", "30", 200, 200 + 9000},
    };
    std::size_t slow_connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "h.db");
        std::filesystem::remove(events_);
        DevhostProcess p(Args({"--stop-grace", c.grace}), dir_.path());
        ASSERT_TRUE(WaitForHealthyPolls(5)) << p.Stderr();
        // Every slow device inside its first round.
        slow_connections += 8;
        for (int i = 0; i < 2000 && Count(slow_.Trace(), " accepted ") < slow_connections; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(Count(slow_.Trace(), " accepted "), slow_connections) << p.Stderr();
        const auto t0 = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        if (c.second_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.second_after_ms));
            p.Signal(SIGTERM);
        }
        const Outcome o = p.Wait();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
        ASSERT_TRUE(o.exited) << "killed by signal " << o.signal << "\n" << o.err;
        EXPECT_EQ(o.exit_code, 4) << o.err;
        EXPECT_LE(took, c.bound_ms) << o.err;
        EXPECT_NE(o.err.find("summary:"), std::string::npos) << o.err;
        // Every device answering 450 ms late is inside its round, which lasts minutes.
        // (Once the grace is past 3 periods, its summary also says it is stale.)
        for (uint32_t id = kFirstSlow; id < kFirstSlow + 8; ++id) {
            const std::string line = SummaryLineOf(o.err, id);
            EXPECT_EQ(line.rfind("  device " + std::to_string(id) +
                                     ": 0 calls, 0 rounds completed, last stamp none (",
                                 0),
                      0u)
                << o.err;
            EXPECT_NE(line.find("still inside a call at the end of the stop grace, left "
                                "running)"),
                      std::string::npos)
                << o.err;
        }
        // A healthy round under way returns within the grace of a second. (A second signal
        // 200 ms after the first may still find one inside, on a busy machine: that one is
        // rightly left running.)
        for (uint32_t id = kFirstHealthy; id < kFirstHealthy + 4; ++id) {
            const std::string line = SummaryLineOf(o.err, id);
            EXPECT_NE(line.find(" rounds completed"), std::string::npos) << o.err;
            if (c.second_after_ms < 0) {
                EXPECT_EQ(line.find("left running"), std::string::npos) << line;
            }
        }
        EXPECT_NE(o.err.find("stop forced: device(s) "), std::string::npos) << o.err;

        // Every record reported as stored is in the history.
        const auto all = ReadEvents(dir_ / "events.jsonl");
        std::size_t stored = 0;
        for (const Json::Value& h : EventsOf(all, "history"))
            if (h["stored"].asBool()) ++stored;
        EXPECT_GE(stored, 20u);
        EXPECT_EQ(Count("\n" + HistoryDump(dir_ / "h.db", dir_.path()), "\nrecord "), stored);
    }
}

}  // namespace
