// devhost check with two device types side by side: each type's own rules apply to its own
// devices only (the driver's modes and definition files to mirelo214k_2, the plug-in's own
// check_device to input_meter), devhost's generic checks to all, and a named signal whose
// registers the type's record does not hold is warned of against the record its plug-in
// describes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost_harness.h"

namespace {

using namespace devhost_test;

std::vector<std::string> WarningsOf(const std::string& out, const std::string& place)
{
    std::vector<std::string> found;
    std::size_t from = 0;
    for (std::size_t at = out.find("warning: ", from); at != std::string::npos;
         at = out.find("warning: ", from)) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (line.find(place) != std::string::npos) found.push_back(line);
        from = end;
    }
    return found;
}

TEST(DevhostTypeChecks, EachTypeGetsItsOwnWarningsOnly)
{
    TempDir dir;
    const std::string config = dir / "config.json";
    WriteFile(config, std::string(R"({"plugins": [")") + MIRELO_PLUGIN_PATH + R"(", ")" +
                          MIRELO_INPUT_METER_PLUGIN_PATH + R"("], "period_ms": 1000,
"devices": [
 {"type": "mirelo214k_2", "data_id": 1, "ip": "127.0.0.1", "port": 1502,
  "appSetting": {"b_mode": "1"},
  "signals": [{"name": "voltage", "register": 182, "type": "u16"}]},
 {"type": "input_meter", "data_id": 2, "ip": "127.0.0.1", "port": 1502,
  "appSetting": {"b_mode": "1"},
  "signals": [{"name": "power", "register": 190, "type": "u16"},
              {"name": "energy", "register": 191, "type": "u32", "word_order": "low_first"},
              {"name": "far", "register": 300, "type": "u16"}]}]}
)");
    const Outcome o = RunDevhost({"check", "--config", config}, dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 4) << "warnings only\n" << o.out << o.err;

    const std::vector<std::string> mirelo = WarningsOf(o.out, "devices[0]");
    ASSERT_EQ(mirelo.size(), 1u) << o.out;
    EXPECT_NE(mirelo[0].find("mode 1 but no definition file"), std::string::npos) << mirelo[0];

    const std::vector<std::string> meter = WarningsOf(o.out, "devices[1]");
    ASSERT_EQ(meter.size(), 3u) << o.out;
    EXPECT_NE(meter[0].find("\"b_mode\" means nothing to an input_meter: it has one mode"),
              std::string::npos)
        << meter[0];
    // Register 192 of the 32-bit signal, and register 300, lie beyond the record's 182..191.
    EXPECT_NE(meter[1].find("signal energy reads register 192, which the record of type "
                            "\"input_meter\" does not hold (it holds 182..191): it gets no value"),
              std::string::npos)
        << meter[1];
    EXPECT_NE(meter[2].find("signal far reads register 300"), std::string::npos) << meter[2];
    // Neither type's rules reach the other: no mode or definition file for the meter.
    EXPECT_EQ(o.out.find("devices[1] (data_id 2): mode"), std::string::npos) << o.out;
    const std::size_t meter_block = o.out.find("device 2 (devices[1])");
    ASSERT_NE(meter_block, std::string::npos) << o.out;
    const std::string block = o.out.substr(meter_block, o.out.find("warning: ") - meter_block);
    EXPECT_EQ(block.find("definition file"), std::string::npos) << block;
    EXPECT_EQ(block.find("mode "), std::string::npos) << block;
}

// A type whose plug-in describes no record: its named signals are said to get no values.
TEST(DevhostTypeChecks, SignalsOfATypeWithoutARecordLayoutAreWarnedOf)
{
    TempDir dir;
    const std::string config = dir / "config.json";
    WriteFile(config, std::string(R"({"plugins": [")") + MIRELO_BARE_MODBUS_PLUGIN_PATH + R"("],
"devices": [{"type": "bare_modbus", "data_id": 7, "ip": "127.0.0.1", "port": 1502,
  "signals": [{"name": "level", "register": 182, "type": "u16"}]}]}
)");
    const Outcome o = RunDevhost({"check", "--config", config}, dir.path());
    EXPECT_EQ(o.exit_code, 4) << o.out << o.err;
    const std::vector<std::string> w = WarningsOf(o.out, "devices[0]");
    ASSERT_EQ(w.size(), 1u) << o.out;
    EXPECT_NE(w[0].find("its 1 named signal(s) get no values: the plug-in of type \"bare_modbus\" "
                        "describes no record layout"),
              std::string::npos)
        << w[0];
}

}  // namespace
