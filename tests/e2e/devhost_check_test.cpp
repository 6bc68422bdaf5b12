// devhost check: what each device will do, every warning about what is probably not meant,
// errors, and its exit status (0 clean, 1 errors, 4 warnings only); and the same warnings at the
// start of a run.
#include <gtest/gtest.h>

#include <filesystem>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

std::string Plugin()
{
    return std::string("\"") + MIRELO_PLUGIN_PATH + "\"";
}

void WriteDefinitionFile(const TempDir& dir, const std::string& name)
{
    std::filesystem::create_directories(dir / "ini");
    std::filesystem::copy_file(std::string(MIRELO_SOURCE_DIR) + "/examples/ini/1001.ini",
                               dir / ("ini/" + name),
                               std::filesystem::copy_options::overwrite_existing);
}

const char* kFaulty = R"({"plugins": [PLUGIN], "period_ms": 0, "threads": 5,
"devices": [
 {"type": "mirelo214k_2", "data_id": 1, "ip": "127.0.0.1", "port": 502,
  "appSettings": {"b_mode": "3"}},
 {"type": "mirelo214k_2", "data_id": 2, "ip": "127.0.0.1", "port": 502,
  "appSetting": {"bmode": "3", "b_mode": "abc"}},
 {"type": "mirelo214k_2", "data_id": 3, "ip": "127.0.0.1", "port": 502,
  "appSetting": {"b_mode": "7"}, "thresholdSettings": {}}]}
)";

std::string WithPlugin(std::string text)
{
    const std::size_t at = text.find("PLUGIN");
    return text.replace(at, 6, Plugin());
}

TEST(DevhostCheck, ACleanConfigurationSaysWhatEachDeviceWillDo)
{
    TempDir dir;
    WriteDefinitionFile(dir, "1001.ini");
    WriteFile(dir / "config.json", WithPlugin(R"({"plugins": [PLUGIN], "period_ms": 1000,
"devices": [
 {"type": "mirelo214k_2", "data_id": 1001, "ip": "127.0.0.1", "port": 1502,
  "appSetting": {"b_mode": "1"},
  "signals": [{"name": "voltage_a", "register": 182, "type": "u16", "scale": 0.1, "unit": "V"},
              {"name": "energy", "register": 300, "type": "u32", "word_order": "high_first",
               "unit": "kWh"}]},
 {"type": "mirelo214k_2", "data_id": 1002, "ip": "127.0.0.1", "port": 1502,
  "appSetting": {"b_mode": "5"},
  "thresholdSetting": {"s1": {"ID": "0418101", "SignalName": "temperature", "UpValue": "40",
                              "UpReconverValue": "38", "UpAlarmLevel": "2"}}}]}
)"));
    const Outcome o = RunDevhost({"check", "--config", dir / "config.json"}, dir.path());
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    for (const char* line :
         {"device 1001 (devices[0]): mirelo214k_2 at 127.0.0.1:1502\n",
          "  mode 1: signal definitions from the definition file; this driver's own checks of "
          "its AI section find no values (it never fills the values they read), so they never "
          "raise anything: put limits on named signals with \"alarms\" instead\n",
          "  definition file: ./ini/1001.ini\n", "  signals: 2\n",
          "    voltage_a (register 182, u16, x0.1, V)\n",
          "    energy (register 300, u32 high word first, kWh)\n",
          "  set-up: Init 1, InitSetting 1\n",
          "device 1002 (devices[1]): mirelo214k_2 at 127.0.0.1:1502\n",
          "  mode 5: four threshold maps from \"thresholdSetting\" (1 entry); this driver's own "
          "checks of them find no values (it never fills the values they read), so they never "
          "raise anything: put limits on named signals with \"alarms\" instead\n",
          "check: 0 error(s), 0 warning(s)\n"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    // Nothing polled, nothing stored; the plug-in's lines kept off the report.
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));
    EXPECT_EQ(o.out.find("InitSetting 1001"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("plugin"), std::string::npos) << o.err;
}

TEST(DevhostCheck, EveryWarningAndExitStatus4)
{
    TempDir dir;
    WriteFile(dir / "config.json", WithPlugin(kFaulty));
    const Outcome o = RunDevhost({"check", "--config", dir / "config.json"}, dir.path());
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 4) << o.out << o.err;
    const char* warnings[] = {
        "config.json: devices[0] (data_id 1), line 4, column 18: unknown key "
        "\"appSettings\" (did you mean \"appSetting\"?)",
        "config.json: devices[1] (data_id 2), line 6, column 27: \"appSetting\": unknown "
        "key \"bmode\" (did you mean \"b_mode\"?)",
        "config.json: devices[1] (data_id 2), line 6, column 42: \"b_mode\" \"abc\" is "
        "mode 0: only 1, 3 and 5 mean something; in any other mode nothing is loaded and nothing "
        "is checked after a poll",
        "\"b_mode\" \"7\" is mode 7",
        "unknown key \"thresholdSettings\" (did you mean \"thresholdSetting\"?)",
        "warning: a period of 0 ms polls every device again as soon as its round ends",
        "config.json: devices[0] (data_id 1): mode 1 but no definition file",
        "warning: 5 threads for 3 device(s)",
        "check: 0 error(s), 8 warning(s)",
    };
    for (const char* w : warnings) EXPECT_NE(o.out.find(w), std::string::npos) << w << "\n" << o.out;
    EXPECT_NE(o.out.find("  mode 1 (no \"b_mode\" given)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  mode 7: nothing is loaded and nothing is checked after a poll"),
              std::string::npos)
        << o.out;
}

