// devhost's MQTT state that must stay true, against a real mosquitto on 127.0.0.1: the birth on
// every connection, a second host's quick run, a broker restarted without persistence, kill -9
// read by the documented rule; the payloads (shortest numbers, units in meta, offsets, quality,
// the flat layout); Home Assistant discovery; TLS; the queue's byte bound; the exit status of a
// --rounds run whose messages were not all delivered; the word order warning.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "local_ports.h"
#include "mqtt_broker.h"

using namespace devhost_test;
using mqtt_test::Broker;
using mqtt_test::Message;
using mqtt_test::Subscriber;

namespace {


// One message published by a client of the test's own, acknowledged (QoS 1) before it returns.
void PublishOnce(int port, const std::string& topic, const std::string& payload,
                 bool retain = false)
{
    // A null id with a clean session lets the library make up an id, so this client does not push
    // another one off the broker. No network thread is started: the mosquitto_loop calls below
    // move all its traffic.
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, retain),
              MOSQ_ERR_SUCCESS);
    // A few loops send it and read the acknowledgement; bounded.
    for (int i = 0; i < 50 && mosquitto_want_write(m); ++i) mosquitto_loop(m, 20, 1);
    // Ten more turns of up to 20 ms each, about 200 ms in all, leave time to read what the broker
    // sends back. An assertion above returns from this function only, not from the calling test.
    for (int i = 0; i < 10; ++i) mosquitto_loop(m, 20, 1);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
}

// What the broker holds retained under filter, as a newcomer gets it: a marker published after
// the subscription arrives after every retained message.
std::map<std::string, std::string> Retained(int port, const std::string& filter,
                                            const std::string& marker_topic)
{
    // Each call is a new subscription, since that is what makes the broker send its retained
    // messages. marker_topic must match filter, or the marker never arrives and the result is
    // empty after the wait.
    Subscriber sub(port, filter);
    // The number tells this call's marker from that of a call before. It is published unretained,
    // so it leaves nothing behind on the broker.
    const std::string marker = "marker-" + std::to_string(std::rand());
    PublishOnce(port, marker_topic, marker);
    std::map<std::string, std::string> held;
    if (!sub.WaitForPayload(marker_topic, marker)) return held;
    // The broker sets the retain flag on messages it had stored when the subscription came; those
    // published afterwards arrive without it. The marker and any update devhost sends meanwhile
    // are left out that way.
    for (const Message& m : sub.Messages())
        if (m.retain) held[m.topic] = m.payload;
    return held;
}

// The documented rule: a device's status counts only while the host it names is online.
std::string EffectiveState(const std::map<std::string, std::string>& retained,
                           const std::string& prefix, uint32_t device)
{
    // Puts two retained messages together. A status of "ok" from host doomed counts as "ok" while
    // _host/doomed holds "online", and as "offline" once it holds anything else or is not there. A
    // device without a status is "unknown", which no host message can change.
    const auto s = retained.find(prefix + std::to_string(device) + "/status");
    if (s == retained.end()) return "unknown";
    const Json::Value status = ParseJson(s->second);
    const auto host = retained.find(prefix + "_host/" + status["host"].asString());
    if (host == retained.end() || host->second != "online") return "offline";
    return status["state"].asString();
}

