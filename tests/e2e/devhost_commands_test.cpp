// Commands and queries to one device of a running devhost over HTTP: the token, the driver's
// answer in that device's events only, the errors, a 320 that holds off one device's polling,
// a flood that the queue bounds while the others keep polling, and devhost command / query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"

using namespace devhost_test;

namespace {

// Both ids appear in the config, in the URL path and in the events. The client cases further down
// spell them out as the text 1001 and 1002, so a change here has to be made there too; 9999 must
// stay out of the config, because the tests use it as the unknown device.
constexpr uint32_t kA = 1001;
constexpr uint32_t kB = 1002;
const std::string kToken = "c0mmand-t0ken-0123456789abcdef";

// Text that does not parse gives a null value instead of an exception. A lookup in it is null as
// well, so a check such as isString() on a member simply fails, and a loop over its members runs
// zero times.
Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errors)) return Json::Value();
    return v;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers Bearer(const std::string& token)
{
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

http_test::Reply Post(int port, uint32_t device, const std::string& body, const Headers& headers)
{
    return http_test::Request("127.0.0.1", port, "POST",
                              "/api/devices/" + std::to_string(device) + "/commands", headers,
                              body, 30000);
}

// The file ends in a newline that the requests do not send, so the 200 answers also show that
// devhost compares the token without its line end. The mode is set after the write because chmod
// needs an existing file.
std::string TokenFile(const TempDir& dir)
{
    const std::string path = dir / "http-token";
    WriteFile(path, kToken + "\n");
    chmod(path.c_str(), 0600);
    return path;
}

// Counts over all devices, where EventsOf is given one id. The kind is compared as text, not as a
// pointer, because it is converted to a Json::Value first.
std::size_t Count(const std::vector<Json::Value>& events, const char* kind)
{
    std::size_t n = 0;
    for (const Json::Value& e : events) n += e["event"] == kind ? 1 : 0;
    return n;
}

// Two mirelo devices behind fieldsims, the listener with the token.
class DevhostCommands : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, so the directory goes last, after the
    // process that writes into it and the simulators it talks to. It also has to precede events,
    // whose initializer uses it.
    TempDir dir;
    FieldSim sim_a;
    FieldSim sim_b;
    std::string events = dir / "events.jsonl";
    std::unique_ptr<DevhostProcess> devhost;
    int port = 0;

    // The ASSERT macros return without a value and so need a void function; that is why the port
    // is left in a member instead of being returned.
    void Start(uint32_t period_ms = 100)
    {
        // The config must exist before the process starts. Listening on port 0 lets the system
        // choose a free port, so the real number has to be learnt from the running process
        // afterwards.
        WriteFile(dir / "config.json", ConfigText({Device(kA, sim_a.port()), Device(kB, sim_b.port())}));
        devhost = std::make_unique<DevhostProcess>(
            std::vector<std::string>{"--config", dir / "config.json", "--history", dir / "h.db",
                                     "--events", events, "--period-ms",
                                     std::to_string(period_ms), "--http", "127.0.0.1:0",
                                     "--http-token", TokenFile(dir)},
            dir.path());
        port = ListeningPort(*devhost);
        ASSERT_NE(port, 0) << devhost->Stderr();
        // Both have completed a round: their data are ready.
        for (uint32_t id : {kA, kB})
            ASSERT_TRUE(WaitForEvents(events, 1, [id](const Json::Value& e) {
                // A record marks a completed round. Before one, a query would be answered 数据未就绪
                // and not the text that the query test expects.
                return e["event"] == "record" && e["device"].asUInt() == id;
            })) << devhost->Stderr();
    }
};

