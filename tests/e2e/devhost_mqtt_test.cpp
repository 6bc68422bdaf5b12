// devhost publishing to a real mosquitto on 127.0.0.1: values after each round, alarm changes,
// retained device and host status, the last will on kill -9, a broker that goes away and comes
// back, and the credentials file.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_MQTT

#include <sys/stat.h>

#include <filesystem>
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


// Registers 182..835 of a record event's hex.
std::vector<unsigned> RegistersOfHex(const std::string& hex)
{
    // The text opens with 8 hex digits that are skipped. After them come 654 registers (835 - 182
    // + 1) of 4 digits each, low byte first: "3412" gives 0x34 | 0x12 << 8 = 0x1234. Index 0 of
    // the result is register 182, the same order RegistersOfPayload uses, so the two vectors can
    // be compared directly. Text that ends early makes substr or stoul throw, which fails the
    // test.
    std::vector<unsigned> regs;
    for (std::size_t at = 8; at + 4 <= 8 + 654 * 4; at += 4)
        regs.push_back(std::stoul(hex.substr(at, 2), nullptr, 16) |
                       (std::stoul(hex.substr(at + 2, 2), nullptr, 16) << 8));
    return regs;
}

std::vector<unsigned> RegistersOfPayload(const Json::Value& v)
{
    std::vector<unsigned> regs;
    // The payload keys registers by decimal address, "182" to "835". A key that is absent reads as
    // 0 in JsonCpp, so it shows up as a difference wherever the record holds something else.
    for (unsigned a = 182; a <= 835; ++a) regs.push_back(v["registers"][std::to_string(a)].asUInt());
    return regs;
}

