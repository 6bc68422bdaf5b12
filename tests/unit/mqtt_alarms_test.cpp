// The alarms' MQTT part: which topics acknowledge which alarm, and the retained payloads.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include "app/config.h"
#include "happenings/fan_out.h"
#include "outputs/mqtt/mqtt_alarms.h"

namespace {

const char kConfig[] = R"({"plugins": ["p.so"], "devices": [
    {"type": "t", "data_id": 7, "ip": "127.0.0.1", "port": 502, "signals": [
        {"name": "voltage", "register": 182, "type": "u16",
         "alarms": [{"name": "over.voltage-1", "above": 253}]}]}]})";

TEST(MqttAlarms, OnlyTheAckTopicOfAnAlarmAcknowledgesIt)
{
    struct Case {
        std::string topic;
        bool acknowledges;
    };
    const Case cases[] = {
        {"site/7/alarm/over.voltage-1/ack", true},
        {"site/7/alarm/over.voltage-1", false},
        {"site/7/alarm/over.voltage-1/ack/more", false},
        {"site/07x/alarm/over.voltage-1/ack", false},
        {"site//alarm/over.voltage-1/ack", false},
        {"other/7/alarm/over.voltage-1/ack", false},
        {"site/7/alarms/over.voltage-1/ack", false},
        {"site/7/alarm//ack", false},
        {"site/8/alarm/over.voltage-1/ack", false},
        {"site/7/alarm/a/b/ack", false},
        {"site/99999999999/alarm/over.voltage-1/ack", false},
    };
    const HostConfig cfg = ParseConfig(kConfig, "test.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        AlarmBook book(cfg.devices);
        std::vector<SignalValue> high = {SignalValue{"voltage", 260}};
        ASSERT_EQ(book.Round(7, high, AlarmBook::Clock::now()).size(), 1u);
        FanOut fan_out;
        auto output = std::make_shared<AlarmOutput>(book, fan_out, nullptr);
        MqttAlarms mqtt("site/", output);
        EXPECT_EQ(mqtt.Subscriptions(), std::vector<std::string>{"site/7/alarm/+/ack"});
        mqtt.Received(c.topic, "");
        EXPECT_EQ(book.Find(7, "over.voltage-1")->state,
                  c.acknowledges ? kActiveAcknowledged : kActiveUnacknowledged);
    }
}

TEST(MqttAlarms, EveryChangeIsRetainedAndAClearedAcknowledgedOneIsEmpty)
{
    const HostConfig cfg = ParseConfig(kConfig, "test.json");
    AlarmBook book(cfg.devices);
    FanOut fan_out;
    MqttAlarms mqtt("site/", std::make_shared<AlarmOutput>(book, fan_out, nullptr));
    for (const char* state :
         {kActiveUnacknowledged, kActiveAcknowledged, kClearedUnacknowledged, kCleared}) {
        SCOPED_TRACE(state);
        AlarmChanged a;
        a.alarm = "over.voltage-1";
        a.signal = "voltage";
        a.value = 260;
        a.limit = 253;
        a.level = "major";
        a.state = state;
        std::vector<MqttOutgoing> out;
        mqtt.Messages(Happening{7, AlarmBook::Clock::now(), a}, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].topic, "site/7/alarm/over.voltage-1");
        EXPECT_TRUE(out[0].retain);
        if (std::string(state) == kCleared) {
            EXPECT_EQ(out[0].payload, "");
        } else {
            EXPECT_NE(out[0].payload.find(std::string("\"state\":\"") + state + "\""),
                      std::string::npos)
                << out[0].payload;
        }
    }
    std::vector<MqttOutgoing> none;
    mqtt.Messages(Happening{7, AlarmBook::Clock::now(), PollDone{}}, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace

#endif
