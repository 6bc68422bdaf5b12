// devhost with devices that fail: failing polls are reported as polls that did not complete,
// a failing or slow device never holds up a healthy one, a device whose settings step raises
// is reported and left alone, calls of one device never overlap, and a long run does not grow.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

constexpr uint32_t kHealthy = 1001;
constexpr uint32_t kFailing = 1002;

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DevhostFailures : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string events = dir / "events.jsonl";

    std::vector<std::string> Args(const std::vector<Json::Value>& devices,
                                  const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText(devices));
        std::vector<std::string> args = {"--config",         config,     "--history",
                                         dir / "history.db", "--events", events};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(DevhostFailures, AFailingDeviceGivesPollsThatDidNotComplete)
{
    struct Case {
        const char* name;
        std::vector<std::string> fieldsim;  // empty: no simulator, a port nobody listens on
    };
    const std::vector<Case> cases = {
        {"unreachable", {}},
        {"connection reset when accepted", {"--refuse"}},
        {"closed mid-round", {"--close-after", "100"}},
        {"exception reply mid-round", {"--exception-at", "300"}},
    };
    FieldSim healthy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FieldSim> failing;
        if (!c.fieldsim.empty()) failing = std::make_unique<FieldSim>(c.fieldsim);
        std::filesystem::remove(dir / "history.db");
        const Outcome o =
            RunDevhost(Args({Device(kHealthy, healthy.port()),
                             Device(kFailing, failing ? failing->port() : ClosedPort())},
                            {"--rounds", "4", "--threads", "2", "--period-ms", "20"}),
                       dir.path());
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.exit_code, 3) << "a device completed no round\n" << o.err;

        const auto all = ReadEvents(events);
        const auto bad = EventsOf(all, "poll", kFailing);
        ASSERT_EQ(bad.size(), 4u);
        for (const Json::Value& p : bad) EXPECT_FALSE(p["completed"].asBool());
        EXPECT_TRUE(EventsOf(all, "record", kFailing).empty());
        EXPECT_TRUE(EventsOf(all, "history", kFailing).empty());
        // A failed link is no plug-in error: nothing raised.
        EXPECT_TRUE(EventsOf(all, "error").empty());

        const auto good = EventsOf(all, "poll", kHealthy);
        ASSERT_EQ(good.size(), 4u);
        for (const Json::Value& p : good) EXPECT_TRUE(p["completed"].asBool());
        EXPECT_EQ(EventsOf(all, "record", kHealthy).size(), 4u);

        EXPECT_NE(o.err.find("device 1002: failing: "), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("device 1002: 4 calls, 0 rounds completed, last stamp none"),
                  std::string::npos)
            << o.err;
    }
}

TEST_F(DevhostFailures, AHealthyDeviceKeepsItsPeriodBesideASlowOne)
{
    // The slow device's first read of every round is never answered: each of its calls lasts
    // the client's whole response timeout.
    FieldSim healthy;
    FieldSim slow({"--silent-at", "1"});
    constexpr std::size_t kSlowCalls = 6;
    DevhostProcess p(Args({Device(kHealthy, healthy.port()), Device(kFailing, slow.port())},
                          {"--threads", "2", "--period-ms", "50"}),
                     dir.path());
    ASSERT_TRUE(WaitForEvents(events, kSlowCalls, [](const Json::Value& e) {
        return e["event"] == "poll" && e["device"].asUInt() == kFailing;
    })) << p.Stderr();
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    EXPECT_EQ(o.exit_code, 0) << o.err;

    const auto all = ReadEvents(events);
    const auto slow_polls = EventsOf(all, "poll", kFailing);
    ASSERT_GE(slow_polls.size(), kSlowCalls);
    const int64_t window_end = slow_polls[kSlowCalls - 1]["end_us"].asInt64();
    // Judged against the healthy device's own rounds, not the clock: each of its polls is
    // planned one period after the last one began, or when that one ended if it overran (its
    // own round, slowed by a busy machine, is no other device's doing). Held up by the slow
    // device, it would wait most of the window, a slow call's length before each poll; on
    // its own schedule it waits for nothing but a thread.
    constexpr int64_t kPeriodUs = 50 * 1000;
    const auto healthy_polls = EventsOf(all, "poll", kHealthy);
    ASSERT_GE(healthy_polls.size(), 2u);
    const int64_t window_start = healthy_polls.front()["begin_us"].asInt64();
    int64_t waited_us = 0;
    std::size_t rounds = healthy_polls.front()["completed"].asBool() ? 1 : 0;
    for (std::size_t i = 1; i < healthy_polls.size(); ++i) {
        const Json::Value& e = healthy_polls[i];
        if (e["begin_us"].asInt64() > window_end) break;
        if (e["completed"].asBool()) ++rounds;
        const int64_t plan = std::max(healthy_polls[i - 1]["begin_us"].asInt64() + kPeriodUs,
                                      healthy_polls[i - 1]["end_us"].asInt64());
        waited_us += std::max<int64_t>(0, e["begin_us"].asInt64() - plan);
    }
    ASSERT_GT(window_end, window_start);
    EXPECT_LE(waited_us, (window_end - window_start) / 2)
        << rounds << " healthy rounds while the slow device made " << kSlowCalls << " calls\n"
        << o.err;
}