// Searches everything the process has written since its start, so a text that was already there
// counts at once. Wait for words that can only follow the event in question.
bool WaitForStderr(const DevhostProcess& p, const std::string& text, int timeout_ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls Retained until done holds for it; bounded.
bool WaitForRetained(int port, const std::string& filter, const std::string& marker_topic,
                     const std::function<bool(const std::map<std::string, std::string>&)>& done,
                     std::map<std::string, std::string>* last = nullptr, int timeout_ms = 30000)
{
    // The condition is tried before the clock is looked at, so it is checked at least once. A try
    // that began in time may end after the deadline, as Retained has a wait of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto held = Retained(port, filter, marker_topic);
        // Filled on every try, so after a timeout the caller can still show what the broker held
        // last.
        if (last != nullptr) *last = held;
        if (done(held)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Leaves out what has a default: no scale for 1.0, no unit for an empty one. A u16 fills one
// register and has no word order; the wider types get one, as devhost would warn without it.
Json::Value Signal(const char* name, int reg, const char* type, double scale, const char* unit)
{
    Json::Value s;
    s["name"] = name;
    s["register"] = reg;
    s["type"] = type;
    if (std::string(type) != "u16") s["word_order"] = "high_first";
    if (scale != 1.0) s["scale"] = scale;
    if (unit[0] != '\0') s["unit"] = unit;
    return s;
}

// Registers 182..835 with what the named signals below read: 200 = 2301 (230.1 V), 201 = 5,
// 300..301 = 100000 high word first (1000 kWh), 302 = 215 (21.5 °C).
std::vector<uint16_t> MeterRegisters()
{
    // 835 - 182 + 1 = 654 registers, and register r sits at index r - 182. Those not set below
    // stay zero, such as 303, which the signal ratio reads.
    std::vector<uint16_t> regs(654, 0);
    regs[200 - 182] = 2301;
    regs[201 - 182] = 5;
    // The high word counts 65536, so 1 * 65536 + 34464 = 100000, and the scale 0.01 makes it 1000.
    regs[300 - 182] = 1;
    regs[301 - 182] = 34464;
    regs[302 - 182] = 215;
    return regs;
}

// Five signals, each for a case the tests look at: scaled values, a value outside its limits, a
// counter of 32 bits and one signal without a unit. The discovery tests count on the five, so a
// signal added here changes the 5, 11 and 6 they expect.
Json::Value MeterDevice(uint32_t id, int port)
{
    Json::Value d = Device(id, port);
    d["signals"].append(Signal("voltage", 200, "u16", 0.1, "V"));
    Json::Value low = Signal("current", 201, "u16", 1.0, "A");
    // The register holds 5, so this lower limit puts the value out of range on purpose.
    low["min"] = 10;
    low["max"] = 100;
    d["signals"].append(low);
    Json::Value energy = Signal("energy", 300, "u32", 0.01, "kWh");
    energy["kind"] = "counter";
    d["signals"].append(energy);
    // The two bytes are the degree sign in UTF-8. The literal is split because C is a hexadecimal
    // digit and would otherwise be read as part of the escape.
    d["signals"].append(Signal("temperature", 302, "u16", 0.1, "\xc2\xb0" "C"));
    d["signals"].append(Signal("ratio", 303, "u16", 1.0, ""));
    return d;
}

class DevhostMqttState : public ::testing::Test {
protected:
    // The broker works in a folder of its own inside dir, which has to be there before a test
    // starts it.
    DevhostMqttState() { std::filesystem::create_directory(dir / "broker"); }
    TempDir dir;
};

// Host a drives the device and retains its status; host b then makes one short run on the same
// device and broker. Two views are used: live sees messages as they pass, and the Retained calls
// show what the broker keeps afterwards.
TEST_F(DevhostMqttState, ASecondHostsRoundsRunLeavesTheDrivingHostsStatusTrue)
{
    Broker broker(dir / "broker");
    // Subscribed before devhost starts, so that unretained messages are seen too; a later
    // subscriber would miss them.
    Subscriber live(broker.port(), "devhost/#");
    FieldSim sim;
    WriteFile(dir / "site.json", ConfigText({Device(3001, sim.port())}));
    DevhostProcess a({"--config", dir / "site.json", "--period-ms", "100", "--mqtt",
                      broker.url(), "--host-name", "a", "--history", dir / "a.db"},
                     dir.path());
    auto ok_from = [](const std::string& host) {
        // The cheap text search comes first and spares parsing the messages that cannot match. The
        // host is what tells the statuses of a and b apart, as both use the same topic.
        return [host](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (m.topic == "devhost/3001/status" && m.payload.find("\"ok\"") != std::string::npos &&
                    ParseJson(m.payload)["host"].asString() == host)
                    return true;
            return false;
        };
    };
    // Host a must have said "ok" before b starts, or there would be no true status for b to spoil.
    ASSERT_TRUE(live.WaitFor(ok_from("a"))) << a.Stderr();

    const Outcome b = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--mqtt",
                                  broker.url(), "--host-name", "b", "--history", dir / "b.db"},
                                 dir.path());
    ASSERT_TRUE(b.exited && b.exit_code == 0) << b.err;
    // b said its piece, unretained, and said it was host b.
    ASSERT_TRUE(live.WaitFor(ok_from("b"))) << b.err;
    for (const Message& m : live.Messages())
        if (m.payload.find("\"host\":\"b\"") != std::string::npos || m.topic == "devhost/_host/b") {
            EXPECT_FALSE(m.retain) << m.topic << " " << m.payload;
        }

    std::map<std::string, std::string> held;
    // The marker topic lies under devhost/ so that the filter covers it. Status and meta may
    // arrive one after the other, hence the wait for both.
    ASSERT_TRUE(WaitForRetained(
        broker.port(), "devhost/#", "devhost/zz_marker",
        [](const auto& h) { return h.count("devhost/3001/status") && h.count("devhost/3001/meta"); },
        &held));
    const Json::Value status = ParseJson(held["devhost/3001/status"]);
    EXPECT_EQ(status["host"].asString(), "a");
    EXPECT_EQ(status["state"].asString(), "ok");
    EXPECT_TRUE(status["reason"].isObject());
    // Exactly three digits of a second and a numeric offset are asked for; a time ending in Z
    // would not match.
    EXPECT_TRUE(std::regex_match(status["since"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << status["since"];
    EXPECT_EQ(held["devhost/_host/a"], "online");
    // The absent key is the proof that b stored nothing about itself, not even an "offline" for a
    // host that is gone.
    EXPECT_EQ(held.count("devhost/_host/b"), 0u);
    EXPECT_EQ(EffectiveState(held, "devhost/", 3001), "ok");

    // A clean stop: the device offline before the host.
    a.Signal(SIGTERM);
    const Outcome ao = a.Wait();
    ASSERT_TRUE(ao.exited && ao.exit_code == 0) << ao.err;
    ASSERT_TRUE(live.WaitForPayload("devhost/_host/a", "offline"));
    const std::vector<Message> all = live.Messages();
    // Both positions start at all.size(), which stands for not found, and min keeps the first
    // match. The host part of the test below matters, since b used the same status topic.
    std::size_t device_offline = all.size(), host_offline = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].topic == "devhost/3001/status" &&
            ParseJson(all[i].payload)["state"].asString() == "offline" &&
            ParseJson(all[i].payload)["host"].asString() == "a")
            device_offline = std::min(device_offline, i);
        if (all[i].topic == "devhost/_host/a" && all[i].payload == "offline")
            host_offline = std::min(host_offline, i);
    }
    // Shows that the device's message was found at all; only then does comparing the two positions
    // mean something.
    ASSERT_LT(device_offline, all.size());
    EXPECT_LT(device_offline, host_offline);
    held = Retained(broker.port(), "devhost/#", "devhost/zz_marker");
    EXPECT_EQ(ParseJson(held["devhost/3001/status"])["state"].asString(), "offline");
    EXPECT_EQ(held["devhost/_host/a"], "offline");
}

TEST_F(DevhostMqttState, ABrokerRestartedWithoutPersistenceGetsEveryStatusBack)
{
    // Without persistence the broker forgets its retained messages when it stops. Whatever is
    // retained after the restart must have been published again by devhost.
    Broker broker(dir / "broker", "persistence false\n");
    FieldSim sim;
    RefusingPort refusing;
    // Two devices answer from one simulator and the third is refused at connect, so a failing
    // device's status has to come back as well.
    WriteFile(dir / "site.json", ConfigText({Device(4001, sim.port()), Device(4002, sim.port()),
                                             Device(4003, refusing.port())}));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--mqtt", broker.url(),
                      "--host-name", "keeper", "--history", dir / "h.db"},
                     dir.path());
    // Asks for the host, and for status and meta of all three devices, before it looks into any
    // payload, so that at() below cannot throw. The third device must already give a step in its
    // reason, since a first status may come without one.
    auto all_said = [](const std::map<std::string, std::string>& h) {
        if (!h.count("devhost/_host/keeper")) return false;
        for (const char* id : {"4001", "4002", "4003"})
            if (!h.count(std::string("devhost/") + id + "/status") ||
                !h.count(std::string("devhost/") + id + "/meta"))
                return false;
        return ParseJson(h.at("devhost/4001/status"))["state"] == "ok" &&
               ParseJson(h.at("devhost/4002/status"))["state"] == "ok" &&
               ParseJson(h.at("devhost/4003/status"))["reason"].isMember("step");
    };
    std::map<std::string, std::string> held;
    ASSERT_TRUE(WaitForRetained(broker.port(), "devhost/#", "devhost/zz_marker", all_said, &held))
        << p.Stderr();

    broker.Stop();
    // The broker is started again only after devhost has noticed the loss. A restart it never saw
    // would leave nothing to be "back" from, and the next wait would time out.
    ASSERT_TRUE(WaitForStderr(p, "mqtt: lost the broker")) << p.Stderr();
    broker.Start();
    ASSERT_TRUE(WaitForStderr(p, "is back")) << p.Stderr();
    // The same condition as before the restart, now on an empty store: it holds only when every
    // message has been published anew.
    ASSERT_TRUE(WaitForRetained(broker.port(), "devhost/#", "devhost/zz_marker", all_said, &held))
        << p.Stderr();
    EXPECT_EQ(held["devhost/_host/keeper"], "online");
    const Json::Value refused = ParseJson(held["devhost/4003/status"]);
    // A device that never answered keeps that state over the restart and does not turn into a
    // general "offline".
    EXPECT_EQ(refused["state"].asString(), "never_reached");
    EXPECT_EQ(refused["reason"]["step"].asString(), "connect");
    EXPECT_EQ(refused["host"].asString(), "keeper");
    for (uint32_t id : {4001u, 4002u}) EXPECT_EQ(EffectiveState(held, "devhost/", id), "ok");
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait().exited);
}