// Polls the stderr collected so far, every 10 ms, until the text turns up or the time is over. The
// search starts from the beginning of the output each time, so text printed before the call counts
// too: wait for wording that only the awaited event prints.
bool WaitForStderr(const DevhostProcess& p, const std::string& text, int timeout_ms = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Reads the whole events file anew on each call, so it can be used to follow a devhost that is
// still running.
std::size_t RecordCount(const std::string& events, uint32_t device)
{
    return EventsOf(ReadEvents(events), "record", device).size();
}

// "mqtt: P message(s) published, D dropped ..." of the summary: D.
int64_t DroppedInSummary(const std::string& err)
{
    // -1 stands for "no summary line". It differs from any real count, so a check for 0 dropped
    // also fails when devhost printed no summary at all.
    std::smatch m;
    static const std::regex line("mqtt: ([0-9]+) message\\(s\\) published, ([0-9]+) dropped");
    if (!std::regex_search(err, m, line)) return -1;
    return std::stoll(m[2]);
}

// A site with one alarm_device from the test plugin, polled every 20 ms. The tests that use it
// need no FieldSim, and their runs of a few rounds end with exit code 0.
std::string AlarmConfig(uint32_t data_id)
{
    Json::Value c;
    c["plugins"].append(MIRELO_ALARM_PLUGIN_PATH);
    c["period_ms"] = 20;
    Json::Value d;
    d["type"] = "alarm_device";
    d["data_id"] = data_id;
    d["ip"] = "127.0.0.1";
    d["port"] = 1;
    c["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), c);
}

class DevhostMqtt : public ::testing::Test {
protected:
    // The member dir is built before this body runs, although it is declared below. The broker
    // gets its own subdirectory, apart from the site, events and credentials files of the tests.
    DevhostMqtt() { std::filesystem::create_directory(dir / "broker"); }
    TempDir dir;
};

TEST_F(DevhostMqtt, ValuesAfterEachRoundAndRetainedStatus)
{
    // The reader subscribes before devhost starts, because messages that are not retained reach
    // only those subscribed at the time.
    Broker broker(dir / "broker");
    Subscriber sub(broker.port(), "t/#");
    FieldSim sim;
    RefusingPort refusing;
    // 1001 has no named signals (its registers are published), 1002 has two.
    Json::Value named = Device(1002, sim.port(), "3");
    // The two signals differ in width, so both a one-register and a two-register value are
    // compared with the record further down.
    for (const char* name : {"voltage", "energy"}) {
        Json::Value sig;
        sig["name"] = name;
        sig["register"] = std::string(name) == "voltage" ? 200 : 300;
        sig["type"] = std::string(name) == "voltage" ? "u16" : "u32";
        sig["scale"] = 0.1;
        named["signals"].append(sig);
    }
    WriteFile(dir / "site.json",
              ConfigText({Device(1001, sim.port()), named, Device(1003, refusing.port())}));
    const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "3", "--mqtt",
                                  broker.url(), "--mqtt-prefix", "t/", "--host-name", "bench",
                                  "--events", dir / "events.jsonl"},
                                 dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    ASSERT_EQ(o.exit_code, 3) << "device 1003 never answered: " << o.err;
    EXPECT_NE(o.err.find("mqtt: connected to 127.0.0.1:" + std::to_string(broker.port())),
              std::string::npos)
        << o.err;
    EXPECT_EQ(DroppedInSummary(o.err), 0) << o.err;
    // devhost has exited, but its messages may still be on their way to the reader. The calls of
    // On() below do not wait, so they rely on this last message having come in first.
    ASSERT_TRUE(sub.WaitForPayload("t/_host/bench", "offline"));

    const std::vector<Json::Value> events = ReadEvents(dir / "events.jsonl");
    for (uint32_t id : {1001u, 1002u}) {
        const std::string topic = "t/" + std::to_string(id) + "/values";
        const std::vector<Json::Value> records = EventsOf(events, "record", id);
        const std::vector<Message> values = sub.On(topic);
        // Both sizes are asserted, not just expected, because the loop indexes records and values
        // with the same k.
        ASSERT_EQ(records.size(), 3u);
        ASSERT_EQ(values.size(), records.size()) << topic;
        for (std::size_t k = 0; k < values.size(); ++k) {
            SCOPED_TRACE(topic + " round " + std::to_string(k + 1));
            const Json::Value v = ParseJson(values[k].payload);
            EXPECT_EQ(v["device"].asUInt(), id);
            // Message k must carry round k + 1, so this also catches messages that are out of
            // order or sent twice.
            EXPECT_EQ(v["round"].asUInt64(), k + 1);
            // The record's own stamp, with the zone's offset from UTC.
            EXPECT_EQ(v["stamp"].asString().substr(0, 19), records[k]["stamp"].asString());
            // The first 19 characters were compared above. regex_match has to consume everything
            // after them, so a tail of "+02:00" passes, while "Z" or a fraction of a second does
            // not.
            EXPECT_TRUE(std::regex_match(v["stamp"].asString().substr(19),
                                         std::regex("[+-][0-9][0-9]:[0-9][0-9]")))
                << v["stamp"];
            if (id == 1001) {
                // A device publishes either its named signals or its raw registers; the absence of
                // the other member is checked for both kinds.
                EXPECT_FALSE(v.isMember("values"));
                EXPECT_EQ(RegistersOfPayload(v), RegistersOfHex(records[k]["hex"].asString()));
            } else {
                EXPECT_FALSE(v.isMember("registers"));
                ASSERT_EQ(v["values"].size(), 2u);
                for (const char* name : {"voltage", "energy"})
                    EXPECT_DOUBLE_EQ(v["values"][name].asDouble(),
                                     records[k]["values"][name].asDouble())
                        << name;
            }
            EXPECT_FALSE(values[k].retain);
        }
        // Its states as they came (whether the first "never_reached" is seen depends on
        // when the connection came up): ok, and offline at the end; none retained, as a run
        // with --rounds leaves nothing behind.
        const std::vector<Message> status = sub.On("t/" + std::to_string(id) + "/status");
        // Guards the index size() - 2 below. The states are counted from the end, since how many
        // come before the last two depends on when the connection was made.
        ASSERT_GE(status.size(), 2u) << topic;
        EXPECT_EQ(ParseJson(status[status.size() - 2].payload)["state"].asString(), "ok");
        EXPECT_EQ(ParseJson(status.back().payload)["state"].asString(), "offline");
        for (const Message& m : status) {
            EXPECT_FALSE(m.retain);
            EXPECT_EQ(ParseJson(m.payload)["host"].asString(), "bench");
        }
    }
    // An empty list means something only because the host's "offline" was awaited above; without
    // that wait it could just be early.
    EXPECT_TRUE(sub.On("t/1003/values").empty());
    const std::vector<Message> failing = sub.On("t/1003/status");
    ASSERT_GE(failing.size(), 2u);
    const Json::Value first = ParseJson(failing[failing.size() - 2].payload);
    EXPECT_EQ(first["state"].asString(), "never_reached");
    EXPECT_EQ(first["reason"]["step"].asString(), "connect");
    // rfind with position 0 matches only at the start, so this asks whether the text begins with
    // "connect: ".
    EXPECT_EQ(first["reason"]["text"].asString().rfind("connect: ", 0), 0u) << first;
    EXPECT_EQ(ParseJson(failing.back().payload)["state"].asString(), "offline");
    EXPECT_FALSE(sub.On("t/_host/bench").front().retain);
}

TEST_F(DevhostMqtt, AlarmOnEveryStateChange)
{
    Broker broker(dir / "broker");
    // "+" stands for exactly one topic level, here the device id. No --mqtt-prefix is given in
    // this test, so the topics begin with the default "devhost/".
    Subscriber sub(broker.port(), "devhost/+/alarm");
    WriteFile(dir / "site.json", AlarmConfig(7));
    const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "9", "--mqtt",
                                  broker.url(), "--events", dir / "events.jsonl"},
                                 dir.path());
    ASSERT_TRUE(o.exited && o.exit_code == 0) << o.err;
    // The device reports its alarm on every round; only the changes are published: on at
    // calls 2 and 6, off at 4 and 8.
    const std::vector<Json::Value> reports =
        EventsOf(ReadEvents(dir / "events.jsonl"), "threshold_state", 7);
    ASSERT_EQ(reports.size(), 9u);
    ASSERT_TRUE(sub.WaitForCount("devhost/7/alarm", 4));
    // Four alarms are in; the pause gives a surplus fifth, such as a repeat of an unchanged state,
    // time to arrive so that the exact count below can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Message> alarms = sub.On("devhost/7/alarm");
    ASSERT_EQ(alarms.size(), 4u);
    // The first entry is true: the inactive state reported at call 1 is no change and is not
    // published.
    const bool expected[] = {true, false, true, false};
    for (std::size_t k = 0; k < alarms.size(); ++k) {
        const Json::Value a = ParseJson(alarms[k].payload);
        EXPECT_EQ(a["active"].asBool(), expected[k]) << k;
        EXPECT_EQ(a["alarm_id"].asString(), "A001");
        EXPECT_EQ(a["signal"].asString(), "temperature");
        EXPECT_EQ(a["level"].asInt(), 2);
        // The value is compared as text. It is 45 while the alarm is on, above the limit of 40
        // named in the message, and 20 once it is off, when the message is empty.
        EXPECT_EQ(a["value"].asString(), expected[k] ? "45" : "20");
        EXPECT_EQ(a["message"].asString(), expected[k] ? "above 40" : "");
    }
}

