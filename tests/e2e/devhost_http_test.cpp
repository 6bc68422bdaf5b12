// devhost --http: the Prometheus metrics, /status.json and the status page, checked against the
// events of the same run; the page loaded in headless Chromium, where there is one.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_HTTP

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <tuple>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"
#include "local_ports.h"

using namespace devhost_test;

namespace {

constexpr uint32_t kHealthy = 1001;
constexpr uint32_t kRefused = 1002;

// A healthy device with two named signals beside one whose port refuses.
std::string SiteConfig(int sim_port, int refused_port)
{
    Json::Value healthy = Device(kHealthy, sim_port, "3");
    Json::Value& signals = healthy["signals"];
    Json::Value volts;
    volts["name"] = "voltage";
    volts["register"] = 200;
    volts["type"] = "u16";
    volts["scale"] = 0.1;
    signals.append(volts);
    Json::Value amps;
    amps["name"] = "current \"L1\"";  // a name that needs escaping in a label
    amps["register"] = 210;
    amps["type"] = "u16";
    signals.append(amps);
    return ConfigText({healthy, Device(kRefused, refused_port)});
}

std::string Get(int port, const std::string& path, std::string* content_type = nullptr)
{
    const http_test::Reply res = http_test::Request("127.0.0.1", port, "GET", path);
    if (res.status != 200)
        throw std::runtime_error("GET " + path + ": status " + std::to_string(res.status));
    if (content_type) *content_type = res.Header("content-type");
    return res.body;
}

// The samples of a Prometheus text exposition: "name{labels}" -> value; and the families that
// have both a HELP and a TYPE line.
struct Scrape {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;

    explicit Scrape(const std::string& text)
    {
        std::istringstream in(text);
        std::string line;
        std::set<std::string> helped;
        static const std::regex sample(R"(^([a-z_]+(\{.*\})?) (\S+)$)");
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.rfind("# HELP ", 0) == 0) {
                helped.insert(line.substr(7, line.find(' ', 7) - 7));
            } else if (line.rfind("# TYPE ", 0) == 0) {
                const std::string rest = line.substr(7);
                const std::string name = rest.substr(0, rest.find(' '));
                EXPECT_EQ(helped.count(name), 1u) << "TYPE without HELP: " << line;
                types[name] = rest.substr(rest.find(' ') + 1);
            } else if (std::regex_match(line, m, sample)) {
                EXPECT_EQ(samples.count(m[1]), 0u) << "twice: " << line;
                samples[m[1]] = m[3] == "+Inf" ? INFINITY : std::stod(m[3]);
            } else {
                ADD_FAILURE() << "not a line of the text format: " << line;
            }
        }
    }
    double At(const std::string& series) const
    {
        const auto it = samples.find(series);
        if (it == samples.end()) throw std::runtime_error("no series " + series);
        return it->second;
    }
    bool Has(const std::string& series) const { return samples.count(series) != 0; }
};

std::string Dev(uint32_t id)
{
    return "device=\"" + std::to_string(id) + "\"";
}

class DevhostHttp : public ::testing::Test {
protected:
    FieldSim sim;
    RefusingPort refused;
    TempDir dir;
};

// One poll per device (the period is a minute), so that nothing moves while the test reads:
// every series must then say exactly what the events said.
TEST_F(DevhostHttp, MetricsAndStatusAgreeWithTheEvents)
{
    WriteFile(dir / "site.json", SiteConfig(sim.port(), refused.port()));
    const std::string events = dir / "events.jsonl";
    // Both polls at once, not at their points of the minute.
    std::vector<std::string> args = {"--config", dir / "site.json", "--period-ms", "60000",
                                     "--no-spread", "--http", "127.0.0.1:0", "--events", events,
                                     "--host-name", "bench-1"};
#ifdef DEVHOST_WITH_MQTT
    // A broker that is not there: the messages wait in the queue.
    args.insert(args.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(ClosedPort())});