TEST_F(DevhostCommands, AWriteNeedsTheTokenAndReachesOnlyItsDevice)
{
    Start();
    const std::string body = R"({"code": 310, "payload": {"signal_id": "A1"}})";
    // Without the token, and with a wrong one: 401, and nothing is sent.
    for (const Headers& h : {Headers{{"Content-Type", "application/json"}},
                             Bearer("wrong-token-0123456789abcdef")}) {
        const http_test::Reply r = Post(port, kA, body, h);
        EXPECT_EQ(r.status, 401) << r.body;
        // rfind with position 0 can match only at the start, so this tests that the header begins
        // with Bearer, whatever parameters follow.
        EXPECT_EQ(r.Header("www-authenticate").rfind("Bearer", 0), 0u);
        EXPECT_TRUE(Parse(r.body)["error"].isString()) << r.body;
    }
    const http_test::Reply ok = Post(port, kA, body, Bearer(kToken));
    ASSERT_EQ(ok.status, 200) << ok.body;
    const Json::Value answer = Parse(ok.body);
    EXPECT_EQ(answer["result"], 0) << ok.body;
    EXPECT_EQ(answer["device"].asUInt(), kA);

    // ReadEvents takes the file as it stands at that moment, so the test first waits until the
    // command's line has been written.
    ASSERT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) { return e["event"] == "command"; }));
    const auto all = ReadEvents(events);
    const auto commands = EventsOf(all, "command", kA);
    ASSERT_EQ(commands.size(), 1u) << "the refused writes sent nothing";
    // The count above is for one device and this one is for all; both being 1 leaves no command
    // for the other device.
    EXPECT_EQ(Count(all, "command"), 1u) << "device " << kB << " got nothing";
    EXPECT_EQ(commands[0]["source"], "http");
    EXPECT_EQ(commands[0]["code"], 310);
    EXPECT_EQ(commands[0]["result"], 0);
    // The payload was posted as a JSON object with a space after the colon and is logged without
    // it: it was parsed and written again in compact form. Text given to the command-line client
    // keeps its space, as the client test checks.
    EXPECT_EQ(commands[0]["payload"], R"({"signal_id":"A1"})");
    EXPECT_EQ(ReadFile(events).find(kToken), std::string::npos) << "no token in the events";
}

TEST_F(DevhostCommands, RequestsThatCannotBeCarriedOutSayWhy)
{
    Start();
    // Each case has one thing wrong. The unknown device gets a valid body, and the bad bodies go
    // to a known device with the right token. 4294967296 is 2^32, one more than the largest
    // unsigned 32-bit value, 4294967295.
    const struct {
        const char* what;
        uint32_t device;
        std::string body;
        int status;
    } cases[] = {
        {"an unknown device", 9999, R"({"code": 310})", 404},
        {"a body that is no JSON", kA, "{code: 310", 400},
        {"a JSON array", kA, "[310]", 400},
        {"no code", kA, R"({"payload": {}})", 400},
        {"a code as text", kA, R"({"code": "310"})", 400},
        {"a code that is no integer", kA, R"({"code": 3.5})", 400},
        {"a code beyond 32 bits", kA, R"({"code": 4294967296})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const http_test::Reply r = Post(port, c.device, c.body, Bearer(kToken));
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_TRUE(Parse(r.body)["error"].isString()) << r.body;
    }
    // This GET carries no token and still gets 404, not 401: the device is looked up without
    // asking for one.
    const http_test::Reply unknown =
        http_test::Request("127.0.0.1", port, "GET", "/api/devices/9999/values/Ua");
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    // None of them reached a device.
    EXPECT_EQ(Count(ReadEvents(events), "command"), 0u);
}

TEST_F(DevhostCommands, AQueryAnswersTheDriversTextWithItsMeaning)
{
    Start();
    // The %20 in the path has to arrive as a space, so the name checked in the answer and in the
    // event is "Ua max".
    const http_test::Reply r = http_test::Request(
        "127.0.0.1", port, "GET", "/api/devices/" + std::to_string(kB) + "/values/Ua%20max");
    // The driver's refusal of the variable is still an answer, so the status is 200 and the
    // refusal is in the text.
    ASSERT_EQ(r.status, 200) << r.body;
    const Json::Value v = Parse(r.body);
    EXPECT_EQ(v["device"].asUInt(), kB);
    EXPECT_EQ(v["name"], "Ua max");
    EXPECT_EQ(v["text"], "不支持变量");
    EXPECT_EQ(v["meaning"], "variable not supported");
    // The driver's bytes themselves, not escapes.
    EXPECT_NE(r.body.find("不支持变量"), std::string::npos) << r.body;
    ASSERT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) { return e["event"] == "query"; }));
    const auto queries = EventsOf(ReadEvents(events), "query", kB);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["source"], "http");
    EXPECT_EQ(queries[0]["name"], "Ua max");
    EXPECT_EQ(queries[0]["error"], "不支持变量");
    EXPECT_EQ(queries[0]["meaning"], "variable not supported");
    EXPECT_TRUE(EventsOf(ReadEvents(events), "query", kA).empty());
}

