// Alarms on named values, from outside: fieldsim serves a values file that the test rewrites
// between rounds, so that a signal crosses its limit, stays beyond it, comes back inside the
// hysteresis and leaves it. The rounds of each change are counted from the record events, never
// timed. Acknowledged over HTTP (with and without the token) and over MQTT; the retained
// messages on a real mosquitto; the journal after a restart.
#include <gtest/gtest.h>

#if defined(DEVHOST_WITH_MQTT) && defined(DEVHOST_WITH_HTTP)

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"
#include "mqtt_broker.h"

using namespace devhost_test;
using mqtt_test::Broker;
using mqtt_test::Message;
using mqtt_test::Subscriber;

namespace {

constexpr uint32_t kDevice = 7;
constexpr const char kToken[] = "alarm-test-token-0123456789";

// Serves voltage in register 182 and temperature in 183; the new file is renamed over the old,
// so no connection reads half of it.
void Serve(const TempDir& dir, uint16_t voltage, uint16_t temperature)
{
    std::vector<uint16_t> regs(654, 0);
    regs[0] = voltage;
    regs[1] = temperature;
    FieldSim::WriteValuesFile(dir / "values.new", regs);
    std::filesystem::rename(dir / "values.new", dir / "values.txt");
}

std::string Config(int port)
{
    Json::Value d = Device(kDevice, port, "5");
    d["comm_loss_after"] = 3;
    Json::Value& voltage = d["signals"][0];
    voltage["name"] = "voltage";
    voltage["register"] = 182;
    voltage["type"] = "u16";
    Json::Value& over = voltage["alarms"][0];
    over["name"] = "overvoltage";
    over["above"] = 253;
    over["clear_below"] = 248;
    over["level"] = "major";
    over["delay_rounds"] = 2;
    Json::Value& temperature = d["signals"][1];
    temperature["name"] = "temperature";
    temperature["register"] = 183;
    temperature["type"] = "u16";
    Json::Value& heat = temperature["alarms"][0];
    heat["name"] = "overheat";
    heat["above"] = 40;
    heat["clear_below"] = 35;
    heat["level"] = "critical";
    return ConfigText({d});
}

// The events of the device in order, records and alarms only.
std::vector<Json::Value> RecordsAndAlarms(const std::string& events)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : ReadEvents(events))
        if (e["device"].asInt64() == kDevice &&
            (e["event"] == "record" || e["event"] == "alarm"))
            out.push_back(e);
    return out;
}

bool IsAlarm(const Json::Value& e, const std::string& alarm, const std::string& change)
{
    return e["event"] == "alarm" && e["alarm"] == alarm && e["change"] == change;
}

// Records with this value of the signal in a row just before the first event that matches,
// counting back from it; -1 when no event matches.
int RecordsBefore(const std::vector<Json::Value>& events, const std::string& alarm,
                  const std::string& change, const std::string& signal, double value)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!IsAlarm(events[i], alarm, change)) continue;
        int n = 0;
        for (std::size_t j = i; j-- > 0;) {
            if (events[j]["event"] != "record") continue;
            if (events[j]["values"][signal].asDouble() != value) break;
            ++n;
        }
        return n;
    }
    return -1;
}

std::size_t Count(const std::vector<Json::Value>& events, const std::string& alarm,
                  const std::string& change)
{
    std::size_t n = 0;
    for (const Json::Value& e : events) n += IsAlarm(e, alarm, change) ? 1 : 0;
    return n;
}

std::size_t RecordsWith(const std::vector<Json::Value>& events, const std::string& signal,
                        double value)
{
    std::size_t n = 0;
    for (const Json::Value& e : events)
        n += e["event"] == "record" && e["values"][signal].asDouble() == value ? 1 : 0;
    return n;
}