#endif
    DevhostProcess p(args, dir.path());
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();
    ASSERT_TRUE(WaitForEvents(events, 2, [](const Json::Value& e) {
        return e["event"] == "poll";
    }));
    ASSERT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "history" && e["stored"].asBool();
    }));

    std::string type;
    const Scrape m(Get(port, "/metrics", &type));
    EXPECT_EQ(type.rfind("text/plain; version=0.0.4", 0), 0u) << type;
    const std::vector<Json::Value> all = ReadEvents(events);

    const std::map<std::string, std::string> families = {
        {"devhost_polls_total", "counter"},
        {"devhost_rounds_total", "counter"},
        {"devhost_poll_failures_total", "counter"},
        {"devhost_round_duration_seconds", "histogram"},
        {"devhost_up", "gauge"},
        {"devhost_last_round_timestamp_seconds", "gauge"},
        {"devhost_signal_value", "gauge"},
        {"devhost_history_records_stored_total", "counter"},
        {"devhost_history_bytes_stored_total", "counter"},
        {"devhost_history_records_not_stored_total", "counter"},
        {"devhost_history_queue_length", "gauge"},
#ifdef DEVHOST_WITH_MQTT
        {"devhost_mqtt_connected", "gauge"},
        {"devhost_mqtt_queue_length", "gauge"},
        {"devhost_mqtt_messages_published_total", "counter"},
        {"devhost_mqtt_messages_dropped_total", "counter"},
#endif
    };
    for (const auto& f : families) EXPECT_EQ(m.types.count(f.first) ? m.types.at(f.first) : "", f.second) << f.first;

    for (uint32_t id : {kHealthy, kRefused}) {
        SCOPED_TRACE("device " + std::to_string(id));
        const std::vector<Json::Value> polls = EventsOf(all, "poll", id);
        ASSERT_EQ(polls.size(), 1u);
        const bool completed = polls[0]["completed"].asBool();
        EXPECT_EQ(completed, id == kHealthy);
        EXPECT_EQ(m.At("devhost_polls_total{" + Dev(id) + "}"), 1);
        EXPECT_EQ(m.At("devhost_rounds_total{" + Dev(id) + "}"), completed ? 1 : 0);
        EXPECT_EQ(m.At("devhost_up{" + Dev(id) + "}"), completed ? 1 : 0);
        const double seconds = polls[0]["ms"].asDouble() / 1000.0;
        for (const char* le : {"0.005", "0.01", "0.02", "0.04", "0.08", "0.16", "0.32", "0.64",
                               "1.28", "2.56", "5.12", "10.24"})
            EXPECT_EQ(m.At("devhost_round_duration_seconds_bucket{" + Dev(id) + ",le=\"" + le +
                           "\"}"),
                      completed && seconds <= std::stod(le) ? 1 : 0)
                << le;
        EXPECT_EQ(m.At("devhost_round_duration_seconds_bucket{" + Dev(id) + ",le=\"+Inf\"}"),
                  completed ? 1 : 0);
        EXPECT_EQ(m.At("devhost_round_duration_seconds_count{" + Dev(id) + "}"), completed ? 1 : 0);
        EXPECT_NEAR(m.At("devhost_round_duration_seconds_sum{" + Dev(id) + "}"),
                    completed ? seconds : 0.0, 1e-9);
        if (completed) {
            EXPECT_NEAR(m.At("devhost_last_round_timestamp_seconds{" + Dev(id) + "}"),
                        static_cast<double>(std::time(nullptr)), 30.0);
        } else {
            EXPECT_FALSE(m.Has("devhost_last_round_timestamp_seconds{" + Dev(id) + "}"));
            EXPECT_EQ(polls[0]["failure"]["step"].asString(), "connect");
            EXPECT_EQ(m.At("devhost_poll_failures_total{" + Dev(id) + ",reason=\"connect\"}"), 1);
        }
    }
    const std::vector<Json::Value> records = EventsOf(all, "record", kHealthy);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_DOUBLE_EQ(m.At("devhost_signal_value{" + Dev(kHealthy) + ",signal=\"voltage\"}"),
                     records[0]["values"]["voltage"].asDouble());
    EXPECT_DOUBLE_EQ(
        m.At("devhost_signal_value{" + Dev(kHealthy) + ",signal=\"current \\\"L1\\\"\"}"),
        records[0]["values"]["current \"L1\""].asDouble());

    double stored = 0, bytes = 0;
    for (const Json::Value& h : EventsOf(all, "history"))
        if (h["stored"].asBool()) {
            ++stored;
            bytes += h["length"].asDouble();
        }
    EXPECT_EQ(m.At("devhost_history_records_stored_total"), stored);
    EXPECT_EQ(m.At("devhost_history_bytes_stored_total"), bytes);
    EXPECT_EQ(m.At("devhost_history_records_not_stored_total"), 0);
    EXPECT_EQ(m.At("devhost_history_queue_length"), 0);