TEST_F(DevhostMqttState, AfterKillNineTheDevicesReadOfflineByTheRule)
{
    Broker broker(dir / "broker");
    FieldSim sim;
    WriteFile(dir / "site.json", ConfigText({Device(5001, sim.port()), Device(5002, sim.port())}));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--mqtt", broker.url(),
                      "--host-name", "doomed", "--history", dir / "h.db"},
                     dir.path());
    std::map<std::string, std::string> held;
    // EffectiveState needs the host online too, so this also waits for the birth message that the
    // kill will make untrue.
    ASSERT_TRUE(WaitForRetained(
        broker.port(), "devhost/#", "devhost/zz_marker",
        [](const auto& h) {
            return EffectiveState(h, "devhost/", 5001) == "ok" &&
                   EffectiveState(h, "devhost/", 5002) == "ok";
        },
        &held))
        << p.Stderr();
    // Subscribed before the kill, so that the change to "offline" cannot slip past between two
    // looks.
    Subscriber host(broker.port(), "devhost/_host/#");
    // SIGKILL cannot be caught, so devhost has no chance to say goodbye. All that is left is the
    // will it gave the broker when it connected.
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait().signal, SIGKILL);
    // The broker sends the will once it sees the connection gone.
    ASSERT_TRUE(host.WaitForPayload("devhost/_host/doomed", "offline", 60000));
    held = Retained(broker.port(), "devhost/#", "devhost/zz_marker");
    for (uint32_t id : {5001u, 5002u}) {
        // Retained as they were: ok, from a host that is gone.
        EXPECT_EQ(ParseJson(held["devhost/" + std::to_string(id) + "/status"])["state"], "ok");
        EXPECT_EQ(EffectiveState(held, "devhost/", id), "offline") << id;
    }
}