bool WaitFor(const std::string& events, const std::function<bool(const std::vector<Json::Value>&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(RecordsAndAlarms(events))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The value of one sample of the metrics text; -1 when it is not there.
double Sample(const std::string& metrics, const std::string& name_and_labels)
{
    const std::size_t at = metrics.find("\n" + name_and_labels + " ");
    if (at == std::string::npos) return -1;
    return std::stod(metrics.substr(at + name_and_labels.size() + 2));
}

// One message published by a client of its own (QoS 1), waited for until the broker has it.
void Publish(int port, const std::string& topic, const std::string& payload)
{
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", port, 10), MOSQ_ERR_SUCCESS);
    int mid = 0;
    ASSERT_EQ(mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, false),
              MOSQ_ERR_SUCCESS);
    // Bounded: a few rounds of the client's loop send it and take the acknowledgement.
    for (int i = 0; i < 50 && mosquitto_want_write(m); ++i) mosquitto_loop(m, 20, 1);
    for (int i = 0; i < 10; ++i) mosquitto_loop(m, 20, 1);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
}

std::vector<Json::Value> Journal(const TempDir& dir)
{
    const Outcome o = RunDevhost({"dump", "--history", dir / "h.db", "--alarms", "--json"},
                                 dir.path());
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::vector<Json::Value> out;
    std::istringstream in(o.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(ParseJson(line));
    return out;
}

TEST(DevhostAlarms, RaisedClearedAndAcknowledgedOnceEachAndRestoredAfterARestart)
{
    TempDir dir;
    Broker broker(dir.path());
    Serve(dir, 230, 20);
    FieldSim sim({"--values", dir / "values.txt"});
    WriteFile(dir / "site.json", Config(sim.port()));
    WriteFile(dir / "token", kToken);
    chmod((dir / "token").c_str(), 0600);
    const std::string events = dir / "events.jsonl";
    const std::vector<std::string> args = {
        "--config", dir / "site.json", "--period-ms", "100", "--history", dir / "h.db",
        "--events", events, "--http", "127.0.0.1:0", "--http-token", dir / "token",
        "--mqtt", broker.url()};
    Subscriber live(broker.port(), "devhost/7/alarm/#");

    auto p = std::make_unique<DevhostProcess>(args, dir.path());
    const int http = ListeningPort(*p);
    ASSERT_NE(http, 0) << p->Stderr();
    ASSERT_TRUE(WaitFor(events, [](const auto& e) { return RecordsWith(e, "voltage", 230) >= 2; }))
        << p->Stderr();

    // Beyond both limits: overheat at the first round, overvoltage at the second in a row.
    Serve(dir, 260, 45);
    ASSERT_TRUE(WaitFor(events, [](const auto& e) {
        return Count(e, "overvoltage", "raised") == 1 && Count(e, "overheat", "raised") == 1;
    })) << p->Stderr();
    {
        const auto e = RecordsAndAlarms(events);
        EXPECT_EQ(RecordsBefore(e, "overvoltage", "raised", "voltage", 260), 2);
        EXPECT_EQ(RecordsBefore(e, "overheat", "raised", "temperature", 45), 1);
        for (const Json::Value& a : e)
            if (IsAlarm(a, "overvoltage", "raised")) {
                EXPECT_EQ(a["signal"], "voltage");
                EXPECT_EQ(a["value"].asDouble(), 260);
                EXPECT_EQ(a["limit"].asDouble(), 253);
                EXPECT_EQ(a["level"], "major");
                EXPECT_EQ(a["state"], "active_unacknowledged");
                EXPECT_FALSE(a["since"].asString().empty());
            }
    }
    // Retained: once the broker has it (the subscriber from the start got it), a subscriber
    // that comes then is given it, flagged as retained.
    ASSERT_TRUE(live.WaitForCount("devhost/7/alarm/overvoltage", 1));
    {
        Subscriber late(broker.port(), "devhost/7/alarm/overvoltage");
        ASSERT_TRUE(late.WaitForCount("devhost/7/alarm/overvoltage", 1));
        const Message m = late.On("devhost/7/alarm/overvoltage").front();
        EXPECT_TRUE(m.retain);
        EXPECT_EQ(ParseJson(m.payload)["state"], "active_unacknowledged");
    }
    std::string metrics = http_test::Request("127.0.0.1", http, "GET", "/metrics").body;
    EXPECT_EQ(Sample(metrics, "devhost_alarm_active{device=\"7\",alarm=\"overvoltage\",level=\"major\"}"), 1)
        << metrics;
    EXPECT_EQ(Sample(metrics, "devhost_alarm_active{device=\"7\",alarm=\"comm_loss\",level=\"major\"}"), 0)
        << metrics;
    // The status: active alarms, the worst level first.
    const Json::Value status = ParseJson(http_test::Request("127.0.0.1", http, "GET", "/status.json").body);
    ASSERT_EQ(status["alarms"].size(), 2u) << status;
    EXPECT_EQ(status["alarms"][0]["alarm"], "overheat");
    EXPECT_EQ(status["alarms"][1]["alarm"], "overvoltage");
    // The page has its place for them, above the device table.
    const std::string page = http_test::Request("127.0.0.1", http, "GET", "/").body;
    ASSERT_NE(page.find("<div id=\"alarms\""), std::string::npos);
    EXPECT_LT(page.find("<div id=\"alarms\""), page.find("<table id=\"devices\">"));

    // Acknowledged over HTTP: not without the token, then with it.
    const std::string ack = "/api/devices/7/alarms/overvoltage/ack";
    EXPECT_EQ(http_test::Request("127.0.0.1", http, "POST", ack).status, 401);
    EXPECT_EQ(http_test::Request("127.0.0.1", http, "POST", ack,
                                 {{"Authorization", "Bearer wrong-token-0123456789"}})
                  .status,
              401);
    const std::vector<std::pair<std::string, std::string>> bearer = {
        {"Authorization", std::string("Bearer ") + kToken}};
    EXPECT_EQ(http_test::Request("127.0.0.1", http, "POST", "/api/devices/7/alarms/nope/ack", bearer)
                  .status,
              404);
    const http_test::Reply acked = http_test::Request("127.0.0.1", http, "POST", ack, bearer);
    ASSERT_EQ(acked.status, 200) << acked.body;
    EXPECT_TRUE(ParseJson(acked.body)["acknowledged"].asBool());
    EXPECT_EQ(ParseJson(acked.body)["alarm"]["state"], "active_acknowledged");
    const http_test::Reply again = http_test::Request("127.0.0.1", http, "POST", ack, bearer);
    EXPECT_FALSE(ParseJson(again.body)["acknowledged"].asBool()) << again.body;

    // Acknowledged over MQTT; sent again until devhost has subscribed, which it does in the
    // background: a second one finds nothing to acknowledge.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 60; ++i) {
            Publish(broker.port(), "devhost/7/alarm/overheat/ack", "");
            if (WaitForEvents(events, 1, [](const Json::Value& e) {
                    return IsAlarm(e, "overheat", "acknowledged") && e["by"] == "mqtt";
                }, 500))
                return true;
        }
        return false;
    }()) << p->Stderr();

    // Back inside the hysteresis: nothing clears however many rounds.
    Serve(dir, 250, 45);
    ASSERT_TRUE(WaitFor(events, [](const auto& e) { return RecordsWith(e, "voltage", 250) >= 4; }));
    // And out of it: cleared at the second round in a row; acknowledged before, so cleared.
    Serve(dir, 240, 45);
    ASSERT_TRUE(WaitFor(events, [](const auto& e) { return Count(e, "overvoltage", "cleared") == 1; }));
    {
        const auto e = RecordsAndAlarms(events);
        EXPECT_EQ(RecordsBefore(e, "overvoltage", "cleared", "voltage", 240), 2);
        EXPECT_EQ(Count(e, "overvoltage", "raised"), 1u);
        EXPECT_EQ(Count(e, "overvoltage", "acknowledged"), 1u);
        EXPECT_EQ(Count(e, "overheat", "acknowledged"), 1u);
        for (const Json::Value& a : e)
            if (IsAlarm(a, "overvoltage", "cleared")) {
                EXPECT_EQ(a["state"], "cleared");
                EXPECT_EQ(a["limit"].asDouble(), 248);
                EXPECT_EQ(a["value"].asDouble(), 240);
            }
    }
    // Cleared and acknowledged: the retained message is removed by an empty one.
    ASSERT_TRUE(live.WaitForPayload("devhost/7/alarm/overvoltage", ""));
    {
        const std::vector<Message> on = live.On("devhost/7/alarm/overvoltage");
        EXPECT_EQ(on.size(), 3u);  // raised, acknowledged, cleared
        EXPECT_EQ(on.back().payload, "");
        EXPECT_EQ(ParseJson(live.On("devhost/7/alarm/overheat").back().payload)["state"],
                  "active_acknowledged");
    }
    metrics = http_test::Request("127.0.0.1", http, "GET", "/metrics").body;
    EXPECT_EQ(Sample(metrics, "devhost_alarm_active{device=\"7\",alarm=\"overvoltage\",level=\"major\"}"), 0);
    EXPECT_EQ(Sample(metrics, "devhost_alarm_active{device=\"7\",alarm=\"overheat\",level=\"critical\"}"), 1);

    p->Signal(SIGTERM);
    Outcome o = p->Wait();
    EXPECT_EQ(o.exit_code, 0) << o.err;
    p.reset();

    // The journal: every change, in order, with its value and limit.
    std::vector<std::string> seen;
    for (const Json::Value& j : Journal(dir)) seen.push_back(j["alarm"].asString() + " " + j["state"].asString());
    std::vector<std::string> overvoltage;
    for (const std::string& s : seen)
        if (s.rfind("overvoltage ", 0) == 0) overvoltage.push_back(s);
    EXPECT_EQ(overvoltage, (std::vector<std::string>{"overvoltage active_unacknowledged",
                                                     "overvoltage active_acknowledged",
                                                     "overvoltage cleared"}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "overheat active_acknowledged"), 1);

    // A restart with the temperature still high: overheat is active, acknowledged, and not
    // raised again; it clears once the temperature falls.
    const std::size_t before = ReadEvents(events).size();
    p = std::make_unique<DevhostProcess>(args, dir.path());
    const int http2 = ListeningPort(*p);
    ASSERT_NE(http2, 0) << p->Stderr();
    auto since_restart = [&] {
        const std::vector<Json::Value> all = ReadEvents(events);
        std::vector<Json::Value> out;
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i]["device"].asInt64() == kDevice &&
                (all[i]["event"] == "record" || all[i]["event"] == "alarm"))
                out.push_back(all[i]);
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RecordsWith(since_restart(), "temperature", 45) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(RecordsWith(since_restart(), "temperature", 45), 3u);
    EXPECT_EQ(Count(since_restart(), "overheat", "raised"), 0u);
    EXPECT_NE(p->Stderr().find("1 alarm(s) not cleared at the last stop, restored from the alarm journal"),
              std::string::npos)
        << p->Stderr();
    const Json::Value listed =
        ParseJson(http_test::Request("127.0.0.1", http2, "GET", "/api/devices/7/alarms").body);
    ASSERT_EQ(listed["alarms"].size(), 3u) << listed;  // overvoltage, overheat, comm_loss
    EXPECT_EQ(listed["alarms"][1]["alarm"], "overheat");
    EXPECT_EQ(listed["alarms"][1]["state"], "active_acknowledged");
    EXPECT_EQ(listed["alarms"][0]["state"], "cleared");
    EXPECT_EQ(http_test::Request("127.0.0.1", http2, "GET", "/api/devices/8/alarms").status, 404);
    Serve(dir, 240, 30);
    ASSERT_TRUE(WaitFor(events, [](const auto& e) { return Count(e, "overheat", "cleared") == 1; }));
    for (const Json::Value& a : since_restart())
        if (IsAlarm(a, "overheat", "cleared")) {
            EXPECT_EQ(a["state"], "cleared");
        }
    p->Signal(SIGTERM);
    o = p->Wait();
    EXPECT_EQ(o.exit_code, 0) << o.err;
}

}  // namespace

#else
TEST(DevhostAlarms, NeedMqttAndHttp)
{
    GTEST_SKIP() << "devhost was built without MQTT or HTTP";
}
#endif