#ifdef DEVHOST_WITH_MQTT
    // One values message; the devices' statuses wait for the birth of the first connection.
    EXPECT_EQ(m.At("devhost_mqtt_connected"), 0);
    EXPECT_EQ(m.At("devhost_mqtt_queue_length"), 1);
    EXPECT_EQ(m.At("devhost_mqtt_messages_published_total"), 0);
    EXPECT_EQ(m.At("devhost_mqtt_messages_dropped_total"), 0);
#endif

    const Json::Value st = ParseJson(Get(port, "/status.json"));
    EXPECT_EQ(st["host"].asString(), "bench-1");
    ASSERT_EQ(st["devices"].size(), 2u);
    const Json::Value& ok = st["devices"][0];
    const Json::Value& bad = st["devices"][1];
    EXPECT_EQ(ok["data_id"].asUInt(), kHealthy);
    EXPECT_EQ(ok["address"].asString(), "127.0.0.1:" + std::to_string(sim.port()));
    EXPECT_EQ(ok["mode"].asString(), "3");
    EXPECT_EQ(ok["state"].asString(), "ok");
    EXPECT_EQ(ok["rounds"].asUInt(), 1u);
    EXPECT_EQ(ok["failures"].asUInt(), 0u);
    EXPECT_TRUE(ok["last_reason"].isNull());
    EXPECT_DOUBLE_EQ(ok["round_ms"].asDouble(), EventsOf(all, "poll", kHealthy)[0]["ms"].asDouble());
    EXPECT_EQ(ok["last_stamp"], records[0]["stamp"]);
    EXPECT_DOUBLE_EQ(ok["values"]["voltage"].asDouble(), records[0]["values"]["voltage"].asDouble());
    EXPECT_EQ(bad["data_id"].asUInt(), kRefused);
    EXPECT_EQ(bad["state"].asString(), "never reached");
    EXPECT_EQ(bad["rounds"].asUInt(), 0u);
    EXPECT_EQ(bad["failures"].asUInt(), 1u);
    EXPECT_EQ(bad["last_reason"].asString().rfind("connect", 0), 0u) << bad["last_reason"];
    EXPECT_TRUE(bad["last_round"].isNull());
    EXPECT_EQ(st["charts"]["1001"]["round_ms"].size(), 1u);
    EXPECT_EQ(st["charts"]["1002"]["round_ms"].size(), 0u);
    EXPECT_TRUE(st["values_chart"].isNull());
    // The value charts of the device asked for; then only points newer than those a page has.
    const Json::Value with_values = ParseJson(Get(port, "/status.json?values=1001"));
    EXPECT_EQ(with_values["values_chart"]["device"].asUInt(), kHealthy);
    ASSERT_EQ(with_values["values_chart"]["signals"]["voltage"].size(), 1u);
    EXPECT_DOUBLE_EQ(with_values["values_chart"]["signals"]["voltage"][0][1].asDouble(),
                     records[0]["values"]["voltage"].asDouble());
    const int64_t round_t = st["charts"]["1001"]["round_ms"][0][0].asInt64();
    const int64_t value_t = with_values["values_chart"]["signals"]["voltage"][0][0].asInt64();
    const Json::Value newer = ParseJson(Get(port, "/status.json?since=" + std::to_string(round_t) +
                                                  "&values=1001&values_since=" +
                                                  std::to_string(value_t)));
    EXPECT_EQ(newer["charts"]["1001"]["round_ms"].size(), 0u);
    EXPECT_EQ(newer["values_chart"]["signals"]["voltage"].size(), 0u);
    EXPECT_EQ(newer["devices"][0]["rounds"].asUInt(), 1u);
    const Json::Value older = ParseJson(Get(port, "/status.json?since=" + std::to_string(round_t - 1)));
    EXPECT_EQ(older["charts"]["1001"]["round_ms"], st["charts"]["1001"]["round_ms"]);
    for (const char* bad : {"since=soon", "values=-1", "values_since=", "values=99999999999"})
        EXPECT_THROW(Get(port, std::string("/status.json?") + bad), std::runtime_error) << bad;

    const std::string page = Get(port, "/", &type);
    EXPECT_EQ(type.rfind("text/html", 0), 0u);
    EXPECT_NE(page.find("/status.json"), std::string::npos);
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
    EXPECT_EQ(page.find("https://"), std::string::npos);

    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    EXPECT_TRUE(o.exited) << o.err;
}

