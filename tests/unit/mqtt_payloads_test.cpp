// The MQTT output's texts (numbers, quality, status, discovery) and its queue: bounded in bytes
// with a broker that never comes, and the Publish/Subscribe hooks other parts of devhost use,
// against a real mosquitto on 127.0.0.1.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <json/reader.h>
#include <json/value.h>

#include "devhost_harness.h"
#include "happenings/record_layout.h"
#include "local_ports.h"
#include "mqtt_broker.h"
#include "outputs/mqtt/mqtt_output.h"
#include "outputs/mqtt/mqtt_payloads.h"

namespace {


TEST(MqttPayloads, NumbersInTheirShortestFormThatReadsBackExactly)
{
    // JSON has no NaN or infinity, so both become null.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {230.1, "230.1"},
        {0.1 + 0.2, "0.30000000000000004"},  // not 0.3: that would read back as another double
        {1000, "1000"},
        {-2, "-2"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        const std::string text = ShortestText(c.value);
        EXPECT_EQ(text, c.text);
        // Only finite values are read back: "null" is not a number to strtod, and NaN doesn't even
        // equal itself.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
        }
    }
}

TEST(MqttPayloads, QualityOfAValue)
{
    // One definition has both bounds and the other only a lower one, which shows that a missing
    // bound doesn't limit: 1e9 is good for the second.
    SignalDefinition ranged;
    ranged.min = 10;
    ranged.max = 20;
    SignalDefinition above_only;
    above_only.min = 0;
    // NaN fails every ordered comparison, so a test for "below min or above max" alone would call
    // it good; the table wants it out of range. A signal without a definition has no bounds, so
    // its value is good.
    const struct {
        const SignalDefinition* d;
        double value;
        bool stale;
        const char* quality;
    } cases[] = {
        {&ranged, 15, false, "good"},
        {&ranged, 10, false, "good"},  // the bounds are inside
        {&ranged, 20, false, "good"},
        {&ranged, 9.99, false, "out_of_range"},
        {&ranged, 20.01, false, "out_of_range"},
        {&ranged, std::nan(""), false, "out_of_range"},
        {&ranged, 15, true, "stale"},
        {&above_only, 1e9, false, "good"},
        {&above_only, -1, false, "out_of_range"},
        {nullptr, -1e9, false, "good"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ValueQuality(c.d, c.value, c.stale), c.quality) << c.value;
}

TEST(MqttPayloads, ValuesPayloadKeepsNamesOrderAndQuality)
{
    // The quotes in the first name must be escaped wherever it serves as a key, under values and
    // under quality. Its value of 230.1 lies above its max of 10, while the second signal has no
    // bounds.
    auto signals = SignalMap::FromJson(devhost_test::ParseJson(
        R"([{"name": "v \"a\"", "register": 200, "type": "u16", "min": 0, "max": 10},
            {"name": "e", "register": 300, "type": "u32", "word_order": "high_first"}])"));
    MqttDevice device{"meter", "127.0.0.1", 502, std::make_shared<SignalMap>(signals)};
    RoundRecord r;
    r.data_type = 99;
    // Four zero bytes that have nothing to do with the expected values: the payload's numbers come
    // from r.values.
    r.bytes = std::make_shared<std::vector<unsigned char>>(4, 0);
    r.stamp = "2026-12-18T09:03:48";
    // The values are in the order of the signal map: 230.1 belongs to the first signal and 7 to
    // the second.
    r.values = SignalValues(device.signals,
                            std::make_shared<const std::vector<double>>(std::vector<double>{230.1, 7}));
    const Happening h = MakeHappening(1002, r);
    const ValuesShape shape = ShapeOf(device, r.values);
    const std::string text = ValuesPayload(h, r, 4, shape, false);
    const Json::Value v = devhost_test::ParseJson(text);
    EXPECT_EQ(v["device"].asUInt(), 1002u);
    EXPECT_EQ(v["round"].asUInt(), 4u);
    EXPECT_EQ(v["values"]["v \"a\""].asDouble(), 230.1);
    EXPECT_EQ(v["quality"]["v \"a\""].asString(), "out_of_range");
    EXPECT_EQ(v["quality"]["e"].asString(), "good");
    // The record's stamp has 19 characters and no zone. The payload appends the same six
    // characters that end "t", of the form +01:00, so both times can be read in one zone.
    EXPECT_EQ(v["stamp"].asString().substr(0, 19), "2026-12-18T09:03:48");
    EXPECT_EQ(v["t"].asString().substr(v["t"].asString().size() - 6),
              v["stamp"].asString().substr(19));
    // The order is looked up in the raw text because a parsed Json::Value sorts its keys by name.
    // The map's order puts v before e, which sorted keys would reverse.
    EXPECT_LT(text.find("\"v \\\"a\\\"\":230.1"), text.find("\"e\":7")) << text;
    // The same round marked stale: a value that was good a moment ago must now say so.
    EXPECT_EQ(devhost_test::ParseJson(ValuesPayload(h, r, 4, shape, true))["quality"]["e"].asString(), "stale");
}

