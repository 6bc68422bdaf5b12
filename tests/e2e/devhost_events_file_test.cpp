// The events file over a service's life: SIGHUP reopens it, as logrotate needs after it moved
// the file away (devhost says so on standard error and never dies of the signal), and
// --events-append keeps the lines of the runs before a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

bool WaitForStderr(const DevhostProcess& p, const std::string& text, int timeout_ms = 60000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool IsPoll(const Json::Value& e)
{
    return e["event"] == "poll";
}

// The poll calls of one device, in the order the lines were written.
std::vector<uint64_t> Calls(const std::vector<Json::Value>& events, uint32_t device)
{
    std::vector<uint64_t> calls;
    for (const Json::Value& e : EventsOf(events, "poll", device))
        calls.push_back(e["call"].asUInt64());
    return calls;
}

TEST(DevhostEventsFile, SighupReopensTheEventsFileAndNothingIsLost)
{
    struct Case {
        const char* name;
        bool rotate;  // move the file away before the signal, as logrotate does
    };
    FieldSim sim;
    for (const Case c : {Case{"rotated", true}, Case{"not rotated", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string events = dir / "events.jsonl";
        const std::string rotated = dir / "events.jsonl.1";
        WriteFile(dir / "config.json",
                  ConfigText({Device(1001, sim.port()), Device(1002, sim.port())}));
        DevhostProcess p({"--config", dir / "config.json", "--history", dir / "history.db",
                          "--events", events, "--period-ms", "20"},
                         dir.path());
        ASSERT_TRUE(WaitForEvents(events, 4, IsPoll)) << p.Stderr();
        if (c.rotate) {
            ASSERT_EQ(std::rename(events.c_str(), rotated.c_str()), 0);
        }

        p.Signal(SIGHUP);
        ASSERT_TRUE(WaitForStderr(p, "devhost: SIGHUP: events file reopened: " + events))
            << p.Stderr();
        // Lines after the reopen, at the path: in a new file when it was moved away.
        const std::size_t before = c.rotate ? 0 : ReadEvents(events).size();
        ASSERT_TRUE(WaitForEvents(events, before + 4, IsPoll)) << p.Stderr();
        p.Signal(SIGTERM);
        const Outcome o = p.Wait();
        ASSERT_TRUE(o.exited) << "killed by signal " << o.signal;
        EXPECT_EQ(o.exit_code, 0) << o.err;

        // Every line whole in its file; together the files hold every call of every device
        // once, in order, as many as the summary counts.
        std::vector<Json::Value> all;
        for (const std::string& file : c.rotate ? std::vector<std::string>{rotated, events}
                                                : std::vector<std::string>{events}) {
            const std::string text = ReadFile(file);
            ASSERT_FALSE(text.empty()) << file;
            EXPECT_EQ(text.back(), '\n') << file;
            const std::vector<Json::Value> lines = ReadEvents(file);
            all.insert(all.end(), lines.begin(), lines.end());
        }
        for (const uint32_t id : {1001u, 1002u}) {
            const std::vector<uint64_t> calls = Calls(all, id);
            ASSERT_FALSE(calls.empty());
            for (std::size_t i = 0; i < calls.size(); ++i)
                EXPECT_EQ(calls[i], i + 1) << "device " << id;
            EXPECT_NE(o.err.find("device " + std::to_string(id) + ": " +
                                 std::to_string(calls.size()) + " calls"),
                      std::string::npos)
                << o.err;
        }
    }
}

TEST(DevhostEventsFile, SighupWithoutAnEventsFileIsReportedAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        std::vector<std::string> events_args;
        const char* said;
    };
    FieldSim sim;
    const Case cases[] = {
        {"no events", {}, "devhost: SIGHUP: no events file to reopen"},
        {"standard output", {"--events", "-"},
         "devhost: SIGHUP: events go to standard output, nothing to reopen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
        std::vector<std::string> args = {"--config", dir / "config.json", "--history",
                                         dir / "history.db", "--period-ms", "20"};
        args.insert(args.end(), c.events_args.begin(), c.events_args.end());
        DevhostProcess p(args, dir.path());
        ASSERT_TRUE(WaitForStderr(p, "devhost: driving 1 device(s)")) << p.Stderr();
        p.Signal(SIGHUP);
        ASSERT_TRUE(WaitForStderr(p, c.said)) << p.Stderr();
        p.Signal(SIGTERM);
        const Outcome o = p.Wait();
        ASSERT_TRUE(o.exited) << "killed by signal " << o.signal;
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_NE(o.err.find("summary:"), std::string::npos) << o.err;
    }
}

TEST(DevhostEventsFile, AppendKeepsTheLinesOfTheRunBefore)
{
    struct Case {
        const char* name;
        bool append;
        std::vector<uint64_t> calls;  // device 1001's poll calls in the file after two runs
    };
    FieldSim sim;
    const Case cases[] = {
        {"--events-append", true, {1, 2, 1, 2}},
        {"without", false, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string events = dir / "events.jsonl";
        WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
        std::vector<std::string> args = {"--config", dir / "config.json", "--history",
                                         dir / "history.db", "--events", events, "--rounds", "2",
                                         "--period-ms", "0"};
        if (c.append) args.push_back("--events-append");
        for (int run = 0; run < 2; ++run) {
            const Outcome o = RunDevhost(args, dir.path());
            ASSERT_TRUE(o.exited && o.exit_code == 0) << o.err;
        }
        EXPECT_EQ(Calls(ReadEvents(events), 1001), c.calls);
    }
}

}  // namespace