TEST_F(DevhostMqtt, LastWillSaysOfflineWhenKilled)
{
    Broker broker(dir / "broker");
    Subscriber sub(broker.port(), "devhost/_host/#");
    WriteFile(dir / "site.json", AlarmConfig(7));
    // Without --rounds devhost polls until a signal ends it.
    DevhostProcess p({"--config", dir / "site.json", "--mqtt", broker.url(), "--host-name",
                      "doomed"},
                     dir.path());
    // The will is handed to the broker when the client connects, so the kill must wait until
    // "online" proves there is a connection.
    ASSERT_TRUE(sub.WaitForPayload("devhost/_host/doomed", "online"));
    // SIGKILL cannot be caught, so devhost has no chance to publish anything itself; the "offline"
    // awaited below has to come from the broker.
    p.Signal(SIGKILL);
    const Outcome o = p.Wait();
    EXPECT_EQ(o.signal, SIGKILL);
    ASSERT_TRUE(sub.WaitForPayload("devhost/_host/doomed", "offline"));
    // A reader that subscribes after the fact gets only what the broker retained. Seeing "offline"
    // here shows that the will replaced the retained "online".
    Subscriber later(broker.port(), "devhost/_host/#");
    ASSERT_TRUE(later.WaitForCount("devhost/_host/doomed", 1));
    EXPECT_EQ(later.On("devhost/_host/doomed")[0].payload, "offline");
}