TEST_F(DevhostMqttState, PayloadsWithShortestNumbersUnitsOffsetsAndQuality)
{
    Broker broker(dir / "broker");
    // The file has to be complete before the simulator is started with it on the next line.
    FieldSim::WriteValuesFile(dir / "values.txt", MeterRegisters());
    FieldSim sim({"--values", dir / "values.txt"});
    WriteFile(dir / "site.json", ConfigText({MeterDevice(1002, sim.port())}));
    // The fraction of a second is optional here, but an offset from UTC is required.
    const std::regex offset_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?[+-]\d\d:\d\d)");

    // Must be in place before the run: a message that is not retained is gone for whoever
    // subscribes afterwards.
    Subscriber sub(broker.port(), "t/#");
    const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "3", "--period-ms",
                                  "100", "--mqtt", broker.url(), "--mqtt-prefix", "t/",
                                  "--history", dir / "h.db"},
                                 dir.path());
    ASSERT_TRUE(o.exited && o.exit_code == 0) << o.err;
    ASSERT_TRUE(sub.WaitForCount("t/1002/values", 3));
    ASSERT_TRUE(sub.WaitForCount("t/1002/meta", 1));
    const std::string text = sub.On("t/1002/values")[0].payload;
    // The text itself: jsoncpp's default would write 230.09999999999999.
    EXPECT_NE(text.find("\"voltage\":230.1,"), std::string::npos) << text;
    // 100000 * 0.01 must read 1000, with no ".0" behind it. The comma belongs to the search: it
    // ends the number, so a longer one that starts with the same digits does not match.
    EXPECT_NE(text.find("\"energy\":1000,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"temperature\":21.5,"), std::string::npos) << text;
    const Json::Value v = ParseJson(text);
    EXPECT_TRUE(std::regex_match(v["t"].asString(), offset_time)) << v["t"];
    EXPECT_TRUE(std::regex_match(v["stamp"].asString(), offset_time)) << v["stamp"];
    EXPECT_EQ(v["quality"]["voltage"].asString(), "good");
    EXPECT_EQ(v["quality"]["current"].asString(), "out_of_range");  // 5, below its min of 10
    EXPECT_EQ(v["quality"]["ratio"].asString(), "good");

    const Json::Value meta = ParseJson(sub.On("t/1002/meta")[0].payload);
    EXPECT_EQ(meta["signals"]["voltage"]["unit"].asString(), "V");
    EXPECT_EQ(meta["signals"]["energy"]["unit"].asString(), "kWh");
    EXPECT_EQ(meta["signals"]["energy"]["kind"].asString(), "counter");
    EXPECT_EQ(meta["signals"]["current"]["min"].asDouble(), 10);
    // A signal configured without a unit has no such member at all, rather than an empty one.
    EXPECT_FALSE(meta["signals"]["ratio"].isMember("unit"));
    // A run with --rounds retains nothing.
    for (const Message& m : sub.Messages()) EXPECT_FALSE(m.retain) << m.topic;

    // The flat layout: a topic a signal, the bare number.
    Subscriber flat(broker.port(), "f/#");
    // The second run has its own prefix, which keeps its messages apart from those of the first on
    // the same broker.
    const Outcome of = RunDevhost({"--config", dir / "site.json", "--rounds", "2", "--period-ms",
                                   "100", "--mqtt", broker.url(), "--mqtt-prefix", "f/",
                                   "--mqtt-layout", "flat", "--history", dir / "h.db"},
                                  dir.path());
    ASSERT_TRUE(of.exited && of.exit_code == 0) << of.err;
    ASSERT_TRUE(flat.WaitForCount("f/1002/ratio", 2));
    EXPECT_EQ(flat.On("f/1002/voltage")[0].payload, "230.1");
    EXPECT_EQ(flat.On("f/1002/energy")[0].payload, "1000");
    // The flat layout takes the place of the combined message; it is not sent in addition.
    EXPECT_TRUE(flat.On("f/1002/values").empty());
}

