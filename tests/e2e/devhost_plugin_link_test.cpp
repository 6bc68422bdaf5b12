// devhost's watch on the link beneath a plug-in that is not the driver it was built beside: a
// read through any I/O call of libmodbus gets its step, number, address and error, and a
// libmodbus call devhost does not watch is named when the plug-in is loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"

namespace {

using namespace devhost_test;

constexpr uint32_t kId = 3001;

std::string OnePluginConfig(const std::string& plugin, const std::string& type, int port)
{
    Json::Value c;
    c["plugins"].append(plugin);
    c["period_ms"] = 20;
    Json::Value d;
    d["type"] = type;
    d["data_id"] = kId;
    d["ip"] = "127.0.0.1";
    d["port"] = port;
    c["devices"].append(d);
    return Json::writeString(Json::StreamWriterBuilder(), c);
}

class DevhostPluginLink : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string events = dir / "events.jsonl";

    Outcome Run(const std::string& plugin, const std::string& type, int port, int rounds)
    {
        WriteFile(config, OnePluginConfig(plugin, type, port));
        return RunDevhost({"--config", config, "--history", dir / "history.db", "--events",
                           events, "--rounds", std::to_string(rounds)},
                          dir.path());
    }
};

// Input registers (function 4): an exception at the first read is that read's failure, as it
// is for holding registers; without one, the rounds complete.
TEST_F(DevhostPluginLink, AnInputRegisterReadFailsWithItsNumberAddressAndError)
{
    {
        FieldSim sim({"--input-registers", "--exception-at", "1:2"});
        const Outcome o = Run(MIRELO_INPUT_METER_PLUGIN_PATH, "input_meter", sim.port(), 1);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.exit_code, 3) << o.err;
        EXPECT_NE(o.err.find("device 3001: failing: read 1 (address 182): Illegal data address"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("returned after read"), std::string::npos) << o.err;
        const auto polls = EventsOf(ReadEvents(events), "poll", kId);
        ASSERT_EQ(polls.size(), 1u);
        EXPECT_EQ(polls[0]["failure"]["step"].asString(), "read");
        EXPECT_EQ(polls[0]["failure"]["read"].asUInt(), 1u);
        EXPECT_EQ(polls[0]["failure"]["address"].asUInt(), 182u);
    }
    {
        FieldSim sim({"--input-registers"});
        const Outcome o = Run(MIRELO_INPUT_METER_PLUGIN_PATH, "input_meter", sim.port(), 2);
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(EventsOf(ReadEvents(events), "record", kId).size(), 2u);
        // Every libmodbus call it makes is watched: nothing to say at load.
        EXPECT_EQ(o.err.find("does not watch"), std::string::npos) << o.err;
    }
}

// A plug-in that imports a libmodbus call outside the watch is named, with the call, when it is
// loaded by a run and by devhost check.
TEST_F(DevhostPluginLink, AnUnwatchedLibmodbusCallIsNamedAtLoad)
{
    const std::string expected = std::string("plug-in ") + MIRELO_UNWATCHED_MODBUS_PLUGIN_PATH +
                                 " calls modbus_tcp_listen of libmodbus, which devhost does not "
                                 "watch";
    FieldSim sim;
    const Outcome run = Run(MIRELO_UNWATCHED_MODBUS_PLUGIN_PATH, "loading_case", sim.port(), 1);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_NE(run.err.find("warning: " + expected), std::string::npos) << run.err;

    const Outcome check = RunDevhost({"check", "--config", config}, dir.path());
    ASSERT_TRUE(check.exited) << check.err;
    EXPECT_EQ(check.exit_code, 4) << check.out;
    EXPECT_NE(check.out.find("warning: " + expected), std::string::npos) << check.out;

    // The driver and the fixture that calls only watched functions are not named.
    WriteFile(config, OnePluginConfig(MIRELO_BARE_MODBUS_PLUGIN_PATH, "bare_modbus", sim.port()));
    const Outcome bare = RunDevhost({"check", "--config", config}, dir.path());
    EXPECT_EQ(bare.out.find("does not watch"), std::string::npos) << bare.out;
}

}  // namespace