TEST(MqttPayloads, StatusNamesItsStateReasonAndHost)
{
    PollDone p;
    p.completed = false;
    // The read index and the address come back twice in the reason, as fields of their own and
    // inside the readable text.
    p.failure = PollFailure{"read", 12, 226, "Illegal data address", 1.0};
    const Json::Value reason = devhost_test::ParseJson(FailureReasonJson(p));
    EXPECT_EQ(reason["step"].asString(), "read");
    EXPECT_EQ(reason["read_index"].asUInt(), 12u);
    EXPECT_EQ(reason["address"].asUInt(), 226u);
    EXPECT_EQ(reason["text"].asString(), "read 12 (address 226): Illegal data address");
    // The reason is handed over as finished JSON text and must be embedded as an object. If it
    // were quoted as a string, the comparison with the parsed reason below would fail.
    const Json::Value s = devhost_test::ParseJson(StatusPayload(
        MqttStatus{StatusState::Failing, FailureReasonJson(p), "2027-01-04T12:00:00.000+01:00"},
        "host \"x\""));
    EXPECT_EQ(s["state"].asString(), "failing");
    EXPECT_EQ(s["reason"], reason);
    EXPECT_EQ(s["since"].asString(), "2027-01-04T12:00:00.000+01:00");
    EXPECT_EQ(s["host"].asString(), "host \"x\"");
    // Without a failure the reason is still there, as an empty object, so a reader can look into
    // it without checking for null.
    EXPECT_EQ(devhost_test::ParseJson(StatusPayload(MqttStatus{StatusState::Ok, "{}", "t"}, "h"))["reason"],
              Json::Value(Json::objectValue));
}

TEST(MqttPayloads, DeviceClassAndStateClassFromUnitAndKind)
{
    // The degree sign is a literal of its own because C is a hexadecimal digit and would otherwise
    // be read as part of the escape before it.
    const struct {
        const char* unit;
        bool counter;
        const char* device_class;  // "" none
        const char* state_class;
    } cases[] = {
        {"V", false, "voltage", "measurement"},
        {"A", false, "current", "measurement"},
        {"kW", false, "power", "measurement"},
        {"kWh", true, "energy", "total_increasing"},
        {"kWh", false, "energy", "total"},  // Home Assistant refuses energy as a measurement
        {"Hz", false, "frequency", "measurement"},
        {"\xc2\xb0" "C", false, "temperature", "measurement"},
        {"%", false, "", "measurement"},
        {"", true, "", "total_increasing"},
        {"v", false, "", "measurement"},  // units are case-sensitive: v is not volts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        SignalDefinition s;
        // A slash would add a topic level, so it has to be replaced, like the space: "x/y z"
        // becomes x_y_z in the topic.
        s.name = "x/y z";
        s.unit = c.unit;
        s.counter = c.counter;
        const DiscoveryConfig d = DiscoveryFor(
            DiscoveryContext{"homeassistant", "devhost/", "devhost/_host/a", false}, 9, MqttDevice{},
            s);
        EXPECT_EQ(d.topic, "homeassistant/sensor/devhost_9/x_y_z/config");
        const Json::Value v = devhost_test::ParseJson(d.payload);
        EXPECT_EQ(v["device_class"].asString(), c.device_class);
        // A missing key also reads as an empty string, so only isMember shows that the key is left
        // out rather than sent empty.
        EXPECT_EQ(v.isMember("device_class"), c.device_class[0] != '\0');
        EXPECT_EQ(v["state_class"].asString(), c.state_class);
        EXPECT_EQ(v.isMember("unit_of_measurement"), c.unit[0] != '\0');
    }
}