// Home Assistant's MQTT sensor schema, as its documentation gives it: the keys checked here, the
// units each device class takes, and the state classes.
void ExpectHomeAssistantSensor(const std::string& topic, const Json::Value& c,
                               const std::set<std::string>& published_topics)
{
    // Names the config's topic in every failure below. The ASSERT checks leave this function only,
    // so the caller goes on to the next config.
    SCOPED_TRACE(topic);
    static const std::map<std::string, std::set<std::string>> kUnits = {
        {"voltage", {"V", "mV", "kV"}},
        {"current", {"A", "mA"}},
        {"power", {"W", "kW", "MW"}},
        {"energy", {"Wh", "kWh", "MWh"}},
        {"temperature", {"\xc2\xb0" "C", "\xc2\xb0" "F", "K"}},
        {"frequency", {"Hz", "kHz"}},
    };
    ASSERT_TRUE(c.isObject());
    ASSERT_TRUE(c["state_topic"].isString());  // the one required key
    // The topic must be one that was really seen on the broker. A config naming any other would
    // look right and yet give a sensor without values.
    EXPECT_EQ(published_topics.count(c["state_topic"].asString()), 1u) << c["state_topic"];
    EXPECT_TRUE(c["unique_id"].isString());
    EXPECT_TRUE(c["name"].isString());
    // <discovery_prefix>/<component>/[<node_id>/]<object_id>/config, ids of [a-zA-Z0-9_-].
    EXPECT_TRUE(std::regex_match(topic, std::regex(R"(homeassistant/sensor/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+/config)")));
    const std::set<std::string> state_classes = {"measurement", "total", "total_increasing"};
    EXPECT_EQ(state_classes.count(c["state_class"].asString()), 1u) << c["state_class"];
    // A signal whose unit fits no class has no device_class, as ratio shows, and then no unit is
    // checked. Where there is a class, it must be in the table and the unit must be one of its
    // own.
    if (c.isMember("device_class")) {
        const auto units = kUnits.find(c["device_class"].asString());
        ASSERT_NE(units, kUnits.end()) << c["device_class"];
        EXPECT_EQ(units->second.count(c["unit_of_measurement"].asString()), 1u);
        if (c["device_class"] == "energy") {
            // Energy is counted up over time, so only the two kinds of total are accepted for it.
            EXPECT_NE(c["state_class"].asString(), "measurement");
        }
    }
    ASSERT_TRUE(c["device"]["identifiers"].isArray());
    EXPECT_GE(c["device"]["identifiers"].size(), 1u);
    ASSERT_TRUE(c["availability"].isArray());
    ASSERT_EQ(c["availability"].size(), 2u);
    for (const Json::Value& a : c["availability"]) {
        EXPECT_TRUE(a["topic"].isString());
        EXPECT_EQ(published_topics.count(a["topic"].asString()), 1u) << a["topic"];
    }
    // With "all", a sensor counts as available only while both topics say so: the host and the
    // device. It is the rule of EffectiveState, put in Home Assistant's terms.
    EXPECT_EQ(c["availability_mode"].asString(), "all");
}

TEST_F(DevhostMqttState, HomeAssistantDiscoveryConfigsFollowItsSchema)
{
    Broker broker(dir / "broker");
    FieldSim::WriteValuesFile(dir / "values.txt", MeterRegisters());
    FieldSim sim({"--values", dir / "values.txt"});
    WriteFile(dir / "site.json", ConfigText({MeterDevice(1002, sim.port())}));
    // Collects the topics devhost really publishes; the configs are checked against that set.
    Subscriber live(broker.port(), "devhost/#");
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--mqtt", broker.url(),
                      "--host-name", "ha", "--mqtt-discovery", "homeassistant", "--history",
                      dir / "h.db"},
                     dir.path());
    std::map<std::string, std::string> held;
    // One config per signal of the meter, so five. The count is exact: an extra config would make
    // the wait time out.
    ASSERT_TRUE(WaitForRetained(
        broker.port(), "homeassistant/#", "homeassistant/zz_marker",
        [](const auto& h) { return h.size() == 5; }, &held))
        << p.Stderr() << held.size();
    // The configs can be there before the first values, and their state_topic would then be
    // missing from topics.
    ASSERT_TRUE(live.WaitForCount("devhost/1002/values", 1));
    std::set<std::string> topics;
    for (const Message& m : live.Messages()) topics.insert(m.topic);

    std::map<std::string, Json::Value> by_name;
    for (const auto& h : held) {
        const Json::Value c = ParseJson(h.second);
        ExpectHomeAssistantSensor(h.first, c, topics);
        by_name[c["name"].asString()] = c;
    }
    // The map is keyed by name, so five entries also show that no two configs share one.
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_EQ(by_name["voltage"]["device_class"].asString(), "voltage");
    EXPECT_EQ(by_name["voltage"]["state_class"].asString(), "measurement");
    EXPECT_EQ(by_name["voltage"]["unit_of_measurement"].asString(), "V");
    EXPECT_EQ(by_name["energy"]["state_class"].asString(), "total_increasing");
    EXPECT_EQ(by_name["temperature"]["device_class"].asString(), "temperature");
    // It has no unit, and neither a class nor a unit may be made up for it.
    EXPECT_FALSE(by_name["ratio"].isMember("device_class"));
    EXPECT_FALSE(by_name["ratio"].isMember("unit_of_measurement"));
    // One device block for the field device, the same in each.
    for (const auto& c : by_name) EXPECT_EQ(c.second["device"], by_name["voltage"]["device"]);
    // The order is fixed here: the host's topic first, then the device's status.
    EXPECT_EQ(by_name["voltage"]["availability"][0]["topic"].asString(), "devhost/_host/ha");
    EXPECT_EQ(by_name["voltage"]["availability"][1]["topic"].asString(), "devhost/1002/status");
    // What the value template reads is in the values message.
    const Json::Value values = ParseJson(live.On("devhost/1002/values")[0].payload);
    // For the signal voltage the template reads {{ value_json['values']["voltage"] }}. The loop
    // after this one checks that each such name really is a member of values in the message.
    for (const auto& c : by_name)
        EXPECT_EQ(c.second["value_template"].asString(),
                  "{{ value_json['values'][\"" + c.first + "\"] }}");
    for (const auto& c : by_name) EXPECT_TRUE(values["values"].isMember(c.first)) << c.first;
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait().exited);
}

