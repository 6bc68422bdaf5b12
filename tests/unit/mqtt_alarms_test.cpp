// The alarms' MQTT part: which topics acknowledge which alarm, and the retained payloads.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include "app/config.h"
#include "happenings/fan_out.h"
#include "outputs/mqtt/mqtt_alarms.h"

namespace {

// One device, 7, with one alarm that goes off above 253. The dot and the dash in its name must
// pass through the topics unchanged.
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
    // Each refused topic spoils one part: the prefix, the device number, the fixed word, the alarm
    // name or the ending. 99999999999 is also too large for 32 bits, so a number that wraps around
    // must not reach a device.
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
        // A new book for each row, so that the acknowledgement of the first doesn't carry over to
        // the others.
        AlarmBook book(cfg.devices);
        std::vector<SignalValue> high = {SignalValue{"voltage", 260}};
        // 260 is above the limit of 253, so this round reports one change and leaves the alarm
        // active and unacknowledged, the state from which an acknowledgement shows.
        ASSERT_EQ(book.Round(7, high, AlarmBook::Clock::now()).size(), 1u);
        FanOut fan_out;
        AlarmOutput output(book, fan_out, nullptr);
        // The plus sign stands for exactly one topic level, so one subscription covers the alarm
        // names of device 7.
        EXPECT_EQ(MqttAlarms::Subscriptions("site/", book),
                  std::vector<std::string>{"site/7/alarm/+/ack"});
        // The topic is handed over directly, without a broker, so topics that the subscription
        // would not match are tried too.
        MqttAlarms::Received("site/", output, c.topic);
        EXPECT_EQ(book.Find(7, "over.voltage-1")->state,
                  c.acknowledges ? kActiveAcknowledged : kActiveUnacknowledged);
    }
}

TEST(MqttAlarms, EveryChangeHasItsTopicAndAClearedAcknowledgedOneIsEmpty)
{
    EXPECT_EQ(MqttAlarms::Topic("site/", 7, "over.voltage-1"), "site/7/alarm/over.voltage-1");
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
        const std::string payload = MqttAlarms::Payload(7, a);
        // The std::string compares the text and not the pointers. An empty retained payload makes
        // a broker drop the message it kept for that topic.
        if (std::string(state) == kCleared) {
            EXPECT_EQ(payload, "");
        } else {
            EXPECT_NE(payload.find(std::string("\"state\":\"") + state + "\""), std::string::npos)
                << payload;
            EXPECT_NE(payload.find("\"limit\":253"), std::string::npos) << payload;
        }
    }
}

}  // namespace

#endif