TEST_F(DevhostFailures, AnInitSettingErrorIsReportedAndTheOtherDevicesAreDriven)
{
    struct Case {
        const char* name;
        const char* ini;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"definition file without AI", "[ALARM]\nalarm_a=010601001,Door open\n",
         "No such node (AI)"},
        {"key line without '='", "[AI]\nsignal_a\n", "'=' character not found in line"},
        {"section opened twice", "[AI]\na=010101001,A\n[AI]\nb=010102001,B\n",
         "duplicate section name"},
    };
    FieldSim healthy;
    FieldSim other;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        std::filesystem::create_directory(work / "ini");
        WriteFile(work / "ini/1002.ini", c.ini);
        std::filesystem::remove(dir / "history.db");
        const Outcome o = RunDevhost(
            Args({Device(kHealthy, healthy.port(), "0"), Device(kFailing, other.port(), "1")},
                 {"--rounds", "2", "--period-ms", "20", "--workdir", work.path()}),
            dir.path());
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.exit_code, 2) << "a device was not driven\n" << o.err;

        const auto all = ReadEvents(events);
        const auto errors = EventsOf(all, "error", kFailing);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["during"].asString(), "InitSetting");
        EXPECT_NE(errors[0]["message"].asString().find(c.message), std::string::npos)
            << errors[0]["message"].asString();
        EXPECT_TRUE(EventsOf(all, "poll", kFailing).empty());
        EXPECT_EQ(EventsOf(all, "record", kHealthy).size(), 2u);
        EXPECT_NE(o.err.find("device 1002: 0 calls, 0 rounds completed, last stamp none (not "
                             "driven: InitSetting failed)"),
                  std::string::npos)
            << o.err;
    }
}

TEST_F(DevhostFailures, ASettingTheHostRefusesIsReportedAndTheDeviceIsStillDriven)
{
    // The host's own settings step refuses a "use_controller_db" that is not a bool; the
    // driver's settings are in place all the same.
    FieldSim sim;
    Json::Value device = Device(kHealthy, sim.port());
    device["use_controller_db"] = "yes";
    const Outcome o = RunDevhost(Args({device}, {"--rounds", "2", "--period-ms", "20"}), dir.path());
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const auto all = ReadEvents(events);
    const auto errors = EventsOf(all, "error", kHealthy);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["during"].asString(), "InitSetting");
    EXPECT_EQ(errors[0]["message"].asString(), "\"use_controller_db\" must be true or false");
    const auto setting = EventsOf(all, "init_setting", kHealthy);
    ASSERT_EQ(setting.size(), 1u);
    EXPECT_EQ(setting[0]["result"].asInt(), 0);
    EXPECT_EQ(EventsOf(all, "record", kHealthy).size(), 2u);
}