// One broker outlives two runs of the same host. The first leaves retained configs for two
// devices, and the second knows only one of them and has to clear away the other's.
TEST_F(DevhostMqttState, ADeviceLeavingTheConfigurationTakesItsDiscoveryConfigsAlong)
{
    Broker broker(dir / "broker");
    FieldSim sim;
    // Another host's config, which this host must leave alone.
    const std::string foreign = "homeassistant/sensor/devhost_9/x/config";
    PublishOnce(broker.port(), foreign,
                R"({"name": "x", "unique_id": "devhost_9_x", "state_topic": "devhost/9/values",)"
                R"( "availability": [{"topic": "devhost/_host/other"}]})",
                true);
    // Starts devhost with the given devices, waits until exactly that many configs are retained,
    // and stops it again. The process is gone before the function returns, so two runs never
    // overlap. If the count is not reached it returns an empty map, and the size check of the
    // caller fails.
    auto run = [&](const std::vector<Json::Value>& devices, std::size_t configs) {
        WriteFile(dir / "site.json", ConfigText(devices));
        DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--mqtt",
                          broker.url(), "--host-name", "ha", "--mqtt-discovery", "homeassistant",
                          "--history", dir / "h.db"},
                         dir.path());
        std::map<std::string, std::string> held;
        const bool ok = WaitForRetained(
            broker.port(), "homeassistant/#", "homeassistant/zz_marker",
            [&](const auto& h) { return h.size() == configs; }, &held);
        p.Signal(SIGTERM);
        p.Wait();
        return ok ? held : std::map<std::string, std::string>{};
    };
    // Two devices with five signals each, and the foreign config: 2 * 5 + 1 = 11.
    const auto both = run({MeterDevice(1002, sim.port()), MeterDevice(1003, sim.port())}, 11);
    ASSERT_EQ(both.size(), 11u);
    // 5 + 1 = 6. Retained messages stay on the broker after a run, so the number falls from 11
    // only when the five of device 1003 are removed.
    const auto one = run({MeterDevice(1002, sim.port())}, 6);
    ASSERT_EQ(one.size(), 6u);
    EXPECT_EQ(one.count(foreign), 1u);
    for (const auto& h : one)
        if (h.first != foreign) {
            EXPECT_NE(h.first.find("/devhost_1002/"), std::string::npos) << h.first;
        }
}

// A CA, and a broker certificate for "localhost" that it signs; another CA that signs nothing.
void MakeCertificates(const std::string& d)
{
    const std::string q = " >>" + d + "/openssl.log 2>&1";
    // The order counts: signing the broker's certificate needs the CA, its key and the request
    // made before. The option -nodes leaves the keys without a passphrase, so nothing has to be
    // typed when the broker reads them.
    const std::vector<std::string> steps = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.pem",
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout " + d +
            "/other.key -out " + d + "/other.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
            "/broker.key -out " + d + "/broker.csr",
        "printf 'subjectAltName=DNS:localhost\\n' > " + d + "/san.ext",
        "openssl x509 -req -in " + d + "/broker.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d +
            "/broker.pem",
    };
    for (const std::string& s : steps) ASSERT_EQ(std::system((s + q).c_str()), 0) << s;
}

