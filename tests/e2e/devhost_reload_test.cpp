// The configuration read again under a running devhost (SIGHUP, as systemctl reload sends it):
// a device added starts on its phase, a removed one leaves after its call, a changed one is
// replaced after its call, and the others keep their schedule: no poll missed or doubled beyond
// what a busy machine costs anyway. A configuration that cannot be read leaves the run as it was
// and says why, on standard error and in the events.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

constexpr int kPeriodMs = 100;
constexpr uint32_t kFirst = 1001;
constexpr uint32_t kDevices = 20;
constexpr uint32_t kRemoved = 1020;
constexpr uint32_t kMoved = 1010;  // to the second simulator's address
constexpr uint32_t kAdded = 1021;

constexpr auto kBound = std::chrono::seconds(60);

bool WaitForStderr(const DevhostProcess& p, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The poll events per device so far, read on from where the last look ended: the file grows
// by hundreds of kilobytes a second (every record's bytes), too much to parse whole each time.
class PollCount {
public:
    explicit PollCount(std::string path) : path_(std::move(path)) {}

    const std::map<uint32_t, std::size_t>& Update()
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a last line without its newline is still being written
            offset_ += line.size() + 1;
            if (line.find("\"event\":\"poll\"") == std::string::npos) continue;
            Json::Value v;
            std::string errors;
            if (reader->parse(line.data(), line.data() + line.size(), &v, &errors))
                ++polls_[v["device"].asUInt()];
        }
        return polls_;
    }

    // Waits until each device has made at least n polls in all (of every instance of it).
    bool WaitFor(const std::set<uint32_t>& ids, std::size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            Update();
            if (std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return polls_[id] >= n; }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits until each device has made `more` polls beyond what it made so far.
    bool WaitForMore(const std::set<uint32_t>& ids, std::size_t more)
    {
        const std::map<uint32_t, std::size_t> before = Update();
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            Update();
            if (std::all_of(ids.begin(), ids.end(), [&](uint32_t id) {
                    const auto b = before.find(id);
                    return polls_[id] >= (b == before.end() ? 0 : b->second) + more;
                }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    const std::string path_;
    std::size_t offset_ = 0;
    std::map<uint32_t, std::size_t> polls_;
};

// A new configuration in place at once, as an editor or a package upgrade leaves it.
void Replace(const std::string& path, const std::string& text)
{
    WriteFile(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string Config(const std::vector<Json::Value>& devices)
{
    Json::Value c;
    c["plugins"].append(MIRELO_PLUGIN_PATH);
    c["period_ms"] = kPeriodMs;
    for (const Json::Value& d : devices) c["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), c);
}

// How one device's poll starts follow its period: the periods its span holds, those without a
// poll (missed) and the starts within a quarter period of the one before (doubled).
struct Cadence {
    std::size_t polls = 0;
    std::size_t periods = 0;
    std::size_t missed = 0;
    std::size_t doubled = 0;
    void Add(const Cadence& c)
    {
        polls += c.polls;
        periods += c.periods;
        missed += c.missed;
        doubled += c.doubled;
    }
    double Share(std::size_t n) const
    {
        return periods == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(periods);
    }
};

Cadence CadenceOf(const std::vector<Json::Value>& polls)
{
    constexpr int64_t kPeriodUs = kPeriodMs * 1000;
    Cadence c;
    c.polls = polls.size();
    if (polls.empty()) return c;
    for (std::size_t i = 1; i < polls.size(); ++i)
        if (polls[i]["begin_us"].asInt64() - polls[i - 1]["begin_us"].asInt64() < kPeriodUs / 4)
            ++c.doubled;
    const int64_t span = polls.back()["begin_us"].asInt64() - polls.front()["begin_us"].asInt64();
    c.periods = static_cast<std::size_t>((span + kPeriodUs / 2) / kPeriodUs) + 1;
    c.missed = c.periods > c.polls ? c.periods - c.polls : 0;
    return c;
}

bool IsOneId(const Json::Value& list, uint32_t id)
{
    return list.isArray() && list.size() == 1 && list[0].asUInt() == id;
}

// The position in the file of the first event that matches, or the end.
std::size_t PositionOf(const std::vector<Json::Value>& all,
                       const std::function<bool(const Json::Value&)>& match)
{
    for (std::size_t i = 0; i < all.size(); ++i)
        if (match(all[i])) return i;
    return all.size();
}

TEST(DevhostReload, DevicesComeGoAndChangeWhileTheOthersKeepTheirSchedule)
{
#if defined(__arm__)
    GTEST_SKIP() << "the ARM suite runs under qemu-arm, whose speed makes a 100 ms period "
                    "meaningless";
#endif
    // Two simulators share the twenty devices' rounds; the moved device goes to a third.
    FieldSim sim_a;
    FieldSim sim_b;
    FieldSim moved_to;
    TempDir dir;
    const std::string config = dir / "config.json";
    const std::string events = dir / "events.jsonl";
    std::vector<Json::Value> devices;
    for (uint32_t id = kFirst; id < kFirst + kDevices; ++id)
        devices.push_back(Device(id, id % 2 == 0 ? sim_a.port() : sim_b.port()));
    WriteFile(config, Config(devices));
    DevhostProcess p({"--config", config, "--history", dir / "h.db", "--events", events,
                      "--stop-grace", "5"},
                     dir.path());
    // The same devices, on simulators of their own, driven beside it without a reload.
    FieldSim control_a;
    FieldSim control_b;
    std::vector<Json::Value> control_devices;
    for (uint32_t id = kFirst; id < kFirst + kDevices; ++id)
        control_devices.push_back(Device(id, id % 2 == 0 ? control_a.port() : control_b.port()));
    WriteFile(dir / "control.json", Config(control_devices));
    const std::string control_events = dir / "control.jsonl";
    DevhostProcess control({"--config", dir / "control.json", "--history", dir / "control.db",
                            "--events", control_events, "--stop-grace", "5"},
                           dir.path());
    std::set<uint32_t> untouched;
    for (uint32_t id = kFirst; id < kFirst + kDevices; ++id)
        if (id != kRemoved && id != kMoved) untouched.insert(id);
    std::set<uint32_t> all_first(untouched);
    all_first.insert({kRemoved, kMoved});
    PollCount count(events);
    ASSERT_TRUE(count.WaitFor(all_first, 10)) << p.Stderr();

    // One removed, one moved to another address, one added, the rest as they were.
    std::vector<Json::Value> changed;
    for (const Json::Value& d : devices) {
        const uint32_t id = d["data_id"].asUInt();
        if (id == kRemoved) continue;
        changed.push_back(id == kMoved ? Device(id, moved_to.port()) : d);
    }
    changed.push_back(Device(kAdded, sim_a.port()));
    Replace(config, Config(changed));
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "devhost: reload: " + config +
                                     ": 1 device(s) added (1021), 1 removed (1020), 1 changed "
                                     "and replaced after their call (1010), 18 unchanged"))
        << p.Stderr();
    ASSERT_TRUE(WaitForStderr(p, "devhost: device 1020: removed (its history stays)"))
        << p.Stderr();
    {
        std::set<uint32_t> now(untouched);
        now.insert(kAdded);
        ASSERT_TRUE(count.WaitFor(now, 10)) << p.Stderr();
        ASSERT_TRUE(count.WaitFor({kMoved}, 20)) << p.Stderr();
    }

    // A configuration that cannot be read changes nothing.
    Replace(config, "{\"plugins\": [\"" MIRELO_PLUGIN_PATH "\"], \"devices\": [\n  {\"type\": }\n");
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "; the running configuration stays")) << p.Stderr();
    {
        std::set<uint32_t> now(untouched);
        now.insert({kAdded, kMoved});
        ASSERT_TRUE(count.WaitForMore(now, 15)) << p.Stderr();
    }
    p.Signal(SIGTERM);
    control.Signal(SIGTERM);
    const Outcome o = p.Wait();
    const Outcome c = control.Wait();
    ASSERT_TRUE(o.exited) << "killed by signal " << o.signal << "\n" << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    ASSERT_TRUE(c.exited) << c.err;
    const std::vector<Json::Value> all = ReadEvents(events);

    // The refused reading: its place on standard error and in an error event.
    const std::string said = "devhost: reload: " + config + ": not valid JSON: line 2";
    EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
    const auto errors = EventsOf(all, "error");
    ASSERT_EQ(errors.size(), 1u) << o.err;
    EXPECT_EQ(errors[0]["during"], "reload");
    EXPECT_EQ(errors[0]["message"].asString().rfind(config + ": not valid JSON: line 2", 0), 0u)
        << errors[0];
    // One reload applied, as said.
    const auto reloads = EventsOf(all, "reload");
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_TRUE(IsOneId(reloads[0]["added"], kAdded)) << reloads[0];
    EXPECT_TRUE(IsOneId(reloads[0]["removed"], kRemoved)) << reloads[0];
    EXPECT_TRUE(IsOneId(reloads[0]["replaced"], kMoved)) << reloads[0];
    EXPECT_EQ(reloads[0]["unchanged"].asUInt(), 18u);
    EXPECT_TRUE(reloads[0]["device"].isNull());

    // The removed device: no poll after it left, no line in the summary; its rows stay.
    const auto removed = EventsOf(all, "removed", kRemoved);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_FALSE(removed[0]["replaced"].asBool());
    const std::size_t gone = PositionOf(all, [](const Json::Value& e) {
        return e["event"] == "removed" && e["device"].asUInt() == kRemoved;
    });
    for (std::size_t i = gone; i < all.size(); ++i)
        EXPECT_FALSE(all[i]["event"] == "poll" && all[i]["device"].asUInt() == kRemoved) << i;
    EXPECT_EQ(o.err.find("  device 1020: "), std::string::npos) << o.err;
    EXPECT_FALSE(HistoryDump(dir / "h.db", dir.path(), "1020").empty());

    // The moved device: its old self's calls, then it is set up again at its new address and
    // polls there, counting its calls anew.
    const auto moved_set_up = EventsOf(all, "set_up", kMoved);
    ASSERT_EQ(moved_set_up.size(), 2u);
    EXPECT_EQ(moved_set_up[1]["port"].asInt(), moved_to.port());
    const std::size_t replaced_at = PositionOf(all, [](const Json::Value& e) {
        return e["event"] == "removed" && e["device"].asUInt() == kMoved;
    });
    ASSERT_LT(replaced_at, all.size());
    EXPECT_TRUE(all[replaced_at]["replaced"].asBool());
    std::vector<uint64_t> after;
    for (std::size_t i = replaced_at; i < all.size(); ++i)
        if (all[i]["event"] == "poll" && all[i]["device"].asUInt() == kMoved) {
            after.push_back(all[i]["call"].asUInt64());
            EXPECT_TRUE(all[i]["completed"].asBool()) << all[i];
        }
    ASSERT_GE(after.size(), 10u);
    EXPECT_EQ(after.front(), 1u);

    // The added device polls, and completes its rounds.
    const auto added_polls = EventsOf(all, "poll", kAdded);
    ASSERT_GE(added_polls.size(), 10u);
    for (const Json::Value& e : added_polls) EXPECT_TRUE(e["completed"].asBool()) << e;

    // The untouched devices: set up once, their calls counted on without a break, and their
    // poll starts on their period as well as in the control run beside this one, which drives
    // the same devices without a reload (a busy machine, a sanitizer build on two cores beside
    // other tests, starts calls late in both alike). A device set up again would break its
    // count of calls; one scheduled twice, or taken off and put back, would miss or double
    // polls in this run only.
    const std::vector<Json::Value> control_all = ReadEvents(control_events);
    Cadence with_reload, without;
    for (const uint32_t id : untouched) {
        SCOPED_TRACE(id);
        EXPECT_EQ(EventsOf(all, "set_up", id).size(), 1u);
        EXPECT_TRUE(EventsOf(all, "removed", id).empty());
        const auto polls = EventsOf(all, "poll", id);
        ASSERT_GE(polls.size(), 30u);
        for (std::size_t i = 0; i < polls.size(); ++i)
            EXPECT_EQ(polls[i]["call"].asUInt64(), i + 1);
        with_reload.Add(CadenceOf(polls));
        without.Add(CadenceOf(EventsOf(control_all, "poll", id)));
    }
    ASSERT_GE(without.polls, 30u * untouched.size()) << c.err;
    EXPECT_LE(with_reload.Share(with_reload.missed), without.Share(without.missed) + 0.1)
        << with_reload.missed << " of " << with_reload.periods << " periods missed, "
        << without.missed << " of " << without.periods << " in the control";
    EXPECT_LE(with_reload.Share(with_reload.doubled), without.Share(without.doubled) + 0.1)
        << with_reload.doubled << " of " << with_reload.polls << " polls doubled, "
        << without.doubled << " of " << without.polls << " in the control";
}

}  // namespace

namespace {

Json::Value Meter(uint32_t id, int port)
{
    Json::Value d = Device(id, port);
    d["type"] = "input_meter";
    d.removeMember("appSetting");
    d.removeMember("thresholdSetting");
    return d;
}

std::string ConfigWith(const std::vector<std::string>& plugins, const std::vector<Json::Value>& devices)
{
    Json::Value c;
    for (const std::string& p : plugins) c["plugins"].append(p);
    c["period_ms"] = kPeriodMs;
    for (const Json::Value& d : devices) c["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), c);
}

// Plug-ins loaded stay loaded; one the new file names is loaded, and one that cannot be loaded
// refuses the whole reading.
TEST(DevhostReload, APlugInTheNewFileNamesIsLoadedAndTheLoadedOnesStay)
{
    FieldSim sim;
    TempDir dir;
    const std::string config = dir / "config.json";
    const std::string events = dir / "events.jsonl";
    WriteFile(config, ConfigWith({MIRELO_PLUGIN_PATH}, {Device(1001, sim.port())}));
    DevhostProcess p({"--config", config, "--history", dir / "h.db", "--events", events},
                     dir.path());
    PollCount count(events);
    ASSERT_TRUE(count.WaitFor({1001}, 3)) << p.Stderr();

    Replace(config, ConfigWith({MIRELO_PLUGIN_PATH, MIRELO_INPUT_METER_PLUGIN_PATH},
                               {Device(1001, sim.port()), Meter(2001, sim.port())}));
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "devhost: reload: plug-ins loaded, device types served: "
                                 "\"input_meter\", \"mirelo214k_2\""))
        << p.Stderr();
    ASSERT_TRUE(count.WaitFor({2001}, 3)) << p.Stderr();

    // Named no more, the plug-in stays: its device is still served.
    Replace(config, ConfigWith({MIRELO_PLUGIN_PATH},
                               {Device(1001, sim.port()), Meter(2001, sim.port())}));
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "1 device(s) added (2001)")) << p.Stderr();
    ASSERT_TRUE(WaitForStderr(p, ": 0 device(s) added, 0 removed, 0 changed and replaced after "
                                 "their call, 2 unchanged"))
        << p.Stderr();

    const std::string missing = dir / "no-such-plugin.so";
    Replace(config, ConfigWith({MIRELO_PLUGIN_PATH, missing}, {Device(1001, sim.port())}));
    p.Signal(SIGHUP);
    ASSERT_TRUE(WaitForStderr(p, "; the running configuration stays")) << p.Stderr();
    ASSERT_TRUE(count.WaitForMore({1001, 2001}, 3)) << p.Stderr();
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("  device 2001: "), std::string::npos) << o.err;
    const auto errors = EventsOf(ReadEvents(events), "error");
    ASSERT_EQ(errors.size(), 1u) << o.err;
    EXPECT_EQ(errors[0]["during"], "reload");
    EXPECT_NE(errors[0]["message"].asString().find(missing), std::string::npos) << errors[0];
}

}  // namespace
