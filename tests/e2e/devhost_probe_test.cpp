// devhost probe: one round per device in the foreground; per device the round time or where and
// why it failed; exit status 0 only when every device completed; no history written.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "local_ports.h"
#include "register_map.h"

namespace {

using namespace devhost_test;

// Runs devhost's probe command against simulated field devices and ports that refuse connections,
// and checks its output, its exit status and the events it is asked to write. The fixture's Probe
// writes a configuration, runs the command on it and hands back the outcome, from which LineOf
// cuts the line of one device. The later tests do without the fixture, because they add signals to
// a device or read the JSON form. In every test that probes, the simulators and refusing ports are
// created before the configuration, which needs their port numbers, and stay alive until the run
// is over.
class DevhostProbe : public ::testing::Test {
protected:
    // Declared ahead of config, whose initialiser uses it: members are initialised in order of
    // declaration.
    TempDir dir;
    std::string config = dir / "config.json";

    // Each call writes the configuration anew, so one test can probe several times. The extra
    // arguments follow --config on the command line.
    Outcome Probe(const std::vector<Json::Value>& devices, const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText(devices));
        std::vector<std::string> args = {"probe", "--config", config};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunDevhost(args, dir.path());
    }

    // The line of standard output about one device.
    static std::string LineOf(const std::string& out, uint32_t id)
    {
        // The space and bracket after the number end the match there: looking for device 100 does
        // not find "device 1001 (".
        const std::string start = "device " + std::to_string(id) + " (";
        const std::size_t at = out.find(start);
        if (at == std::string::npos) return "";
        // On a last line without a newline, find gives npos; the count is then still huge and
        // substr stops at the end of the text.
        return out.substr(at, out.find('\n', at) - at);
    }
};

TEST_F(DevhostProbe, AHealthyDeviceGivesItsRoundTimeAndStatusZero)
{
    FieldSim sim;
    const Outcome o = Probe({Device(1001, sim.port())}, {});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const std::string line = LineOf(o.out, 1001);
    // rfind with position 0 tries only the start of the line, so this is a test for a prefix.
    EXPECT_EQ(line.rfind("device 1001 (mirelo214k_2 at 127.0.0.1:" + std::to_string(sim.port()) +
                             "): round complete in ",
                         0),
              0u)
        << o.out;
    EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;
    // Standard output is the probe's own: the plug-in's lines go elsewhere. Below each device's
    // line, indented, what its round read.
    std::istringstream lines(o.out);
    for (std::string l; std::getline(lines, l);)
        EXPECT_TRUE(l.rfind("device ", 0) == 0 || l.rfind("  ", 0) == 0) << o.out;
    // Nothing stored, nothing written but what was asked for.
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));
    // Without --events, no event lines may turn up on standard output either.
    EXPECT_EQ(o.out.find("\"event\""), std::string::npos) << o.out;
}