TEST_F(DevhostCommands, A320HoldsOffThatDevicesPollingAndNoOthers)
{
    Start();
    const http_test::Reply r =
        Post(port, kA, R"({"code": 320, "payload": {"signal_id": "A1"}})", Bearer(kToken));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r.body)["result"], 0);

    // The polls of each device after the command, in the order they were written.
    struct After {
        std::vector<Json::Value> a, b;
    };
    // Reads the whole file again on each call. Polls before the command's line are skipped, so the
    // split relies on the file's order and not on the time stamps.
    auto after = [&] {
        After out;
        bool seen = false;
        for (const Json::Value& e : ReadEvents(events)) {
            if (e["event"] == "command" && e["device"].asUInt() == kA) seen = true;
            if (!seen || e["event"] != "poll") continue;
            (e["device"].asUInt() == kA ? out.a : out.b).push_back(e);
        }
        return out;
    };
    auto completed = [](const std::vector<Json::Value>& polls) {
        std::size_t n = 0;
        for (const Json::Value& p : polls) n += p["completed"].asBool() ? 1 : 0;
        return n;
    };
    // Counts every poll of the held device but only completed ones of the other, since the held
    // one is expected to complete none.
    ASSERT_TRUE(Eventually([&] {
        const After x = after();
        return x.a.size() >= 3 && completed(x.b) >= 3;
    })) << devhost->Stderr();
    // A new snapshot, which may hold more polls than the wait saw; the checks below apply to all
    // of them.
    const After x = after();
    EXPECT_EQ(completed(x.a), 0u) << "the 320 holds the device's polling off";
    for (const Json::Value& p : x.a)
        EXPECT_EQ(p["failure"]["error"], "returned without connecting") << p.toStyledString();
    EXPECT_EQ(completed(x.b), x.b.size()) << "the other device polls on";
}

TEST_F(DevhostCommands, TheClientsAnswerAndSayWhyNotWithTheirStatus)
{
    Start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string token = dir / "http-token";
    // Status 0 means the driver answered, even when its result is -1. The failures are told apart:
    // 8 for the missing token, 9 for an unknown device, 7 when nothing listens and 1 for a wrong
    // command line. A null out means that standard error must say something instead.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* out;  // in standard output, when the driver answered
    } cases[] = {
        {"a command", {"command", "--url", url, "--token-file", token, "--device", "1001",
                       "310:{\"signal_id\": \"A1\"}"}, 0, "\"result\":0"},
        {"a command whose payload is no JSON", {"command", "--url", url, "--token-file", token,
                                                "--device", "1001", "310:abc"}, 0,
         "\"result\":-1"},
        {"a query", {"query", "--url", url, "--device", "1002", "Ua"}, 0,
         "\"meaning\":\"variable not supported\""},
        {"a command without the token", {"command", "--url", url, "--device", "1001", "310"}, 8,
         nullptr},
        {"an unknown device", {"query", "--url", url, "--device", "9999", "Ua"}, 9, nullptr},
        {"nobody listening", {"query", "--url", "http://127.0.0.1:1", "--device", "1001", "Ua"},
         7, nullptr},
        {"no device named", {"query", "--url", url, "Ua"}, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each client runs to its end before the next starts, so the command events follow the
        // order of the cases; the indices 0 and 1 below depend on that.
        const Outcome o = RunDevhost(c.args, dir.path());
        EXPECT_EQ(o.exit_code, c.status) << o.err;
        if (c.out != nullptr)
            EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        else
            EXPECT_FALSE(o.err.empty());
    }
    // Only the first two cases get a command as far as the driver; the one without the token
    // leaves no event.
    ASSERT_TRUE(WaitForEvents(events, 2, [](const Json::Value& e) {
        return e["event"] == "command" && e["source"] == "http";
    }));
    const auto commands = EventsOf(ReadEvents(events), "command", kA);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["payload"], R"({"signal_id": "A1"})") << "byte for byte";
    EXPECT_EQ(commands[1]["payload"], "abc");
}