TEST_F(DevhostMqttState, TlsChecksTheCaAndTheBrokersName)
{
    const std::string certs = dir / "certs";
    std::filesystem::create_directory(certs);
    MakeCertificates(certs);
    // A failed assertion in MakeCertificates returns from that function only. Without this check
    // the test would go on with files that are missing.
    if (HasFatalFailure()) return;
    // A plain listener beside the TLS one, for the test's own subscriber. Two free ports looked
    // up one after the other can be the same one: tried again then.
    int plain = 0;
    std::unique_ptr<Broker> tls_broker;
    for (int attempt = 0; attempt < 20 && !tls_broker; ++attempt) {
        // Picked anew on each attempt. Either way of failing leads to another round: a broker that
        // does not start throws, and one that got the same number for both ports is dropped below.
        plain = ClosedPort();
        try {
            // Settings ahead of the listener line belong to the broker's first listener, the TLS
            // one. The listener added at the end has none of them and speaks plain MQTT.
            tls_broker = std::make_unique<Broker>(
                dir / "broker", "cafile " + certs + "/ca.pem\ncertfile " + certs +
                                    "/broker.pem\nkeyfile " + certs + "/broker.key\n" +
                                    "listener " + std::to_string(plain) + " 127.0.0.1\n");
        } catch (const std::runtime_error&) {
            continue;  // it could not have both ports
        }
        if (tls_broker->port() == plain) tls_broker.reset();
    }
    ASSERT_TRUE(tls_broker);
    Broker& broker = *tls_broker;
    // The broker is waited for on its first listener; the plain one may follow a moment later.
    for (int i = 0; i < 1000 && !mqtt_test::Reachable(plain); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::unique_ptr<Subscriber> subscriber;
    try {
        // Built inside the try so that a failure can show the broker's own log, which the
        // exception does not carry.
        subscriber = std::make_unique<Subscriber>(plain, "devhost/#");
    } catch (const std::exception& e) {
        FAIL() << e.what() << "; the broker's log:\n" << ReadFile(dir / "broker/mosquitto.log")
               << ReadFile(dir / "broker/mosquitto.out");
    }
    Subscriber& sub = *subscriber;
    WriteFile(dir / "site.json", ConfigText({Device(7001, RefusingPort().port())}));
    const std::string port = std::to_string(broker.port());
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        bool delivered;
    } cases[] = {
        {"wrong CA", "mqtts://localhost:" + port, certs + "/other.pem", false},
        {"a name the certificate does not hold", "mqtts://127.0.0.1:" + port, certs + "/ca.pem",
         false},
        {"right CA and name", "mqtts://localhost:" + port, certs + "/ca.pem", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.delivered) {
            // Refused: said as soon as the handshake fails, however long that takes (an
            // emulated TLS handshake can outlast a short --rounds run).
            DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--mqtt", c.url,
                              "--mqtt-ca", c.ca, "--history", dir / "h.db"},
                             dir.path());
            EXPECT_TRUE(WaitForStderr(p, "mqtt: broker not reachable: " + c.url.substr(8)))
                << p.Stderr();
            // Tells a refused certificate from a port where nobody listens, which would be "not
            // reachable" too.
            EXPECT_NE(p.Stderr().find("certificate verify failed"), std::string::npos)
                << p.Stderr();
            p.Signal(SIGTERM);
            const Outcome o = p.Wait();
            EXPECT_TRUE(o.exited) << o.err;
            continue;
        }
        const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "2", "--period-ms",
                                      "100", "--mqtt", c.url, "--mqtt-ca", c.ca, "--history",
                                      dir / "h.db"},
                                     dir.path());
        ASSERT_TRUE(o.exited) << o.err;
        if (c.delivered) {
            // The device is never reached (status 3); the messages all went.
            EXPECT_EQ(o.exit_code, 3) << o.err;
            EXPECT_NE(o.err.find("mqtt: connected to localhost:" + port), std::string::npos) << o.err;
            // The subscriber sits on the plain listener and devhost on the TLS one. Both belong to
            // one broker, so the status seen here went through TLS.
            EXPECT_TRUE(sub.WaitForCount("devhost/7001/status", 1)) << o.err;
        } else {
            EXPECT_NE(o.err.find("mqtt: broker not reachable: " + c.url.substr(8)),
                      std::string::npos)
                << o.err;
            EXPECT_NE(o.err.find("certificate verify failed"), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("message(s) not delivered"), std::string::npos) << o.err;
        }
    }
    // A CA file that is not there is refused at the start.
    const Outcome missing = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--mqtt",
                                        "mqtts://localhost:" + port, "--mqtt-ca",
                                        certs + "/none.pem"},
                                       dir.path());
    EXPECT_TRUE(missing.exited && missing.exit_code == 1) << missing.err;
    EXPECT_NE(missing.err.find("cannot read the MQTT TLS file " + certs + "/none.pem"),
              std::string::npos)
        << missing.err;
}