// A round of a device without named signals: its 654 registers, about 9 KB of JSON.
std::vector<Happening> RegisterRound(uint32_t device)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>(kMirelo214k2DataSize);
    // The bytes vary so that the registers print as numbers of different lengths instead of a row
    // of zeros.
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<unsigned char>(i * 7);
    RoundRecord r;
    r.data_type = kMirelo214k2DataType;
    r.bytes = bytes;
    r.known = true;
    PollDone p;
    p.completed = true;
    // The end of the poll comes before its round, the same order in which the stale test below
    // builds its batches.
    return {MakeHappening(device, p), MakeHappening(device, std::move(r))};
}

TEST(MqttQueue, ABrokerThatNeverComesKeepsTheQueueWithinItsBytes)
{
    MqttOptions o;
    o.host = "127.0.0.1";
    // Nothing listens on this port, so no message can leave the queue by being delivered.
    o.port = static_cast<uint16_t>(ClosedPort());
    // The count limit is far above the 1000 rounds made here, so only the byte limit can make the
    // queue drop anything. Those rounds come to about 9 MB against 204800 bytes.
    o.queue_limit = 1000000;
    o.queue_bytes = 200 * 1024;
    MqttOutput mqtt(o, "never");
    uint64_t made = 0;
    for (uint32_t round = 0; round < 50; ++round)
        for (uint32_t device = 1; device <= 20; ++device) {
            mqtt.Take(RegisterRound(device));
            ++made;
            const MqttFigures f = mqtt.Figures();
            // Checked after each Take, since a queue that overshoots and shrinks again later would
            // pass a check made only at the end.
            ASSERT_LE(f.queued_bytes, o.queue_bytes);
        }
    const MqttFigures f = mqtt.Figures();
    EXPECT_LE(f.queued_bytes_peak, o.queue_bytes);
    // With messages of about 9 KB, a full queue can lie at most one message under its limit, so
    // the peak must exceed 204800 - 10240 = 194560 bytes.
    EXPECT_GT(f.queued_bytes_peak, o.queue_bytes - 10 * 1024);  // full, less one message
    EXPECT_EQ(f.published, 0u);
    // Each Take accounts for one message, either still queued or dropped; none may vanish
    // uncounted.
    EXPECT_EQ(f.queued + f.dropped, made);
    mqtt.Close();
    EXPECT_EQ(mqtt.Figures().undelivered, made + 1);  // and the host's last word
}

TEST(MqttHooks, PublishAndSubscribeForOtherParts)
{
    // Declared before the broker so that the directory is destroyed after it.
    devhost_test::TempDir dir;
    mqtt_test::Broker broker(dir.path());
    mqtt_test::Subscriber reader(broker.port(), "x/#");
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(broker.port());
    MqttOutput mqtt(o, "hooks");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> got;
    mqtt.Subscribe("x/cmd/+", 1, [&](const std::string& topic, const std::string& payload) {
        // The callback fills the list while the test waits on it, so both sides take the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(topic, payload);
        changed.notify_all();
    });
    mqtt.Publish("x/ack/1", "done", 1, true);
    ASSERT_TRUE(reader.WaitForPayload("x/ack/1", "done"));
    // Retained: a reader that comes later gets it too.
    mqtt_test::Subscriber later(broker.port(), "x/ack/#");
    ASSERT_TRUE(later.WaitForPayload("x/ack/1", "done"));
    // A broker sets the retain flag on a message that it sends from its store to a new
    // subscription, which is what tells this copy from a live one.
    EXPECT_TRUE(later.On("x/ack/1")[0].retain);
    // The subscription is there once the broker holds it: keep sending until one arrives.
    bool arrived = false;
    // These messages are not retained, so one sent before the subscription stands is lost for
    // good. Up to 100 tries of 200 ms give it about 20 seconds.
    for (int i = 0; i < 100 && !arrived; ++i) {
        mqtt.Publish("x/cmd/7", "go " + std::to_string(i), 1, false);
        std::unique_lock<std::mutex> lock(mutex);
        arrived = changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !got.empty(); });
    }
    ASSERT_TRUE(arrived);
    // The lock in the loop ended with its scope, so reading the list needs the mutex again.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(got.front().first, "x/cmd/7");
    // Which of the numbered messages got through first is open, so only the start of the text is
    // checked.
    EXPECT_EQ(got.front().second.rfind("go ", 0), 0u);
}

