// The MQTT output beside a reload, against a real mosquitto on 127.0.0.1: a device removed has
// its retained status, meta and discovery configs emptied, so that a subscriber that comes later
// finds none of them; a device replaced with other signals says its new meta; the others keep
// theirs.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include <json/reader.h>
#include <json/value.h>

#include "devhost_harness.h"
#include "mqtt_broker.h"
#include "outputs/mqtt/mqtt_output.h"
#include "outputs/mqtt/mqtt_payloads.h"

namespace {


TEST(MqttReload, ARemovedDeviceLeavesNoRetainedTopicAndAReplacedOneSaysWhatItIsNow)
{
    devhost_test::TempDir dir;
    mqtt_test::Broker broker(dir.path());
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(broker.port());
    o.prefix = "s/";
    o.discovery_prefix = "ha";
    auto signals = std::make_shared<SignalMap>(SignalMap::FromJson(
        devhost_test::ParseJson(R"([{"name": "v", "register": 200, "type": "u16"}])")));
    auto other_signals = std::make_shared<SignalMap>(SignalMap::FromJson(
        devhost_test::ParseJson(R"([{"name": "w", "register": 201, "type": "u16"}])")));
    const MqttDevice meter{"meter", "127.0.0.1", 502, signals};
    {
        mqtt_test::Subscriber reader(broker.port(), "#");
        MqttOutput mqtt(o, "st", {{5, meter}, {6, meter}, {7, meter}});
        for (const uint32_t id : {5u, 6u, 7u})
            mqtt.Take({MakeHappening(id, DeviceSetUp{"meter", "127.0.0.1", 502, {"v"}, {}, signals})});
        ASSERT_TRUE(reader.WaitForCount("s/7/meta", 1));
        ASSERT_TRUE(reader.WaitForCount("ha/sensor/devhost_5/v/config", 1));

        mqtt.Take({MakeHappening(5, DeviceRemoved{false})});
        mqtt.Take({MakeHappening(6, DeviceRemoved{true}),
                   MakeHappening(6, DeviceSetUp{"meter", "127.0.0.1", 1502, {"w"}, {}, other_signals})});
        ASSERT_TRUE(reader.WaitForPayload("s/5/status", ""));
        ASSERT_TRUE(reader.WaitForPayload("s/5/meta", ""));
        ASSERT_TRUE(reader.WaitForPayload("ha/sensor/devhost_5/v/config", ""));
        ASSERT_TRUE(reader.WaitForCount("s/6/meta", 2));
        EXPECT_TRUE(devhost_test::ParseJson(reader.On("s/6/meta").back().payload)["signals"].isMember("w"))
            << reader.On("s/6/meta").back().payload;
        for (const mqtt_test::Message& m : reader.On("s/6/status")) EXPECT_FALSE(m.payload.empty());
    }
    // What the broker keeps for a subscriber that comes now: nothing of device 5, the new 6.
    mqtt_test::Subscriber later(broker.port(), "#");
    ASSERT_TRUE(later.WaitForCount("s/7/status", 1));
    ASSERT_TRUE(later.WaitForCount("s/6/meta", 1));
    EXPECT_TRUE(later.On("s/5/status").empty());
    EXPECT_TRUE(later.On("s/5/meta").empty());
    EXPECT_TRUE(later.On("ha/sensor/devhost_5/v/config").empty());
    EXPECT_TRUE(devhost_test::ParseJson(later.On("s/6/meta").back().payload)["signals"].isMember("w"));
}

}  // namespace

#else

TEST(MqttReload, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without libmosquitto";
}

#endif