// One device held inside its poll (a fixture plug-in), one polled by fieldsim.
TEST(DevhostCommandFlood, TheQueueIsBoundedAndTheOtherDevicesKeepPolling)
{
    TempDir dir;
    FieldSim sim;
    const std::string hold = dir / "hold";
    WriteFile(hold, "");  // its first poll waits until the file goes
    constexpr uint32_t kHeld = 2001;
    Json::Value held;
    held["type"] = "held_device";
    held["data_id"] = kHeld;
    held["ip"] = "127.0.0.1";
    held["port"] = 502;
    held["hold_file"] = hold;
    // Extends the usual config, so that the ordinary device and the held one run in the same
    // process.
    Json::Value config = Parse(ConfigText({Device(kB, sim.port())}));
    config["plugins"].append(MIRELO_TIMED_PLUGIN_PATH);
    config["devices"].append(held);
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));
    const std::string events = dir / "events.jsonl";
    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--events",
                      events, "--period-ms", "100", "--http", "127.0.0.1:0", "--http-token",
                      TokenFile(dir), "--stop-grace", "1"},
                     dir.path());
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();
    // The flood may start only once the device is inside its poll. Before that, a command could
    // run at once and not take a place in the queue.
    ASSERT_TRUE(Eventually([&] {
        const Json::Value st = Parse(
            http_test::Request("127.0.0.1", port, "GET", "/status.json").body);
        // The id is accepted under either key; a missing one reads as 0 and never equals 2001.
        for (const Json::Value& d : st["devices"])
            if (d["data_id"].asUInt() == kHeld || d["device"].asUInt() == kHeld)
                return d["in_call"].asBool();
        return false;
    })) << "the held device is inside its poll";

    const std::string body = R"({"code": 5})";
    // Written by hand so that it can be sent without waiting for the answer. Content-Length has to
    // match the body, 11 bytes here; otherwise the next request on the same connection would be
    // read from the wrong place.
    const std::string request = "POST /api/devices/" + std::to_string(kHeld) +
                                "/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                kToken + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    constexpr int kTotal = 1000;
    constexpr int kWaiting = 16;
    // Sixteen wait in the queue (their answers come when the device is free); every other one
    // is refused at once, on a connection of its own.
    std::vector<std::unique_ptr<http_test::HttpConnection>> waiting;
    // Nothing is read here: the answers come only after the hold file is gone, so a Read would
    // block. Each request therefore needs its own connection.
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<http_test::HttpConnection>("127.0.0.1", port, 30000));
        waiting.back()->Send(request);
    }
    std::map<int, int> statuses;
    const uint64_t polls_before = EventsOf(ReadEvents(events), "poll", kB).size();
    {
        // One connection carries all 984 refused requests, each answer being read before the next
        // is sent. This works only because a refusal does not wait for the held device.
        http_test::HttpConnection flood("127.0.0.1", port, 30000);
        for (int i = kWaiting; i < kTotal; ++i) {
            flood.Send(request);
            ++statuses[flood.Read().status];
        }
    }
    // Polling of the other device goes on meanwhile.
    EXPECT_TRUE(Eventually([&] {
        // The hold file still exists here, so these three further polls were made while one device
        // was stuck and its queue full.
        return EventsOf(ReadEvents(events), "poll", kB).size() >= polls_before + 3;
    }));
    // Lets the held poll return. It must come before the reads below, which wait for answers that
    // depend on it.
    std::remove(hold.c_str());
    for (auto& c : waiting) ++statuses[c->Read().status];

    int answered = 0;
    for (const auto& [status, n] : statuses) {
        EXPECT_TRUE(status == 200 || status == 429 || status == 504) << status;
        answered += n;
    }
    EXPECT_EQ(answered, kTotal);
    // 1000 sent less 16 kept makes 984 refused.
    EXPECT_EQ(statuses[429], kTotal - kWaiting) << "beyond 16 waiting, busy";
    // Only the sum is fixed: a kept command may be answered 504 and still run later, so the split
    // between the two can vary from run to run.
    EXPECT_EQ(statuses[200] + statuses[504], kWaiting);
    // The sixteen kept ran once the device was free (those answered 504 too), and no other.
    EXPECT_TRUE(WaitForEvents(events, kWaiting, [](const Json::Value& e) {
        return e["event"] == "command" && e["device"].asUInt() == kHeld;
    }));
    // The wait above is satisfied by 16 or more events; this check makes it exactly 16, so no
    // refused command ran.
    EXPECT_EQ(EventsOf(ReadEvents(events), "command", kHeld).size(),
              static_cast<std::size_t>(kWaiting));
    EXPECT_TRUE(EventsOf(ReadEvents(events), "command", kB).empty());
}

}  // namespace