#ifdef DEVHOST_WITH_HTTP
// Bad input found after the output connected (here: a listening address that is taken) stops
// devhost; its host status must not be left "online".
TEST_F(DevhostMqtt, AnEarlyStopLeavesTheHostOffline)
{
    Broker broker(dir / "broker");
    Subscriber sub(broker.port(), "devhost/_host/#");
    RefusingPort taken;
    WriteFile(dir / "site.json", AlarmConfig(7));
    const Outcome o = RunDevhost({"--config", dir / "site.json", "--mqtt", broker.url(),
                                  "--host-name", "early", "--http",
                                  "127.0.0.1:" + std::to_string(taken.port())},
                                 dir.path());
    ASSERT_TRUE(o.exited && o.exit_code == 1) << o.err;
    // Whether it got as far as connecting is a race; if it did, its last word is "offline".
    if (sub.WaitForCount("devhost/_host/early", 1, 1000)) {
        ASSERT_TRUE(sub.WaitForPayload("devhost/_host/early", "offline", 5000));
        // As in the kill test, a late subscriber checks the retained state and not just the live
        // message.
        Subscriber later(broker.port(), "devhost/_host/#");
        ASSERT_TRUE(later.WaitForCount("devhost/_host/early", 1, 5000));
        EXPECT_EQ(later.On("devhost/_host/early")[0].payload, "offline");
    }
}
#endif

