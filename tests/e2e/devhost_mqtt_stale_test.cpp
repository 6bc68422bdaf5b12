// A device whose poll call is held says so on its retained MQTT status: "stale" once its poll
// has not started for its stale limit, "ok" after the call returns with a round, and "offline"
// when devhost stops. The call is held by the test (a fixture plug-in waits while a
// file exists); the test waits for messages, bounded, and asserts no time.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "devhost_harness.h"
#include "mqtt_broker.h"

using namespace devhost_test;
using mqtt_test::Broker;
using mqtt_test::Message;
using mqtt_test::Subscriber;

namespace {


TEST(DevhostMqttStale, AHeldDeviceIsStaleOnItsStatusTopicUntilItPollsAgain)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "broker");
    Broker broker(dir / "broker");
    Subscriber sub(broker.port(), "t/1001/status");
    const std::string hold = dir / "hold";
    WriteFile(hold, "");  // the first call is held from the start
    Json::Value device;
    device["type"] = "held_device";
    device["data_id"] = 1001;
    device["ip"] = "127.0.0.1";
    device["port"] = 502;
    device["hold_file"] = hold;
    Json::Value config;
    config["plugins"].append(MIRELO_TIMED_PLUGIN_PATH);
    config["devices"].append(device);
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));

    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--period-ms",
                      "100", "--stop-grace", "1", "--mqtt", broker.url(), "--mqtt-prefix", "t/"},
                     dir.path());
    const auto has = [](const std::string& state) {
        return [state](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (ParseJson(m.payload)["state"].asString() == state) return true;
            return false;
        };
    };
    ASSERT_TRUE(sub.WaitFor(has("stale"), 30000)) << p.Stderr();
    std::remove(hold.c_str());
    ASSERT_TRUE(sub.WaitFor(has("ok"))) << p.Stderr();
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    ASSERT_TRUE(sub.WaitFor(has("offline"))) << o.err;

    // Whether "never_reached" came first depends on when the connection came up, and a state
    // may come twice (a birth on a connection made while it held says it again): the changes
    // are what counts.
    std::vector<Json::Value> status;
    for (const Message& m : sub.On("t/1001/status")) {
        const Json::Value v = ParseJson(m.payload);
        if (status.empty() && v["state"] == "never_reached") continue;
        if (!status.empty() && status.back()["state"] == v["state"]) continue;
        status.push_back(v);
    }
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0]["state"].asString(), "stale");
    EXPECT_GT(status[0]["reason"]["since_poll_s"].asDouble(), 0.0) << status[0];
    EXPECT_EQ(status[1]["state"].asString(), "ok");
    EXPECT_EQ(status[2]["state"].asString(), "offline");
}

}  // namespace

#else

TEST(DevhostMqttStale, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without libmosquitto";
}

#endif