TEST_F(DevhostFailures, ARecordThatCannotBeStoredIsReportedAsNotStored)
{
    FieldSim sim;
    const std::string history = dir / "history.db";
    DevhostProcess p(Args({Device(kHealthy, sim.port())}, {"--period-ms", "20"}), dir.path());
    const auto saved = [](bool stored) {
        return [stored](const Json::Value& e) {
            return e["event"] == "history" && e["stored"].asBool() == stored;
        };
    };
    ASSERT_TRUE(WaitForEvents(events, 2, saved(true))) << p.Stderr();
    // The history loses its table under the running devhost.
    const std::string drop = "sqlite3 -cmd '.timeout 5000' '" + history + "' 'DROP TABLE history'";
    ASSERT_EQ(std::system(drop.c_str()), 0);
    ASSERT_TRUE(WaitForEvents(events, 2, saved(false))) << p.Stderr();
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    EXPECT_EQ(o.exit_code, 0) << o.err;

    const auto all = ReadEvents(events);
    std::size_t failures = 0;
    for (const Json::Value& e : EventsOf(all, "error", kHealthy)) {
        EXPECT_EQ(e["during"].asString(), "SaveDeviceHistory");
        EXPECT_NE(e["message"].asString().find("no such table"), std::string::npos)
            << e["message"].asString();
        ++failures;
    }
    std::size_t not_stored = 0;
    for (const Json::Value& e : EventsOf(all, "history", kHealthy))
        if (!e["stored"].asBool()) ++not_stored;
    EXPECT_EQ(failures, not_stored);
    // The device goes on being polled, and the summary counts what was lost.
    EXPECT_NE(o.err.find(std::to_string(not_stored) +
                         " record(s) could not be stored in the history"),
              std::string::npos)
        << o.err;
}

TEST_F(DevhostFailures, CallsOfOneDeviceNeverOverlap)
{
    // Rounds far longer than the period, and more threads than devices: a scheduler that let
    // a due device start again while it runs would show it here.
    FieldSim slow_a({"--delay-ms", "1"});
    FieldSim slow_b({"--delay-ms", "1"});
    const Outcome o =
        RunDevhost(Args({Device(kHealthy, slow_a.port()), Device(kFailing, slow_b.port())},
                        {"--rounds", "3", "--threads", "4", "--period-ms", "5"}),
                   dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto all = ReadEvents(events);
    for (const uint32_t id : {kHealthy, kFailing}) {
        SCOPED_TRACE(id);
        const auto polls = EventsOf(all, "poll", id);
        ASSERT_EQ(polls.size(), 3u);
        for (std::size_t i = 0; i < polls.size(); ++i) {
            EXPECT_EQ(polls[i]["call"].asUInt64(), i + 1);
            EXPECT_LE(polls[i]["begin_us"].asInt64(), polls[i]["end_us"].asInt64());
            if (i > 0) {
                EXPECT_LE(polls[i - 1]["end_us"].asInt64(), polls[i]["begin_us"].asInt64());
            }
        }
    }
}

struct Footprint {
    std::size_t fds = 0;
    long rss_kib = 0;
};

Footprint FootprintOf(pid_t pid)
{
    Footprint f;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
        (void)e;
        ++f.fds;
    }
    std::istringstream status(ReadFile(proc + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stol(line.substr(6));
    return f;
}

bool WaitForPolls(const std::string& events, std::size_t n)
{
    for (int i = 0; i < 12000; ++i) {
        if (Count(ReadFile(events), "\"event\":\"poll\"") >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(DevhostFailures, ManyRoundsGrowNeitherFileDescriptorsNorMemory)
{
    FieldSim sim;
    DevhostProcess p(Args({Device(kHealthy, sim.port())}, {"--period-ms", "0"}), dir.path());
    ASSERT_TRUE(WaitForPolls(events, 50)) << p.Stderr();
    const Footprint early = FootprintOf(p.pid());
    ASSERT_TRUE(WaitForPolls(events, 450)) << p.Stderr();
    const Footprint late = FootprintOf(p.pid());
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    EXPECT_EQ(o.exit_code, 0) << o.err;

    // A round holds one socket while it runs; a sample may fall inside one.
    EXPECT_LE(late.fds, early.fds + 1) << "early " << early.fds << ", late " << late.fds;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed memory: its leak check at exit stands for this.
#elif defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator keeps a cache per thread: memory a poll thread allocates and
    // the event log's writer frees fills the writer's cache for a while (about 2 MB over the
    // first thousand rounds, flat after), which says nothing of devhost's own.
#elif defined(MIRELO_EMULATED)
    // Under the emulator the resident size is the emulator's, whose cache of translated code
    // grows as the run reaches new paths; the native build checks devhost's own.
#else
    // 400 rounds: a record's worth (1319 bytes) kept per round would add over 500 KiB.
    EXPECT_LT(late.rss_kib - early.rss_kib, 256)
        << "early " << early.rss_kib << " KiB, late " << late.rss_kib << " KiB";
#endif
}

}  // namespace