TEST(DevhostHttpOptions, BadAddressesAreRefused)
{
    TempDir dir;
    RefusingPort taken;
    WriteFile(dir / "site.json", ConfigText({Device(1001, taken.port())}));
    const struct {
        std::string value;
        const char* message;
    } cases[] = {
        {"127.0.0.1", "option --http needs HOST:PORT"},
        {":9464", "option --http needs HOST:PORT"},
        {"127.0.0.1:65536", "option --http needs a port from 0 to 65535"},
        {"127.0.0.1:" + std::to_string(taken.port()), "cannot listen there"},
    };
    for (const auto& c : cases) {
        const Outcome o =
            RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--http", c.value},
                       dir.path());
        EXPECT_TRUE(o.exited && o.exit_code == 1) << c.value << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.value << ": " << o.err;
    }
}

// Headless Chromium, where it is installed.
std::string Browser()
{
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Chromium cannot start its sandbox here (a container without user namespaces, say).
struct NoSandbox : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the browser on the page; mode is "--dump-dom" or "--screenshot=FILE". Returns its
// standard output.
std::string Chromium(const std::string& browser, const TempDir& dir, int port,
                     const std::string& mode, const std::string& window = "1000,900")
{
    std::string cmd = browser +
                      " --headless --disable-gpu --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --user-data-dir=" +
                      (dir / "chromium") + " --window-size=" + window + " --virtual-time-budget=3500 ";
    // Chromium's sandbox needs user namespaces that root does not get.
    if (geteuid() == 0) cmd += "--no-sandbox ";
    cmd += mode + " http://127.0.0.1:" + std::to_string(port) + "/ 2>" + (dir / "chromium.err") +
           " >" + (dir / "chromium.out");
    // A bounded run: the budget is virtual time, the timeout real.
    if (std::system(("timeout 60 " + cmd).c_str()) != 0) {
        const std::string err = ReadFile(dir / "chromium.err");
        if (err.find("No usable sandbox") != std::string::npos) throw NoSandbox(err);
        throw std::runtime_error("chromium failed: " + err);
    }
    return ReadFile(dir / "chromium.out");
}

struct PageState {
    int updates = -1;
    std::map<uint32_t, int> rounds;  // the table's rows
    int round_points = -1;           // drawn in the round time chart
    int signal_points = -1;
};

PageState Read(const std::string& dom)
{
    PageState s;
    std::smatch m;
    if (std::regex_search(dom, m, std::regex("<body data-updates=\"([0-9]+)\""))) s.updates = std::stoi(m[1]);
    static const std::regex row("data-device=\"([0-9]+)\" data-rounds=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator(); ++it)
        s.rounds[std::stoul((*it)[1])] = std::stoi((*it)[2]);
    if (std::regex_search(dom, m, std::regex("<svg id=\"rounds\"[^>]*data-points=\"([0-9]+)\"")))
        s.round_points = std::stoi(m[1]);
    if (std::regex_search(dom, m, std::regex("<svg id=\"signal\"[^>]*data-points=\"([0-9]+)\"")))
        s.signal_points = std::stoi(m[1]);
    return s;
}

TEST_F(DevhostHttp, StatusPageInHeadlessChromiumFollowsNewRounds)
{
#ifdef MIRELO_CROSS_EMULATED
    GTEST_SKIP() << "the browser is not run in the emulated cross build";
#endif
    const std::string browser = Browser();
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
    WriteFile(dir / "site.json", SiteConfig(sim.port(), refused.port()));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "200", "--http",
                      "127.0.0.1:0"},
                     dir.path());
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();

    PageState first;
    try {
        first = Read(Chromium(browser, dir, port, "--dump-dom"));
    } catch (const NoSandbox& e) {
        GTEST_SKIP() << "chromium cannot start its sandbox on this machine: " << e.what();
    }
    // The page refreshed itself without a reload, and shows both devices and both charts.
    EXPECT_GE(first.updates, 2);
    ASSERT_EQ(first.rounds.size(), 2u);
    ASSERT_EQ(first.rounds.count(kHealthy), 1u);
    EXPECT_EQ(first.rounds.at(kRefused), 0);
    EXPECT_GT(first.round_points, 0);
    EXPECT_GT(first.signal_points, 0);

    // Wait for newer rounds, then look again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ParseJson(Get(port, "/status.json"))["devices"][0]["rounds"].asInt() <
               first.rounds.at(kHealthy) + 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const PageState second = Read(Chromium(browser, dir, port, "--dump-dom"));
    EXPECT_GT(second.rounds.at(kHealthy), first.rounds.at(kHealthy));
    EXPECT_GT(second.round_points, first.round_points);
    EXPECT_GT(second.signal_points, first.signal_points);

    // For people to look at: build/status-page.png.
    const std::string shot = MIRELO_STATUS_SCREENSHOT;
    std::remove(shot.c_str());
    Chromium(browser, dir, port, "--screenshot=" + shot);
    EXPECT_EQ(ReadFile(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait().exited);
}

// A site in the three states a person must tell apart at a glance: 1001 ok, 1002 failing (its
// simulator stopped after a round) and 1003 stale (its call held by the test after a round).
// The signals of 1001 are fixed numbers, so that the page and the metrics can be checked to the
// digit.
constexpr uint32_t kOk = 1001;
constexpr uint32_t kFailing = 1002;
constexpr uint32_t kStale = 1003;

class DevhostThreeStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<uint16_t> registers(835 - 182 + 1, 0);
        registers[200 - 182] = 2301;               // 230.1 V
        registers[201 - 182] = 61390;              // W: an axis that must not read 6.139e+4
        registers[350 - 182] = 0x0001;             // 123456 high word first: 1234.56 kWh
        registers[351 - 182] = 0xE240;
        FieldSim::WriteValuesFile(dir / "values.txt", registers);
        ok_sim = std::make_unique<FieldSim>(std::vector<std::string>{"--values", dir / "values.txt"});
        gone_sim =
            std::make_unique<FieldSim>(std::vector<std::string>{"--values", dir / "values.txt"});

        Json::Value signals(Json::arrayValue);
        const struct {
            const char* name;
            int reg;
            const char* type;
            double scale;
            const char* unit;
        } defs[] = {{"power", 201, "u16", 1, "W"},
                    {"voltage", 200, "u16", 0.1, "V"},
                    {"energy", 350, "u32", 0.01, "kWh"}};
        for (const auto& d : defs) {
            Json::Value s;
            s["name"] = d.name;
            s["register"] = d.reg;
            s["type"] = d.type;
            if (std::string(d.type) == "u32") s["word_order"] = "high_first";
            s["scale"] = d.scale;
            s["unit"] = d.unit;
            signals.append(s);
        }
        // An alarm that 230.1 V raises at the first round, for the alarms above the devices.
        Json::Value overvoltage;
        overvoltage["name"] = "overvoltage";
        overvoltage["above"] = 220;
        overvoltage["level"] = "major";
        signals[1]["alarms"].append(overvoltage);
        Json::Value ok = Device(kOk, ok_sim->port());
        ok["signals"] = signals;
        Json::Value failing = Device(kFailing, gone_sim->port());
        failing["signals"] = signals;
        failing["comm_loss_after"] = 2;
        Json::Value held;
        held["type"] = "held_device";
        held["data_id"] = kStale;
        held["ip"] = "127.0.0.1";
        held["port"] = 502;
        held["hold_file"] = hold;
        Json::Value config;
        config["plugins"].append(MIRELO_PLUGIN_PATH);
        config["plugins"].append(MIRELO_TIMED_PLUGIN_PATH);
        for (const Json::Value& d : {ok, failing, held}) config["devices"].append(d);
        WriteFile(dir / "site.json", Json::writeString(Json::StreamWriterBuilder(), config));

        // A period of a second: the stale limit is then 3 s, far beyond a round of the healthy
        // device however loaded the machine is.
        std::vector<std::string> args = {"--config", dir / "site.json", "--period-ms", "1000",
                                         "--stop-grace", "1", "--http", "127.0.0.1:0",
                                         "--events", dir / "events.jsonl", "--host-name",
                                         "three-states"};
#ifdef DEVHOST_WITH_MQTT
        args.insert(args.end(), {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(ClosedPort())});
#endif
        devhost = std::make_unique<DevhostProcess>(args, dir.path());
        port = ListeningPort(*devhost);
        ASSERT_NE(port, 0) << devhost->Stderr();

        // A round from each, then 1002's device goes away and 1003's next call is held.
        // (The listener answers before the devices are set up: an empty list says nothing.)
        ASSERT_TRUE(WaitForStatus([](const Json::Value& st) {
            if (st["devices"].size() != 3) return false;
            for (const Json::Value& d : st["devices"])
                if (d["rounds"].asUInt() == 0) return false;
            return true;
        })) << devhost->Stderr() << last_status;
        gone_sim->Stop();
        WriteFile(hold, "");
        // (Two failed polls of 1002 raise its comm_loss alarm.)
        ASSERT_TRUE(WaitForStatus([](const Json::Value& st) {
            return InThreeStates(st) && st["devices"][1]["failures_in_a_row"].asUInt() >= 2;
        })) << devhost->Stderr() << last_status;
    }

    void TearDown() override
    {
        std::remove(hold.c_str());
        if (devhost) {
            devhost->Signal(SIGTERM);
            const Outcome o = devhost->Wait();
            EXPECT_TRUE(o.exited) << o.err;
        }
    }

    static bool InThreeStates(const Json::Value& st)
    {
        std::map<uint32_t, std::string> state;
        for (const Json::Value& d : st["devices"]) state[d["data_id"].asUInt()] = d["state"].asString();
        return state == std::map<uint32_t, std::string>{
                            {kOk, "ok"}, {kFailing, "failing"}, {kStale, "stale"}};
    }

    // Polls /status.json until it holds, at most 30 s; last_status is the last one read.
    bool WaitForStatus(const std::function<bool(const Json::Value&)>& holds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            last_status = ParseJson(Get(port, "/status.json"));
            last_status.removeMember("charts");
            if (holds(last_status)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    Json::Value last_status;

    TempDir dir;
    const std::string hold = dir / "hold";
    std::unique_ptr<FieldSim> ok_sim;
    std::unique_ptr<FieldSim> gone_sim;
    std::unique_ptr<DevhostProcess> devhost;
    int port = 0;
};

// A value is given only while its device is ok and not stale: a gap, not a flat line. Every
// counter is there for every device, every failure reason at 0 until it happens.
TEST_F(DevhostThreeStates, MetricsGiveValuesOnlyOfDevicesThatAreOkAndEveryCounterFromZero)
{
    // A scrape in the three states: the metrics read the same board.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        text = Get(port, "/metrics");
    } while (!InThreeStates(ParseJson(Get(port, "/status.json"))) &&
             std::chrono::steady_clock::now() < deadline);
    const Scrape m(text);
    ASSERT_EQ(m.At("devhost_up{" + Dev(kOk) + "}"), 1) << text;

    EXPECT_DOUBLE_EQ(m.At("devhost_signal_value{" + Dev(kOk) + ",signal=\"voltage\",unit=\"V\"}"),
                     230.1);
    EXPECT_DOUBLE_EQ(m.At("devhost_signal_value{" + Dev(kOk) + ",signal=\"power\",unit=\"W\"}"),
                     61390);
    EXPECT_DOUBLE_EQ(
        m.At("devhost_signal_value{" + Dev(kOk) + ",signal=\"energy\",unit=\"kWh\"}"), 1234.56);
    for (const auto& s : m.samples) {
        if (s.first.rfind("devhost_signal_value{", 0) != 0) continue;
        EXPECT_NE(s.first.find(Dev(kOk)), std::string::npos)
            << s.first << ": a device that is not ok has no current value";
    }

    const struct {
        uint32_t id;
        const char* state;
    } states[] = {{kOk, "ok"}, {kFailing, "failing"}, {kStale, "stale"}};
    for (const auto& c : states) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(m.At("devhost_up{" + Dev(c.id) + "}"), c.id == kOk ? 1 : 0);
        for (const char* state : {"ok", "failing", "never_reached", "stale"})
            EXPECT_EQ(m.At("devhost_device_state{" + Dev(c.id) + ",state=\"" + state + "\"}"),
                      std::string(state) == c.state ? 1 : 0)
                << state;
        EXPECT_GE(m.At("devhost_rounds_total{" + Dev(c.id) + "}"), 1);
        for (const char* reason : {"connect", "read", "flush", "plug-in", "unknown"}) {
            const double n =
                m.At("devhost_poll_failures_total{" + Dev(c.id) + ",reason=\"" + reason + "\"}");
            if (c.id == kFailing && std::string(reason) == "connect")
                EXPECT_GE(n, 1);
            else
                EXPECT_EQ(n, 0) << reason;
        }
    }

    const Outcome version = RunDevhost({"--version"}, dir.path());
    std::smatch v;
    ASSERT_TRUE(std::regex_search(version.out, v, std::regex("devhost (\\S+)"))) << version.out;
    EXPECT_EQ(m.At("devhost_build_info{version=\"" + v[1].str() + "\"}"), 1);

    // The process's own figures, as every exporter names them.
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"})
        EXPECT_TRUE(m.Has(name)) << name;
