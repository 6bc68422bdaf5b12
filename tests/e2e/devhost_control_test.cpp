// devhost's --command and --query against fieldsim: what the driver answers, in the order
// given, and what command 320 does to the polls after it.
#include <gtest/gtest.h>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

constexpr uint32_t kId = 1001;

class DevhostControl : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string events = dir / "events.jsonl";

    int runs = 0;

    // Each run with a history of its own: nothing is restored from an earlier one.
    // exit_code: 3 when the device cannot complete a round.
    std::vector<Json::Value> Run(int port, const std::vector<std::string>& extra,
                                 int exit_code = 0)
    {
        WriteFile(config, ConfigText({Device(kId, port)}));
        const std::string history = dir / ("history" + std::to_string(++runs) + ".db");
        std::vector<std::string> args = {"--config", config, "--history",   history,
                                         "--events", events, "--period-ms", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome o = RunDevhost(args, dir.path());
        EXPECT_EQ(o.exit_code, exit_code) << o.err;
        return ReadEvents(events);
    }
};

struct CommandCase {
    const char* given;  // as on the command line
    int code;
    int result;
    int out_bytes;
    const char* out_hex;
};

TEST_F(DevhostControl, CommandsAreSentAfterTheFirstPollInTheOrderGiven)
{
    // 310 and 320 take a JSON payload and pass it on to the host (result 0), or answer -1 when
    // it is not JSON; any other command gets the 4-byte answer -1 before the host sees it.
    const std::vector<CommandCase> cases = {
        {"310:{\"signal_id\":\"A1\"}", 310, 0, 0, ""},
        {"310:abc", 310, -1, 0, ""},
        {"310", 310, -1, 0, ""},
        {"5", 5, 0, 4, "ffffffff"},
        {"7:ignored", 7, 0, 4, "ffffffff"},
        {"320:{\"signal_id\":\"A1\"}", 320, 0, 0, ""},
    };
    FieldSim sim;
    std::vector<std::string> args = {"--rounds", "2"};
    for (const CommandCase& c : cases) {
        args.push_back("--command");
        args.push_back(c.given);
    }
    const auto all = Run(sim.port(), args);

    const auto commands = EventsOf(all, "command", kId);
    ASSERT_EQ(commands.size(), cases.size()) << "commands are sent once, after the first poll";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].given);
        EXPECT_EQ(commands[i]["code"].asInt(), cases[i].code);
        EXPECT_EQ(commands[i]["result"].asInt(), cases[i].result);
        EXPECT_EQ(commands[i]["out_bytes"].asInt(), cases[i].out_bytes);
        EXPECT_EQ(commands[i]["out_hex"].asString(), cases[i].out_hex);
    }

    // Every command came after the first poll and before the second.
    std::vector<std::string> order;
    for (const Json::Value& e : all)
        if (e["event"] == "poll" || e["event"] == "command") order.push_back(e["event"].asString());
    ASSERT_EQ(order.size(), cases.size() + 2);
    EXPECT_EQ(order.front(), "poll");
    EXPECT_EQ(order.back(), "poll");
}

TEST_F(DevhostControl, Command320HoldsThePollsOff)
{
    FieldSim sim;
    const auto all = Run(sim.port(), {"--rounds", "3", "--command", "320:{\"signal_id\":\"A1\"}"});
    const auto polls = EventsOf(all, "poll", kId);
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_TRUE(polls[0]["completed"].asBool());
    // Marked busy, and the last round is far less than 61 seconds old.
    EXPECT_FALSE(polls[1]["completed"].asBool());
    EXPECT_FALSE(polls[2]["completed"].asBool());
    EXPECT_EQ(EventsOf(all, "record", kId).size(), 1u);
}

TEST_F(DevhostControl, QueriesAfterEveryPollGiveTheExceptionText)
{
    struct Case {
        const char* name;
        bool reachable;
        const char* answer;
    };
    for (const Case c : {Case{"after a completed round", true, "不支持变量"},
                         Case{"before any round", false, "数据未就绪"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FieldSim> sim;
        if (c.reachable) sim = std::make_unique<FieldSim>();
        const auto all = Run(c.reachable ? sim->port() : ClosedPort(),
                             {"--rounds", "2", "--query", "voltage_a", "--query", "current_a"},
                             c.reachable ? 0 : 3);
        const auto queries = EventsOf(all, "query", kId);
        ASSERT_EQ(queries.size(), 4u);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            EXPECT_EQ(queries[i]["name"].asString(), i % 2 == 0 ? "voltage_a" : "current_a");
            EXPECT_EQ(queries[i]["error"].asString(), c.answer);
            EXPECT_FALSE(queries[i].isMember("value"));
        }
    }
}

}  // namespace
