// devhost with a device whose plug-in raises from its poll, its commands and its queries: every
// exception is caught and reported as it happens, the device goes on being polled, and a
// healthy device beside it is not disturbed.
#include <gtest/gtest.h>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

TEST(DevhostRaising, ExceptionsFromPollsCommandsAndQueriesAreReportedAndDrivingGoesOn)
{
    constexpr uint32_t kHealthy = 1001;
    constexpr uint32_t kRaising = 2001;
    constexpr int kRounds = 4;
    TempDir dir;
    FieldSim sim;

    Json::Value raising = Device(kRaising, ClosedPort());
    raising["type"] = "raising_device";
    Json::Value config;
    Json::Reader().parse(ConfigText({Device(kHealthy, sim.port()), raising}), config);
    config["plugins"].append(MIRELO_RAISING_PLUGIN_PATH);
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));

    const Outcome o = RunDevhost({"--config", dir / "config.json", "--history", dir / "h.db",
                                  "--events", dir / "events.jsonl", "--rounds",
                                  std::to_string(kRounds), "--period-ms", "20", "--command", "7",
                                  "--query", "temp"},
                                 dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << "both devices were driven to the end\n" << o.err;
    const auto all = ReadEvents(dir / "events.jsonl");

    // The poll: every second call raises; each is reported, and the next call still comes.
    const auto polls = EventsOf(all, "poll", kRaising);
    ASSERT_EQ(polls.size(), static_cast<std::size_t>(kRounds));
    const auto errors = EventsOf(all, "error", kRaising);
    std::vector<std::string> poll_errors;
    std::vector<std::string> command_errors;
    for (const Json::Value& e : errors) {
        if (e["during"].asString() == "RefreshStatus") poll_errors.push_back(e["message"].asString());
        if (e["during"].asString() == "DeviceIoControl")
            command_errors.push_back(e["message"].asString());
    }
    EXPECT_EQ(poll_errors,
              (std::vector<std::string>{"poll failed on call 2", "poll failed on call 4"}));
    for (std::size_t i = 0; i < polls.size(); ++i)
        EXPECT_EQ(polls[i]["completed"].asBool(), i % 2 == 0) << "call " << i + 1;

    // The command raised once (after the first poll) and produced no "command" event.
    ASSERT_EQ(command_errors.size(), 1u);
    EXPECT_NE(command_errors[0].find("command 7 refused"), std::string::npos) << command_errors[0];
    EXPECT_TRUE(EventsOf(all, "command", kRaising).empty());

    // A query answered with something that is not a std::exception still gets a text.
    const auto queries = EventsOf(all, "query", kRaising);
    ASSERT_EQ(queries.size(), static_cast<std::size_t>(kRounds));
    for (const Json::Value& q : queries)
        EXPECT_EQ(q["error"].asString(), "an exception that is not a std::exception");

    // The healthy device beside it: every round complete, its command answered.
    EXPECT_EQ(EventsOf(all, "record", kHealthy).size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(EventsOf(all, "command", kHealthy).size(), 1u);
    EXPECT_TRUE(EventsOf(all, "error", kHealthy).empty());
}
