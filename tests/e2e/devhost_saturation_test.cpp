// A schedule that cannot be held on the threads given says so: a line on standard error, a
// "schedule" event, the lateness histogram in /metrics and the state in /status.json. Six
// devices whose every call takes half their period share one thread: each waits for the five
// others, whatever the machine's speed (a busy machine only makes it later), so the test
// waits for the states to show and asserts no time.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_HTTP

#include "http_client.h"
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "devhost_harness.h"

using namespace devhost_test;

namespace {

std::string SteadyConfig(std::size_t devices, unsigned call_ms)
{
    Json::Value config;
    config["plugins"].append(MIRELO_TIMED_PLUGIN_PATH);
    for (std::size_t i = 0; i < devices; ++i) {
        Json::Value d;
        d["type"] = "steady_device";
        d["data_id"] = static_cast<Json::UInt>(1001 + i);
        d["ip"] = "127.0.0.1";
        d["port"] = 502;
        d["call_ms"] = call_ms;
        config["devices"].append(d);
    }
    return Json::writeString(Json::StreamWriterBuilder(), config);
}

// The count of a histogram bucket line, or -1 when there is none.
double Sample(const std::string& metrics, const std::string& name)
{
    const std::string head = "\n" + name + " ";
    const std::size_t at = metrics.find(head);
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(at + head.size()));
}

TEST(DevhostSaturation, AScheduleThatCannotBeHeldSaysSo)
{
    TempDir dir;
    WriteFile(dir / "config.json", SteadyConfig(6, 100));
    const std::string events = dir / "events.jsonl";
    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--events",
                      events, "--period-ms", "200", "--threads", "1", "--http", "127.0.0.1:0"},
                     dir.path());
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();

    const std::regex behind(
        R"(devhost: schedule: behind: \d+ of 6 device\(s\) started more than a period late )"
        R"(\(worst \d+\.\d ms, period 200 ms\) on 1 thread\(s\); )"
        R"(more threads would help: --threads \d+ \(--threads auto: one per core, at least 16\))");
    ASSERT_TRUE(Eventually([&] { return std::regex_search(p.Stderr(), behind); })) << p.Stderr();
    ASSERT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "schedule" && e["schedule"] == "behind";
    })) << p.Stderr();
    std::string status;
    EXPECT_TRUE(Eventually([&] {
        status = http_test::BodyOf(port, "/status.json");
        return status.find("\"schedule\":\"behind\"") != std::string::npos;
    })) << status;
    std::string metrics;
    EXPECT_TRUE(Eventually([&] {
        metrics = http_test::BodyOf(port, "/metrics");
        return Sample(metrics, "devhost_schedule_behind") == 1;
    })) << metrics;
    EXPECT_NE(metrics.find("# TYPE devhost_schedule_lateness_seconds histogram\n"),
              std::string::npos)
        << metrics;
    // Calls started later than a period after their due time: the +Inf bucket holds more
    // than the one at the period.
    const double all = Sample(metrics, "devhost_schedule_lateness_seconds_bucket{le=\"+Inf\"}");
    const double within_period =
        Sample(metrics, "devhost_schedule_lateness_seconds_bucket{le=\"0.16\"}");
    EXPECT_GT(all, 0) << metrics;
    EXPECT_GE(within_period, 0) << metrics;
    EXPECT_LT(within_period, all) << metrics;
    EXPECT_EQ(Sample(metrics, "devhost_schedule_lateness_seconds_count"), all) << metrics;

    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const auto changes = EventsOf(ReadEvents(events), "schedule");
    ASSERT_GE(changes.size(), 1u);
    EXPECT_EQ(changes[0]["schedule"].asString(), "behind");
    EXPECT_TRUE(changes[0]["device"].isNull()) << "of the host, not of a device";
    EXPECT_EQ(changes[0]["threads"].asUInt(), 1u);
    EXPECT_GE(changes[0]["late_devices"].asUInt(), 1u);
    EXPECT_EQ(changes[0]["devices"].asUInt(), 6u);
}

// One per core devhost may run on (its affinity, inherited from this process, not every core
// online, which a pinned devhost could not use), and never fewer than 16. Judged with this
// process's own mask and with a single core of it; on a machine with more than 16 cores online a
// count of the online ones shows.
TEST(DevhostSaturation, ThreadsAutoIsOneThreadPerCoreItMayRunOn)
{
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    ASSERT_GT(CPU_COUNT(&all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);

    const struct {
        const cpu_set_t* mask;
        long threads;
    } cases[] = {{&all, std::min<long>(std::max(CPU_COUNT(&all), 16), 256)}, {&one, 16}};
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir / "config.json", SteadyConfig(1, 0));
        // devhost inherits the mask at its fork; this process gets its own back at once.
        ASSERT_EQ(sched_setaffinity(0, sizeof *c.mask, c.mask), 0);
        DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--rounds",
                          "1", "--threads", "auto"},
                         dir.path());
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        const Outcome o = p.Wait();
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_NE(o.err.find("every 1000 ms on " + std::to_string(c.threads) + " thread(s)"),
                  std::string::npos)
            << o.err;
    }
}

}  // namespace

#endif  // DEVHOST_WITH_HTTP