TEST_F(DevhostProbe, EachFailingDeviceSaysWhereAndWhyAndTheStatusIsThree)
{
    FieldSim healthy;
    // Read 200 is answered with Modbus exception code 2, which is reported below as "Illegal data
    // address".
    FieldSim failing({"--exception-at", "200:2"});
    RefusingPort refusing;
    const std::string events = dir / "events.jsonl";
    const Outcome o = Probe({Device(1001, healthy.port()), Device(1002, failing.port()),
                             Device(1003, refusing.port())},
                            {"--events", events});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_NE(LineOf(o.out, 1001).find("round complete in "), std::string::npos) << o.out;
    // Reads are numbered from 1 and the map is indexed from 0, so read 200 has its address in
    // entry 199.
    EXPECT_NE(LineOf(o.out, 1002).find("failed at read 200 (address " +
                                       std::to_string(kRegisterMap[199].address) +
                                       "): Illegal data address (after "),
              std::string::npos)
        << o.out;
    // The round ended before any read, so the line names the step alone, with no read number or
    // address.
    EXPECT_NE(LineOf(o.out, 1003).find("failed at connect: Connection refused (after "),
              std::string::npos)
        << o.out;
    // In configuration order, whatever order the rounds ended in.
    EXPECT_LT(o.out.find("device 1001 ("), o.out.find("device 1002 ("));
    EXPECT_LT(o.out.find("device 1002 ("), o.out.find("device 1003 ("));

    // Events only because they were asked for: one poll each, the failures as in a run.
    const auto all = ReadEvents(events);
    ASSERT_EQ(EventsOf(all, "poll").size(), 3u);
    EXPECT_TRUE(EventsOf(all, "poll", 1001)[0]["completed"].asBool());
    EXPECT_EQ(EventsOf(all, "poll", 1002)[0]["failure"]["read"].asUInt(), 200u);
    EXPECT_EQ(EventsOf(all, "poll", 1003)[0]["failure"]["step"].asString(), "connect");
    // The record was reported, not stored.
    const auto history = EventsOf(all, "history", 1001);
    ASSERT_EQ(history.size(), 1u);
    // The round did yield a record, hence the history event, but the probe marks it as not stored.
    EXPECT_FALSE(history[0]["stored"].asBool());
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));
}

TEST_F(DevhostProbe, DeviceChoosesOneDevice)
{
    FieldSim sim;
    RefusingPort refusing;
    // The unreachable device comes first on purpose: were --device ignored, the status would be 3
    // and a line for 1001 would appear.
    const std::vector<Json::Value> devices = {Device(1001, refusing.port()),
                                              Device(1002, sim.port())};
    const Outcome one = Probe(devices, {"--device", "1002"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(LineOf(one.out, 1001), "") << one.out;
    EXPECT_NE(LineOf(one.out, 1002).find("round complete"), std::string::npos) << one.out;

    // An unknown number gives status 1, distinct from the 3 of a device that was probed and
    // failed.
    const Outcome none = Probe(devices, {"--device", "7"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("no device with data_id 7"), std::string::npos) << none.err;
}

TEST_F(DevhostProbe, ACommandLineWithoutConfigIsRefused)
{
    // The first case lacks --config; the second has it but adds --rounds, which probe does not
    // accept. Status 1 is also what an unknown --device gives, so the hint at --help is checked
    // too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"probe"},
          std::vector<std::string>{"probe", "--config", config, "--rounds", "2"}}) {
        const Outcome o = RunDevhost(args, dir.path());
        EXPECT_EQ(o.exit_code, 1) << o.err;
        EXPECT_NE(o.err.find("try 'devhost --help'"), std::string::npos) << o.err;
    }
}

}  // namespace

namespace {

using namespace devhost_test;

// What the round read: the named values with their units (text and --json), or the registers of
// a device without signals.
TEST(DevhostProbeShows, TheNamedValuesOfItsRoundOrTheRegisters)
{
    TempDir dir;
    // One entry per address, both ends included; an address's index is its distance from
    // kFirstRegister. All but the two set below stay 0.
    std::vector<uint16_t> registers(kLastRegister - kFirstRegister + 1, 0);
    registers[182 - kFirstRegister] = 2301;  // 230.1 V
    registers[183 - kFirstRegister] = 42;
    // The file has to exist before the simulator that is given its path is started.
    FieldSim::WriteValuesFile(dir / "values.txt", registers);
    FieldSim sim({"--values", dir / "values.txt"});
    Json::Value named = Device(1001, sim.port());
    Json::Value voltage;
    voltage["name"] = "voltage";
    voltage["register"] = 182;
    voltage["type"] = "u16";
    voltage["scale"] = 0.1;
    voltage["unit"] = "V";
    // Without scale and unit the raw 42 is shown as it is, and the JSON has no unit member for it.
    Json::Value count;
    count["name"] = "count";
    count["register"] = 183;
    count["type"] = "u16";
    named["signals"].append(voltage);
    named["signals"].append(count);
    // Same simulator and so the same registers as the first device; only the signals differ, which
    // decides between named values and raw registers.
    const Json::Value bare = Device(1002, sim.port());
    WriteFile(dir / "config.json", ConfigText({named, bare}));

    const Outcome text = RunDevhost({"probe", "--config", dir / "config.json"}, dir.path());
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("round complete in "), std::string::npos) << text.out;
    // The newlines at both ends and between make these two whole, adjacent lines, in the order the
    // signals were configured.
    EXPECT_NE(text.out.find("\n  voltage = 230.1 V\n  count = 42\n"), std::string::npos)
        << text.out;
    const std::size_t bare_at = text.out.find("device 1002 (");
    ASSERT_NE(bare_at, std::string::npos) << text.out;
    // Device 1002 is configured last, so the text from its line to the end holds none of device
    // 1001's values.
    const std::string bare_part = text.out.substr(bare_at);
    EXPECT_NE(bare_part.find("\n  register 182: 2301\n  register 183: 42\n"), std::string::npos)
        << bare_part;
    EXPECT_NE(bare_part.find("\n  register 835: 0"), std::string::npos) << "every register";