#ifndef MIRELO_EMULATED
    // (The emulator's /proc/self/stat gives 0 for the times and sizes.)
    EXPECT_GT(m.At("process_resident_memory_bytes"), 0);
    EXPECT_GE(m.At("process_virtual_memory_bytes"), m.At("process_resident_memory_bytes"));
#endif
    EXPECT_GE(m.At("process_open_fds"), 3);
    EXPECT_LE(m.At("process_open_fds"), m.At("process_max_fds"));
    // Started before this scrape, and within the test's own lifetime as a bound.
    EXPECT_LE(m.At("process_start_time_seconds"), static_cast<double>(std::time(nullptr)) + 1);
    EXPECT_GE(m.At("process_start_time_seconds"), static_cast<double>(std::time(nullptr)) - 600);

    // Prometheus's own linter, where Debian's prometheus package brought it.
    if (access("/usr/bin/promtool", X_OK) == 0) {
        WriteFile(dir / "scrape.txt", text);
        const std::string cmd = "/usr/bin/promtool check metrics < " + (dir / "scrape.txt") +
                                " > " + (dir / "promtool.out") + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir / "promtool.out");
        EXPECT_EQ(ReadFile(dir / "promtool.out"), "");
    } else {
        std::cout << "promtool is not installed (Debian's prometheus): the lint is left out\n";
    }
}