// The schedule's stale view, through NoteStale: the status says stale, the round that ends it
// is marked stale, and the next poll's state follows.
TEST(MqttHooks, StaleStatusAndTheRoundThatEndsIt)
{
    devhost_test::TempDir dir;
    mqtt_test::Broker broker(dir.path());
    mqtt_test::Subscriber reader(broker.port(), "s/#");
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(broker.port());
    o.prefix = "s/";
    auto signals = std::make_shared<SignalMap>(SignalMap::FromJson(
        devhost_test::ParseJson(R"([{"name": "v", "register": 200, "type": "u16"}])")));
    MqttOutput mqtt(o, "st", {{5, MqttDevice{"meter", "127.0.0.1", 502, signals}}});
    // Waiting for the host's online message makes sure that the connection stands before the first
    // change, on which the count of six statuses below depends.
    ASSERT_TRUE(reader.WaitForPayload("s/_host/st", "online"));
    // Builds what one poll of device 5 reports: a completed one gives its end and then a round, a
    // failed one only its end with the failure.
    auto round = [&signals](bool completed) {
        PollDone p;
        p.completed = completed;
        if (!completed) p.failure = PollFailure{"connect", 0, 0, "Connection refused", 0.1};
        std::vector<Happening> batch = {MakeHappening(5, p)};
        if (completed) {
            RoundRecord r;
            r.data_type = 99;
            r.bytes = std::make_shared<std::vector<unsigned char>>(4, 0);
            r.values = SignalValues(
                signals, std::make_shared<const std::vector<double>>(std::vector<double>{1.5}));
            batch.push_back(MakeHappening(5, std::move(r)));
        }
        return batch;
    };
    auto states = [&] {
        std::vector<std::string> out;
        for (const mqtt_test::Message& m : reader.On("s/5/status"))
            out.push_back(devhost_test::ParseJson(m.payload)["state"].asString());
        return out;
    };
    // Setting the device up publishes the first never_reached, before any poll. The five calls
    // after it add one status each.
    mqtt.Take({MakeHappening(5, DeviceSetUp{"meter", "127.0.0.1", 502, {"v"}, {}, nullptr})});
    mqtt.Take(round(false));  // never reached
    mqtt.Take(round(true));   // ok
    mqtt.NoteStale(5, true, 7.5);
    mqtt.Take(round(true));   // the poll that was stale ends
    mqtt.Take(round(false));  // failing: it had been reached
    // Only the two completed polls carry values, so exactly two payloads are due; the failed polls
    // and NoteStale add none.
    ASSERT_TRUE(reader.WaitForCount("s/5/values", 2));
    // Connected before the device was set up: every change is published, in order.
    ASSERT_TRUE(reader.WaitForCount("s/5/status", 6));
    // A failed poll reads never_reached before the first success and failing after it, which is
    // why the two failed rounds end up with different states.
    EXPECT_EQ(states(), (std::vector<std::string>{"never_reached", "never_reached", "ok", "stale",
                                                  "ok", "failing"}));
    // Index 3 is the status from NoteStale, whose 7.5 seconds must arrive as the reason. Index 1,
    // read below, is the first failed poll.
    const Json::Value stale = devhost_test::ParseJson(reader.On("s/5/status")[3].payload);
    EXPECT_DOUBLE_EQ(stale["reason"]["since_poll_s"].asDouble(), 7.5);
    EXPECT_EQ(devhost_test::ParseJson(reader.On("s/5/status")[1].payload)["reason"]["step"].asString(), "connect");
    const std::vector<mqtt_test::Message> values = reader.On("s/5/values");
    EXPECT_EQ(devhost_test::ParseJson(values[0].payload)["quality"]["v"].asString(), "good");
    // The round that ends the stale time is itself marked stale, although the status published
    // with it already says ok.
    EXPECT_EQ(devhost_test::ParseJson(values[1].payload)["quality"]["v"].asString(), "stale");
}

}  // namespace

#else

TEST(MqttPayloads, NotBuilt)
{
    // A skip shows in the results that the MQTT tests didn't run, where an empty test would count
    // as passed.
    GTEST_SKIP() << "devhost was built without libmosquitto";
}

#endif