    const Outcome json =
        RunDevhost({"probe", "--config", dir / "config.json", "--json"}, dir.path());
    ASSERT_EQ(json.exit_code, 0) << json.err;
    std::istringstream lines(json.out);
    std::vector<Json::Value> devices;
    // With --json each line is a complete object for one device, so the lines are parsed one at a
    // time.
    for (std::string l; std::getline(lines, l);) {
        Json::Value v;
        std::istringstream in(l);
        Json::CharReaderBuilder b;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << l;
        devices.push_back(v);
    }
    ASSERT_EQ(devices.size(), 2u) << json.out;
    EXPECT_EQ(devices[0]["device"], 1001);
    EXPECT_TRUE(devices[0]["completed"].asBool());
    // 2301 times 0.1 need not be the very double written 230.1; this comparison allows a few units
    // in the last place.
    EXPECT_DOUBLE_EQ(devices[0]["values"]["voltage"]["value"].asDouble(), 230.1);
    EXPECT_EQ(devices[0]["values"]["voltage"]["unit"], "V");
    EXPECT_DOUBLE_EQ(devices[0]["values"]["count"]["value"].asDouble(), 42);
    EXPECT_FALSE(devices[0]["values"]["count"].isMember("unit"));
    EXPECT_EQ(devices[1]["device"], 1002);
    // Registers are keyed by their address as text and hold the raw number, here 2301 rather than
    // 230.1.
    EXPECT_EQ(devices[1]["registers"]["182"], 2301);
    // Registers that read 0 are listed as well, so the count equals the whole range.
    EXPECT_EQ(devices[1]["registers"].size(), registers.size());
}

// A device that cannot be reached reads nothing: its line says why, and --json says so too.
TEST(DevhostProbeShows, AFailedRoundReadsNothing)
{
    TempDir dir;
    RefusingPort refusing;
    WriteFile(dir / "config.json", ConfigText({Device(1003, refusing.port())}));
    const Outcome o = RunDevhost({"probe", "--config", dir / "config.json", "--json"}, dir.path());
    EXPECT_EQ(o.exit_code, 3) << o.err;
    Json::Value v;
    // With a single device the entire output is one object and needs no splitting into lines.
    std::istringstream in(o.out);
    Json::CharReaderBuilder b;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << o.out;
    EXPECT_FALSE(v["completed"].asBool());
    // The failure is one text here, unlike in a poll event, where it is an object with members
    // such as step and read.
    EXPECT_TRUE(v["failure"].isString());
    // Both members must be absent, not merely empty, after a round that read nothing.
    EXPECT_FALSE(v.isMember("values"));
    EXPECT_FALSE(v.isMember("registers"));
}

}  // namespace