struct Outage {
    // Becomes the last part of the test's name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    // Passed to devhost as --mqtt-queue.
    std::size_t queue;
    bool drops;  // more made while away than the queue holds
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// the struct would be printed as raw bytes, among them a pointer value.
void PrintTo(const Outage& o, std::ostream* os)
{
    *os << o.name;
}

class DevhostMqttOutage : public DevhostMqtt, public ::testing::WithParamInterface<Outage> {};

// The broker stops mid-run and comes back: polling goes on; what was made meanwhile arrives
// afterwards, except the oldest beyond the queue's bound, which the summary counts.
TEST_P(DevhostMqttOutage, BrokerAwayAndBack)
{
    const Outage& c = GetParam();
    Broker broker(dir / "broker");
    // This one reader serves both sides of the outage; nothing below subscribes again after the
    // broker returns.
    Subscriber sub(broker.port(), "t/+/values", true, "outage-reader");
    FieldSim sim;
    WriteFile(dir / "site.json", ConfigText({Device(1001, sim.port())}));
    const std::string events = dir / "events.jsonl";
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "40", "--mqtt", broker.url(),
                      "--mqtt-prefix", "t/", "--mqtt-queue", std::to_string(c.queue),
                      "--events", events},
                     dir.path());
    // At least three values are through before the broker stops, which is why the first missing
    // round must be later than 3.
    ASSERT_TRUE(sub.WaitForCount("t/1001/values", 3));

    broker.Stop();
    // The count at the loss is taken only after devhost has noticed it, so the 25 further rounds
    // are all made while it knows the broker is away.
    ASSERT_TRUE(WaitForStderr(p, "mqtt: lost the broker")) << p.Stderr();
    const std::size_t at_loss = RecordCount(events, 1001);
    // The newest round the reader had when the broker went: what came after it waited in the
    // queue, oldest first.
    uint64_t delivered_before = 0;
    for (const Message& m : sub.On("t/1001/values"))
        delivered_before = std::max(delivered_before, ParseJson(m.payload)["round"].asUInt64());
    // More rounds while away than the small queue holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // At 40 ms a round, 25 rounds take about a second; the 30 s are only a limit for a stalled
    // run. Against a queue of 5 they leave some 20 rounds too many, against 10000 none.
    while (RecordCount(events, 1001) < at_loss + 25 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tells the two ways out of the loop apart: enough rounds, or the deadline.
    ASSERT_GE(RecordCount(events, 1001), at_loss + 25);

    broker.Start();
    ASSERT_TRUE(WaitForStderr(p, "is back", 30000)) << p.Stderr();
    // Read after the message was seen, so it may include a few rounds made since the reconnect.
    // The checks that use it are upper bounds and allow for that.
    const std::size_t at_return = RecordCount(events, 1001);
    // Builds a predicate for WaitFor that holds once any message carries this round or a later
    // one. It says nothing about the rounds in between; those are checked one by one at the end.
    auto has_round = [](std::size_t round) {
        return [round](const std::vector<Message>& all) {
            for (const Message& m : all)
                if (ParseJson(m.payload)["round"].asUInt64() >= round) return true;
            return false;
        };
    };
    // Rounds beyond at_return were made after the reconnect, so their arrival shows that
    // publishing goes on, not just that the queue was emptied.
    ASSERT_TRUE(sub.WaitFor(has_round(at_return + 3), 30000));
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited && o.exit_code == 0) << o.err;
    // Counted after the exit, when the events file no longer grows. Its last round is the newest,
    // so it must arrive whatever the queue had to drop.
    const std::size_t rounds = RecordCount(events, 1001);
    ASSERT_TRUE(sub.WaitFor(has_round(rounds), 20000));

    // A set, because a message in flight when the connection broke is sent again and may arrive
    // twice.
    std::set<uint64_t> got;
    for (const Message& m : sub.On("t/1001/values")) got.insert(ParseJson(m.payload)["round"].asUInt64());
    std::vector<uint64_t> missing;
    for (uint64_t r = 1; r <= rounds; ++r)
        if (got.count(r) == 0) missing.push_back(r);
    const int64_t dropped = DroppedInSummary(o.err);
    // Ties devhost's own count to what the reader lacks. A missing summary gives -1 and fails here
    // as well.
    EXPECT_EQ(dropped, static_cast<int64_t>(missing.size())) << o.err;
    if (!c.drops) {
        EXPECT_TRUE(missing.empty());
        return;
    }
    // front() and back() need an element. For the span check below, suppose rounds 12 to 36 are
    // missing except 13: 36 - 12 + 1 - 24 = 1 round was kept inside the run, and up to 4 are
    // allowed.
    ASSERT_FALSE(missing.empty());
    // The oldest of the outage went, in one run but for the few that were in flight when the
    // broker went (sent again on the new connection); the newest of it were kept.
    EXPECT_LE(missing.back() - missing.front() + 1 - missing.size(), 4u);
    // The oldest: the run begins with the first rounds the broker never took (give or take
    // those in flight), not after the queue's worth of the outage.
    EXPECT_LE(missing.front(), delivered_before + 4) << "delivered before " << delivered_before;
    EXPECT_GT(missing.front(), 3u);
    // Nothing made after the return may be lost. For the bound that follows: with 10 records at
    // the loss, 40 at the return and 24 missing, 30 - 24 = 6 were kept, within 5 + 20. The 20
    // leaves room for rounds made between the events and the moments they were counted.
    EXPECT_LE(missing.back(), at_return);
    // Queue bound: what was made while away, less the dropped, fitted the queue.
    EXPECT_LE(at_return - at_loss - missing.size(), c.queue + 20);
}