// "mqtt: P message(s) published, D dropped ...; queue peak Q of B bytes" of the summary.
struct SummaryFigures {
    // The -1 means not read, which no figure in the summary can be; it keeps a missing line apart
    // from a count of zero.
    int64_t published = -1, dropped = -1, peak = -1, bound = -1;
};
SummaryFigures FiguresOf(const std::string& err)
{
    SummaryFigures f;
    std::smatch m;
    // The dot does not match a line break, so all four figures come from one line. This follows
    // the wording of the summary and has to change along with it.
    static const std::regex line(
        "mqtt: ([0-9]+) message\\(s\\) published, ([0-9]+) dropped.*queue peak ([0-9]+) of "
        "([0-9]+) bytes");
    if (!std::regex_search(err, m, line)) return f;
    f.published = std::stoll(m[1]);
    f.dropped = std::stoll(m[2]);
    f.peak = std::stoll(m[3]);
    f.bound = std::stoll(m[4]);
    return f;
}

// A broker that never comes and many devices with register payloads (about 9 KB a message): the
// queue stays within its bound in bytes, the oldest are dropped and counted, and the run says
// how many were never delivered and ends with its own status.
TEST_F(DevhostMqttState, TheQueueStaysWithinItsBytesAndTheRunSaysWhatWasNotDelivered)
{
    FieldSim sim;
    std::vector<Json::Value> devices;
    for (uint32_t id = 1; id <= 20; ++id) devices.push_back(Device(id, sim.port()));
    WriteFile(dir / "site.json", ConfigText(devices));
    // Nobody listens on this port, so the queue is never emptied and has to throw messages away.
    const int nowhere = ClosedPort();
    // The limit on the number of messages is set far above what the run can produce, so only the
    // limit in bytes can take effect. At about 9 KB each, some 200 values messages come to roughly
    // 1800 KB against 64 KB.
    const Outcome o = RunDevhost(
        {"--config", dir / "site.json", "--rounds", "10", "--period-ms", "20", "--mqtt",
         "mqtt://127.0.0.1:" + std::to_string(nowhere), "--mqtt-queue", "100000",
         "--mqtt-queue-bytes", "64K", "--events", dir / "events.jsonl", "--history", dir / "h.db"},
        dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 6) << o.err;
    const SummaryFigures f = FiguresOf(o.err);
    // Fails here if the summary line was not found, as the figures are then all -1.
    ASSERT_GE(f.peak, 0) << o.err;
    // The suffix K counts 1024: 64 * 1024 = 65536.
    EXPECT_EQ(f.bound, 65536);
    EXPECT_LE(f.peak, f.bound);
    // Without a lower limit, a queue that held next to nothing would pass as well.
    EXPECT_GT(f.peak, f.bound / 2);  // it filled up
    EXPECT_EQ(f.published, 0);
    const std::size_t records = EventsOf(ReadEvents(dir / "events.jsonl"), "record").size();
    // 20 devices * 10 rounds. The number undelivered is worked out from it, so a missed round must
    // show here first.
    ASSERT_EQ(records, 200u);
    EXPECT_GT(f.dropped, 0);
    // Every values message was either dropped or left, and so were the last statuses of the
    // 20 devices and the host: none delivered, and the run says so.
    const std::string undelivered = std::to_string(records + 20 + 1);
    // 200 + 20 + 1 = 221. It is said twice, once as a count and once together with the exit status
    // it leads to, and both must name the same number.
    EXPECT_NE(o.err.find("mqtt: " + undelivered + " message(s) not delivered"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("mqtt: " + undelivered +
                         " message(s) of this run were not delivered; exit status 6"),
              std::string::npos)
        << o.err;
}

TEST_F(DevhostMqttState, AThirtyTwoBitSignalWithoutWordOrderIsWarnedOf)
{
    FieldSim sim;
    Json::Value d = Device(8001, sim.port());
    Json::Value told = Signal("told", 300, "u32", 1.0, "");
    // A copy, so that the two signals differ only in name, register and the missing word order.
    // Whatever is said of one and not of the other comes from that.
    Json::Value untold = told;
    untold["name"] = "untold";
    untold["register"] = 310;
    untold.removeMember("word_order");
    d["signals"].append(told);
    d["signals"].append(untold);
    WriteFile(dir / "site.json", ConfigText({d}));
    const std::string warning =
        "no \"word_order\" for \"untold\" (u32 at register 310): read low word first";
    const Outcome check = RunDevhost({"check", "--config", dir / "site.json"}, dir.path());
    // check ends with 4 when there is a warning, while the run further down, with the same
    // configuration, ends with 0.
    EXPECT_TRUE(check.exited && check.exit_code == 4) << check.out << check.err;
    EXPECT_NE(check.out.find(warning), std::string::npos) << check.out;
    // The quotation mark before the name matters: "untold" ends in the same letters, and without
    // it the wanted warning would match here too.
    EXPECT_EQ(check.out.find("\"told\" (u32"), std::string::npos) << check.out;
    const Outcome run = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--history",
                                    dir / "h.db"},
                                   dir.path());
    EXPECT_TRUE(run.exited && run.exit_code == 0) << run.err;
    EXPECT_NE(run.err.find("warning: "), std::string::npos);
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
}

}  // namespace

#else

// Keeps the suite in the list of tests when there is no MQTT support, where it shows as skipped
// instead of being absent.
TEST(DevhostMqttState, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without libmosquitto";
}

#endif