TEST(DevhostCheck, ErrorsGiveExitStatus1)
{
    TempDir dir;
    // A definition file that cannot be read makes the settings step raise.
    std::filesystem::create_directories(dir / "ini/1001.ini");
    struct Case {
        const char* name;
        std::string config;
        const char* message;
    };
    const std::string device = R"({"type": "mirelo214k_2", "data_id": 1001, "ip": "127.0.0.1",
                                   "port": 502, "appSetting": {"b_mode": "1"}})";
    const Case cases[] = {
        {"a configuration that is not JSON", "{\"plugins\": [", "error: "},
        {"a port in quotes",
         WithPlugin(R"({"plugins": [PLUGIN], "devices": [{"type": "mirelo214k_2", "data_id": 1,
                       "ip": "127.0.0.1", "port": "502"}]})"),
         "error: " },
        {"a plug-in that is missing",
         R"({"plugins": ["/nonexistent/x.so"], "devices": [)" + device + "]}",
         "/nonexistent/x.so: cannot open shared object file"},
        {"a device type nothing serves",
         WithPlugin(R"({"plugins": [PLUGIN], "devices": [{"type": "other", "data_id": 1,
                       "ip": "127.0.0.1", "port": 502}]})"),
         "no loaded plug-in serves device type \"other\""},
        {"a definition file that cannot be read",
         WithPlugin("{\"plugins\": [PLUGIN], \"devices\": [" + device + "]}"),
         "set-up: failed (InitSetting failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "config.json", c.config);
        const Outcome o = RunDevhost({"check", "--config", dir / "config.json"}, dir.path());
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
        EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("check: 0 error(s)"), std::string::npos) << o.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));
}

TEST(DevhostCheck, APeriodShorterThanTheMeasuredRound)
{
    FieldSim sim({"--delay-ms", "1"});
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    // A run whose rounds come 300 ms apart leaves its records in the history.
    const Outcome run = RunDevhost({"--config", dir / "config.json", "--rounds", "3",
                                    "--period-ms", "300", "--history", dir / "h.db"},
                                   dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The configuration's 50 ms is far shorter than that.
    const Outcome o = RunDevhost(
        {"check", "--config", dir / "config.json", "--history", dir / "h.db"}, dir.path());
    EXPECT_EQ(o.exit_code, 4) << o.out << o.err;
    EXPECT_NE(o.out.find("devices[0] (data_id 1001): the period of 50 ms is shorter than its last "
                         "measured round"),
              std::string::npos)
        << o.out;
    // Without the history, nothing to compare with.
    const Outcome none = RunDevhost({"check", "--config", dir / "config.json"}, dir.path());
    EXPECT_EQ(none.out.find("shorter than its last measured round"), std::string::npos) << none.out;
}

TEST(DevhostCheck, TheSameWarningsAtTheStartOfARun)
{
    FieldSim sim;
    TempDir dir;
    std::string text = WithPlugin(kFaulty);
    for (std::size_t at; (at = text.find("502")) != std::string::npos;)
        text.replace(at, 3, std::to_string(sim.port()));
    WriteFile(dir / "config.json", text);
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds", "1"}, dir.path());
    EXPECT_EQ(o.exit_code, 0) << o.err;
    for (const char* w : {"devhost: warning: ", "(did you mean \"appSetting\"?)",
                          "(did you mean \"b_mode\"?)", "\"b_mode\" \"abc\" is mode 0",
                          "mode 1 but no definition file", "5 threads for 3 device(s)",
                          "a period of 0 ms"})
        EXPECT_NE(o.err.find(w), std::string::npos) << w << "\n" << o.err;
    // Before the first poll.
    EXPECT_LT(o.err.find("warning: "), o.err.find("driving 3 device(s)"));
}

}  // namespace