INSTANTIATE_TEST_SUITE_P(Queue, DevhostMqttOutage,
                         ::testing::Values(Outage{"large_queue_nothing_lost", 10000, false},
                                           Outage{"small_queue_oldest_dropped", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevhostMqtt, CredentialsFromAPrivateFile)
{
    const std::string password = "s3cret-Word";
    // Needs mosquitto_passwd on the PATH. The password goes through a shell unquoted, so it must
    // hold no characters special to the shell.
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + (dir / "passwd") + " bench " + password +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    Broker broker(dir / "broker",
                  "allow_anonymous false\npassword_file " + (dir / "passwd") + "\n");
    // User name on the first line, password on the second.
    WriteFile(dir / "auth", "bench\n" + password + "\n");
    WriteFile(dir / "site.json", AlarmConfig(7));

    // The mode is set explicitly because the one a new file gets depends on the umask. Being
    // readable by others is enough for devhost to stop with exit code 1.
    chmod((dir / "auth").c_str(), 0644);
    const Outcome open = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--mqtt",
                                     broker.url(), "--mqtt-auth", dir / "auth"},
                                    dir.path());
    EXPECT_TRUE(open.exited && open.exit_code == 1) << open.err;
    EXPECT_NE(open.err.find("is open to group or others"), std::string::npos) << open.err;

    chmod((dir / "auth").c_str(), 0600);
    // The same file with only its mode changed, so the success here is down to the permissions.
    // This is also the first run in the test to write events, which are searched for the password
    // below.
    const Outcome ok = RunDevhost({"--config", dir / "site.json", "--rounds", "2", "--mqtt",
                                   broker.url(), "--mqtt-auth", dir / "auth", "--events",
                                   dir / "events.jsonl"},
                                  dir.path());
    ASSERT_TRUE(ok.exited && ok.exit_code == 0) << ok.err;
    EXPECT_NE(ok.err.find("mqtt: connected to"), std::string::npos) << ok.err;
    EXPECT_EQ(ok.err.find(password), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "events.jsonl").find(password), std::string::npos);
    EXPECT_EQ(DroppedInSummary(ok.err), 0) << ok.err;

    // Without credentials the broker refuses: devhost says so and polls on, and the run ends
    // with the status of messages not delivered, saying how many.
    const Outcome refused = RunDevhost({"--config", dir / "site.json", "--rounds", "2", "--mqtt",
                                        broker.url()},
                                       dir.path());
    ASSERT_TRUE(refused.exited && refused.exit_code == 6) << refused.err;
    EXPECT_NE(refused.err.find("refused the connection"), std::string::npos) << refused.err;
    // The count must start with 1 to 9, so a line reporting 0 undelivered messages would not
    // match.
    EXPECT_TRUE(std::regex_search(refused.err,
                                  std::regex("mqtt: [1-9][0-9]* message\\(s\\) of this run were "
                                             "not delivered; exit status 6")))
        << refused.err;
}

// A plain TEST with its own directory: each case must be refused as bad input, so no broker is
// started.
TEST(DevhostMqttOptions, BadOptionsAreRefused)
{
    TempDir dir;
    WriteFile(dir / "site.json", AlarmConfig(7));
    // Each case holds the arguments to add and a part of the error expected on stderr.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--mqtt", "tcp://127.0.0.1:1883"}, "option --mqtt needs mqtt://HOST[:PORT]"},
        {{"--mqtt", "mqtts://127.0.0.1"}, "an mqtts:// broker needs --mqtt-ca FILE"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"}, "are for an mqtts:// broker"},
        {{"--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", "ca.pem", "--mqtt-cert", "c.pem"},
         "--mqtt-cert and --mqtt-key go together"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-layout", "tree"}, "option --mqtt-layout needs"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-queue-bytes", "1K"},
         "option --mqtt-queue-bytes needs a size from 4K to 1G"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-queue-bytes", "2G"},
         "option --mqtt-queue-bytes needs a size"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-discovery", "ha/#"},
         "option --mqtt-discovery needs a topic prefix without wildcards"},
        {{"--mqtt-discovery", "homeassistant"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://user:pw@127.0.0.1"}, "a user name and password go in the --mqtt-auth"},
        {{"--mqtt", "mqtt://127.0.0.1:0"}, "option --mqtt needs a port from 1 to 65535"},
        {{"--mqtt-prefix", "x/"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-queue", "0"}, "option --mqtt-queue needs"},
        {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", "/nonexistent/auth"},
         "cannot read the MQTT credentials file /nonexistent/auth"},
    };
    for (const auto& c : cases) {
        // With --rounds 1 a run that wrongly accepts its options still ends by itself instead of
        // polling on.
        std::vector<std::string> args = {"--config", dir / "site.json", "--rounds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunDevhost(args, dir.path());
        // EXPECT, not ASSERT, so that one failing case does not hide the ones after it.
        EXPECT_TRUE(o.exited && o.exit_code == 1) << c.message << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

}  // namespace

#else

// Shares its suite name with the fixture above, which googletest would reject within one program;
// the #else ensures only one of them is compiled. The skip keeps the lack of MQTT visible in the
// test report.
TEST(DevhostMqtt, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without libmosquitto";
}

#endif