// What the page shows a person: failing and stale devices first, each saying since when; every
// named signal with its unit; axis numbers as a person writes them; the alarms above them.
TEST_F(DevhostThreeStates, StatusPageShowsTroubleFirstWithValuesAndUnits)
{
    const std::string browser = Browser();
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
    const std::string window = "1000,1500";

    // A state seen by the page may have moved on since the test saw it (a round of the healthy
    // device late on a loaded machine): the page is read again, a bounded number of times.
    std::string dom;
    std::vector<std::pair<std::string, std::string>> rows;  // data id, state, in page order
    static const std::regex row_re(
        "<tr class=\"[a-z]+\" data-device=\"([0-9]+)\" data-rounds=\"[0-9]+\" "
        "data-state=\"([a-z ]+)\">(.*?)</tr>");
    for (int attempt = 0; attempt < 5; ++attempt) {
        try {
            dom = Chromium(browser, dir, port, "--dump-dom", window);
        } catch (const NoSandbox& e) {
            GTEST_SKIP() << "chromium cannot start its sandbox on this machine: " << e.what();
        }
        rows.clear();
        for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row_re);
             it != std::sregex_iterator(); ++it)
            rows.emplace_back((*it)[1], (*it)[2]);
        if (rows == decltype(rows){{"1002", "failing"}, {"1003", "stale"}, {"1001", "ok"}}) break;
    }
    WriteFile(dir / "page.html", dom);
    ASSERT_EQ(rows, (decltype(rows){{"1002", "failing"}, {"1003", "stale"}, {"1001", "ok"}}))
        << "failing and stale first; see " << (dir / "page.html");

    auto row_of = [&dom](uint32_t id) {
        std::smatch m;
        const std::regex r("data-device=\"" + std::to_string(id) + "\"[^>]*>(.*?)</tr>");
        return std::regex_search(dom, m, r) ? m[1].str() : std::string();
    };
    auto cell_of = [](const std::string& row, const std::string& cls) {
        std::smatch m;
        const std::regex r("<td class=\"" + cls + "\">([^<]*)</td>");
        return std::regex_search(row, m, r) ? m[1].str() : std::string();
    };
    // "for 4 s (since 13:45:02)"
    const std::regex since("for [0-9]+ (s|min [0-9]+ s) \\(since [0-9:-]+( [0-9:]+)?\\)");
    for (uint32_t id : {kFailing, kStale}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(std::regex_match(cell_of(row_of(id), "since"), since))
            << cell_of(row_of(id), "since");
    }
    EXPECT_EQ(cell_of(row_of(kOk), "since"), "");
    EXPECT_EQ(cell_of(row_of(kFailing), "reason").rfind("connect", 0), 0u) << row_of(kFailing);

    // The healthy device's values, to the digit, each with its unit.
    std::smatch values;
    ASSERT_TRUE(std::regex_search(dom, values,
                                  std::regex("<details class=\"ok\" data-values-of=\"1001\" "
                                             "open=\"\">(.*?)</details>")))
        << "the values of a site of three devices are not folded";
    const std::string ok_values = values[1];
    for (const auto& v : {std::make_tuple("power", "61390", "W"),
                          std::make_tuple("voltage", "230.1", "V"),
                          std::make_tuple("energy", "1234.56", "kWh")}) {
        const std::string want = std::string("<tr data-signal=\"") + std::get<0>(v) +
                                 "\"><td>" + std::get<0>(v) + "</td><td class=\"num value\">" +
                                 std::get<1>(v) + "</td><td class=\"unit\">" + std::get<2>(v) +
                                 "</td></tr>";
        EXPECT_NE(ok_values.find(want), std::string::npos) << want << "\nin " << ok_values;
    }
    // The failing device's last values are there, marked as not current.
    ASSERT_TRUE(std::regex_search(dom, values,
                                  std::regex("<details class=\"failing\" data-values-of=\"1002\"[^>]*>(.*?)</details>")));
    EXPECT_NE(values[1].str().find("not current"), std::string::npos) << values[1];
    EXPECT_NE(values[1].str().find("class=\"num value old\">230.1<"), std::string::npos)
        << values[1];

    // The active alarms are above the devices: the overvoltage of both (1002's from its one
    // round), and 1002's lost communication.
    const std::size_t alarms = dom.find("<div id=\"alarms\" class=\"\" data-active=\"3\">");
    ASSERT_NE(alarms, std::string::npos) << (dir / "page.html");
    const std::size_t devices = dom.find("<table id=\"devices\">");
    EXPECT_LT(alarms, devices);
    for (const char* alarm : {"1001/overvoltage", "1002/overvoltage", "1002/comm_loss"}) {
        const std::size_t at = dom.find(std::string("data-alarm=\"") + alarm + "\"");
        EXPECT_TRUE(at > alarms && at < devices) << alarm;
    }

    // Every axis number as a person writes it: "61.39k", "0.25", "5m", never "6.139e+4".
    std::vector<std::string> axis_numbers;
    static const std::regex axis("class=\"axis\">([^<]*)<");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), axis); it != std::sregex_iterator();
         ++it)
        axis_numbers.push_back((*it)[1]);
    EXPECT_GE(axis_numbers.size(), 4u) << "both charts have numbered axes";
    const std::regex short_number("-?[0-9]+(\\.[0-9]+)?[kMGTm\u00b5]?");
    bool thousands = false;  // the power chart's, around 61390 W
    for (const std::string& n : axis_numbers) {
        EXPECT_TRUE(std::regex_match(n, short_number)) << n;
        thousands = thousands || std::regex_match(n, std::regex("6[0-9](\\.[0-9]+)?k"));
    }
    EXPECT_TRUE(thousands) << ::testing::PrintToString(axis_numbers);

    // For people to look at: build/status-page-states.png.
    const std::string shot = MIRELO_STATUS_STATES_SCREENSHOT;
    std::remove(shot.c_str());
    Chromium(browser, dir, port, "--screenshot=" + shot, window);
    EXPECT_EQ(ReadFile(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// With many devices, the tables of values start folded, so that the page stays one screen of
// devices and their states; the overview still has a row for each.
TEST_F(DevhostHttp, TheValuesOfManyDevicesStartFolded)
{
    const std::string browser = Browser();
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
    std::vector<Json::Value> devices;
    for (uint32_t id = 2001; id <= 2008; ++id) devices.push_back(Device(id, refused.port()));
    WriteFile(dir / "site.json", ConfigText(devices));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "60000", "--http",
                      "127.0.0.1:0"},
                     dir.path());
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();
    // The listener answers before the devices are set up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ParseJson(Get(port, "/status.json"))["devices"].size() < devices.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string dom;
    try {
        dom = Chromium(browser, dir, port, "--dump-dom");
    } catch (const NoSandbox& e) {
        GTEST_SKIP() << "chromium cannot start its sandbox on this machine: " << e.what();
    }
    EXPECT_EQ(Read(dom).rounds.size(), devices.size());
    static const std::regex details("<details class=\"[a-z]+\" data-values-of=\"[0-9]+\"( open)?");
    int tables = 0;
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), details);
         it != std::sregex_iterator(); ++it, ++tables)
        EXPECT_FALSE((*it)[1].matched) << (*it)[0];
    EXPECT_EQ(tables, static_cast<int>(devices.size()));
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Wait().exited);
}

}  // namespace

#else

TEST(DevhostHttp, NotBuilt)
{
    GTEST_SKIP() << "devhost was built without --http";
}

#endif
