// Named signals: values decoded from the records of a device that serves known registers, in
// every type and word order, scaled and offset; their units once per device; and every
// definition devhost refuses, with its place in the file.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// ConfigWith puts this id in every config it builds, and EventsOf picks events by it. The example
// config in the last test has to carry the same id, or that test finds no record.
constexpr uint32_t kId = 1001;

// One signal, both as config text and as the number it must decode to. The pointers refer to
// string literals, so nothing has to be owned or freed. ExpectValues reads only name and value, so
// tests with their own config may leave definition empty.
struct Expected {
    const char* name;
    const char* definition;  // the signal object, without its "name"
    double value;
};

// Registers 182..835 as fieldsim serves them here, and what each signal makes of them.
std::vector<uint16_t> Registers()
{
    // One slot for each of the 654 addresses from 182 to 835, both ends included; addresses not
    // set below stay 0.
    std::vector<uint16_t> r(835 - 182 + 1, 0);
    // Takes a register address rather than an index: 182 lands in slot 0 and 835 in slot 653. The
    // index is unchecked, so an address outside that range would write outside the vector.
    auto set = [&](int address, uint16_t v) { r[static_cast<std::size_t>(address - 182)] = v; };
    set(182, 2301);
    set(183, 0xFFF6);
    set(184, 0x8000);
    set(300, 0x5678), set(301, 0x1234);
    set(310, 0xFFFE), set(311, 0xFFFF);
    set(320, 0xFFFF), set(321, 0xFFFE);
    set(330, 0x8000), set(331, 0x4366);  // 230.5f = 0x43668000
    set(340, 0x4366), set(341, 0x8000);
    set(350, 0x0001), set(351, 0xE240);  // 123456
    set(400, 0x3DCC), set(401, 0xCCCD);  // 0.1f
    set(834, 0x0003), set(835, 0x0007);
    // Several values are stored twice with the words swapped, so both word orders can be tested
    // against one result: -2 is FFFE, FFFF at 310 and FFFF, FFFE at 320, and 230.5 sits at 330 and
    // again at 340.
    return r;
}

// Scale is applied before offset: 0x8000 as s16 is -32768, times 0.5 is -16384, plus 100 gives
// -16284. Without "word_order" the lower address holds the low word, so 834 = 3 and 835 = 7 make 7
// * 65536 + 3 = 458755. Other tests pick entries by index, so add new ones at the end and keep the
// order.
const std::vector<Expected> kExpected = {
    {"voltage", R"("register": 182, "type": "u16", "scale": 0.1, "unit": "V")", 230.1},
    {"raw_u16", R"("register": 183, "type": "u16")", 65526},
    {"signed", R"("register": 183, "type": "s16")", -10},
    {"most_negative", R"("register": 184, "type": "s16", "scale": 0.5, "offset": 100)", -16284},
    {"u32_low_first", R"("register": 300, "type": "u32")", 305419896},  // 0x12345678
    {"u32_explicit_low_first", R"("register": 300, "type": "u32", "word_order": "low_first")",
     305419896},
    {"u32_high_first", R"("register": 300, "type": "u32", "word_order": "high_first")",
     1450709556},  // 0x56781234
    {"s32_low_first", R"("register": 310, "type": "s32")", -2},
    {"s32_high_first", R"("register": 320, "type": "s32", "word_order": "high_first")", -2},
    {"f32_low_first", R"("register": 330, "type": "f32", "unit": "A")", 230.5},
    {"f32_high_first", R"("register": 340, "type": "f32", "word_order": "high_first")", 230.5},
    {"energy", R"("register": 350, "type": "u32", "word_order": "high_first", "scale": 0.01,
                 "unit": "kWh")",
     1234.56},
    {"f32_shortest", R"("register": 400, "type": "f32", "word_order": "high_first")", 0.1},
    {"scaled_and_offset", R"("register": 182, "type": "u16", "scale": 0.1, "offset": 100)",
     330.1},
    {"fractional_offset", R"("register": 182, "type": "u16", "scale": 0.01, "offset": 0.05)",
     23.06},
    {"odd_scale", R"("register": 182, "type": "u16", "scale": 0.3)", 690.3},
    {"whole_scale", R"("register": 183, "type": "s16", "scale": 1000, "offset": -5)", -10005},
    {"last_u16", R"("register": 835, "type": "u16")", 7},
    {"last_pair", R"("register": 834, "type": "u32")", 7 * 65536 + 3},
};

// Builds the JSON list in the order given, which is also the order the set_up event is expected to
// report. Names and definitions are pasted in unescaped, so they must already be valid JSON text.
std::string SignalsText(const std::vector<Expected>& signals)
{
    // The text starts as the single character "[", so a size above 1 means an entry has already
    // been written and a comma is due. An empty input gives "[]".
    std::string s = "[";
    for (const Expected& e : signals)
        s += std::string(s.size() > 1 ? ",\n  " : "\n  ") + "{\"name\": \"" + e.name + "\", " +
             e.definition + "}";
    return s + "]";
}

// The two extras are spliced in as raw text, so each brings its own comma: device_extra starts
// with one because it follows the last device key, and top_extra ends with one because "devices"
// comes after it. Both may be empty.
std::string ConfigWith(const std::string& device_extra, const std::string& top_extra, int port)
{
    return std::string("{\"plugins\": [\"") + MIRELO_PLUGIN_PATH + "\"], \"period_ms\": 50,\n" +
           top_extra + "\"devices\": [{\"type\": \"mirelo214k_2\", \"data_id\": " +
           std::to_string(kId) + ", \"ip\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
           ", \"appSetting\": {\"b_mode\": \"3\"}, \"thresholdSetting\": {}" + device_extra +
           "}]}\n";
}

// Checks that a record carries exactly the expected signals. A failed ASSERT here leaves only this
// function, and the calling test goes on with its next statement.
void ExpectValues(const Json::Value& record, const std::vector<Expected>& expected)
{
    const Json::Value& values = record["values"];
    ASSERT_TRUE(values.isObject()) << record;
    // The loop below looks up expected names only, so this count is what catches a signal that
    // should not be there.
    EXPECT_EQ(values.size(), expected.size());
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // A name that is absent reads as a JSON null, which is not numeric, so a missing signal
        // stops here instead of being compared as 0.
        ASSERT_TRUE(values[e.name].isNumeric()) << values;
        // Allows four units in the last place of a double, enough for the rounding of 2301 * 0.1
        // but far too little for a float simply widened. 0.1f widened is 0.10000000149, so
        // f32_shortest passes only if the decoder yields the short decimal 0.1.
        EXPECT_DOUBLE_EQ(values[e.name].asDouble(), e.value);
    }
}

TEST(DevhostNamedSignals, EveryTypeAndWordOrderDecodesWhatTheDeviceServes)
{
    TempDir dir;
    // The values file must exist before the simulator is started with its path. Declaring the
    // simulator after the directory also means it is destroyed first.
    FieldSim::WriteValuesFile(dir / "values.txt", Registers());
    FieldSim sim({"--values", dir / "values.txt"});

    // The same signal list is given once on the device and once under "types", and both must
    // decode alike.
    struct Case {
        const char* name;
        std::string device_extra, top_extra;
    };
    const std::string signals = SignalsText(kExpected);
    for (const Case& c : {Case{"on the device", ",\n\"signals\": " + signals, ""},
                          Case{"for its type", "",
                               "\"types\": {\"mirelo214k_2\": {\"signals\": " + signals + "}},\n"}}) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "config.json", ConfigWith(c.device_extra, c.top_extra, sim.port()));
        const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds", "2", "--events",
                                      dir / "events.jsonl", "--history", dir / "h.db"},
                                     dir.path());
        ASSERT_EQ(o.exit_code, 0) << o.err;
        // Every value shown in full: nothing cut to a float's nine digits.
        EXPECT_NE(ReadFile(dir / "events.jsonl").find("\"u32_high_first\":1450709556"),
                  std::string::npos);
        const auto events = ReadEvents(dir / "events.jsonl");
        const auto records = EventsOf(events, "record", kId);
        // One record for each of the two rounds. The same count in the second case also shows that
        // the events file does not keep the first case's records.
        ASSERT_EQ(records.size(), 2u);
        for (const Json::Value& r : records) ExpectValues(r, kExpected);

        const auto set_up = EventsOf(events, "set_up", kId);
        // Two rounds but one set_up event: names and units are announced once, not with each
        // record.
        ASSERT_EQ(set_up.size(), 1u);
        const Json::Value& units = set_up[0]["units"];
        // Only voltage, f32_low_first and energy define a unit; signals without one must be left
        // out of the map, not listed with an empty text.
        EXPECT_EQ(units.size(), 3u) << units;
        EXPECT_EQ(units["voltage"].asString(), "V");
        EXPECT_EQ(units["f32_low_first"].asString(), "A");
        EXPECT_EQ(units["energy"].asString(), "kWh");
        // An ASSERT, because the loop below indexes both lists by position. It also pins the order
        // of the names to that of the config.
        ASSERT_EQ(set_up[0]["signals"].size(), kExpected.size());
        for (Json::ArrayIndex i = 0; i < kExpected.size(); ++i)
            EXPECT_EQ(set_up[0]["signals"][i].asString(), kExpected[i].name);
        // Both cases use the same history path, so the file is removed to let the second start
        // without the first one's records.
        std::filesystem::remove(dir / "h.db");
    }
}

TEST(DevhostNamedSignals, DumpShowsTheSignalsOfStoredRecords)
{
    TempDir dir;
    FieldSim::WriteValuesFile(dir / "values.txt", Registers());
    FieldSim sim({"--values", dir / "values.txt"});
    // Picks voltage, signed, u32_high_first and energy: two with a unit and two without. The
    // literal texts searched for below depend on these indices.
    const std::vector<Expected> shown = {kExpected[0], kExpected[2], kExpected[6],
                                         kExpected[11]};
    WriteFile(dir / "config.json",
              ConfigWith(",\n\"signals\": " + SignalsText(shown), "", sim.port()));
    // This run fills the history that each dump below reads, so it has to finish successfully
    // first.
    const Outcome run = RunDevhost(
        {"--config", dir / "config.json", "--rounds", "1", "--history", dir / "h.db"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const std::string base = dir / "h.db";
    const Outcome text = RunDevhost({"dump", "--history", base, "--signals", "--config",
                                     dir / "config.json", "--device", std::to_string(kId)},
                                    dir.path());
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // The line breaks on both sides pin the whole line: a unit follows the number after one space,
    // and a signal without a unit ends right after its number.
    for (const char* line : {"\n  voltage: 230.1 V\n", "\n  signed: -10\n",
                             "\n  u32_high_first: 1450709556\n", "\n  energy: 1234.56 kWh\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    EXPECT_EQ(text.out.find("register 182:"), std::string::npos) << "signals in place of registers";

    const Outcome json = RunDevhost({"dump", "--history", base, "--signals", "--config",
                                     dir / "config.json", "--json", "--device",
                                     std::to_string(kId)},
                                    dir.path());
    ASSERT_EQ(json.exit_code, 0) << json.err;
    Json::Value record;
    std::istringstream lines(json.out);
    std::string line;
    // The JSON dump is read line by line, and only a line holding "values" is parsed. If none
    // does, record stays null and ExpectValues fails on its isObject check.
    while (std::getline(lines, line))
        if (line.find("\"values\"") != std::string::npos) {
            Json::CharReaderBuilder b;
            std::string errors;
            std::istringstream in(line);
            ASSERT_TRUE(Json::parseFromStream(b, in, &record, &errors)) << errors;
        }
    ExpectValues(record, shown);

    const Outcome csv = RunDevhost({"dump", "--history", base, "--signals", "--config",
                                    dir / "config.json", "--csv"},
                                   dir.path());
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    // The signal columns come last, after damage, with quoted names in config order. The row
    // checked below ends with the same four values in the same order, without units.
    EXPECT_NE(csv.out.find(",damage,\"voltage\",\"signed\",\"u32_high_first\",\"energy\"\n"),
              std::string::npos)
        << csv.out;
    EXPECT_NE(csv.out.find(",230.1,-10,1450709556,1234.56\n"), std::string::npos) << csv.out;

    // The same history without a config must be refused, since --signals depends on the
    // definitions given there.
    const Outcome no_config =
        RunDevhost({"dump", "--history", base, "--signals"}, dir.path());
    EXPECT_EQ(no_config.exit_code, 1);
    EXPECT_NE(no_config.err.find("dump --signals needs --config FILE"), std::string::npos);
}

TEST(DevhostNamedSignals, ADeviceOwnListReplacesItsTypes)
{
    TempDir dir;
    FieldSim::WriteValuesFile(dir / "values.txt", Registers());
    FieldSim sim({"--values", dir / "values.txt"});
    // The device lists raw_u16 alone while its type lists voltage and signed. If the two lists
    // were merged, the record would hold three values and the count in ExpectValues would fail.
    WriteFile(dir / "config.json",
              ConfigWith(",\n\"signals\": " + SignalsText({kExpected[1]}),
                         "\"types\": {\"mirelo214k_2\": {\"signals\": " +
                             SignalsText({kExpected[0], kExpected[2]}) + "}},\n",
                         sim.port()));
    const Outcome o = RunDevhost(
        {"--config", dir / "config.json", "--rounds", "1", "--events", dir / "events.jsonl"},
        dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto records = EventsOf(ReadEvents(dir / "events.jsonl"), "record", kId);
    ASSERT_EQ(records.size(), 1u);
    ExpectValues(records[0], {kExpected[1]});
}

TEST(DevhostNamedSignals, ADeviceWithoutSignalsHasNoValues)
{
    TempDir dir;
    FieldSim sim;
    WriteFile(dir / "config.json", ConfigWith("", "", sim.port()));
    const Outcome o = RunDevhost(
        {"--config", dir / "config.json", "--rounds", "1", "--events", dir / "events.jsonl"},
        dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto events = ReadEvents(dir / "events.jsonl");
    const auto records = EventsOf(events, "record", kId);
    ASSERT_EQ(records.size(), 1u);
    // The key must be absent altogether; an empty "values" object would fail here.
    EXPECT_FALSE(records[0].isMember("values"));
    const auto set_up = EventsOf(events, "set_up", kId);
    ASSERT_EQ(set_up.size(), 1u);
    // A missing member reads as null, whose size is 0, so this and the next check accept both an
    // absent and an empty entry.
    EXPECT_EQ(set_up[0]["signals"].size(), 0u);
    EXPECT_EQ(set_up[0]["units"].size(), 0u);
}

TEST(DevhostNamedSignals, BadDefinitionsAreRefusedWithTheirPlace)
{
    struct Case {
        const char* name;
        const char* signals;  // the list, on line 3 of the file
        const char* message;
    };
    // Columns count from 1 and point at the offending value, or at the whole entry when a key is
    // missing. In the first case "u8" begins at column 41 and the register number at column 28; a
    // missing "name" is reported at column 2, where the object opens. Messages may be just a part
    // of the full text, because they are searched for.
    const Case cases[] = {
        {"unknown type", R"([{"name": "a", "register": 200, "type": "u8"}])",
         "signals[0] (line 3, column 41): unknown \"type\" \"u8\": one of u16, s16, u32, s32, f32"},
        {"register below the map", R"([{"name": "a", "register": 181, "type": "u16"}])",
         "signals[0] (line 3, column 28): \"register\" 181 is outside the record: a register "
         "from 182 to 835"},
        {"register above the map", R"([{"name": "a", "register": 836, "type": "u16"}])",
         "signals[0] (line 3, column 28): \"register\" 836 is outside the record"},
        {"32-bit type at the last register",
         R"([{"name": "a", "register": 835, "type": "u32"}])",
         "signals[0] (line 3, column 28): \"register\" 835 cannot start a 32-bit u32"},
        {"float at the last register", R"([{"name": "a", "register": 835, "type": "f32"}])",
         "\"register\" 835 cannot start a 32-bit f32"},
        {"duplicate name",
         R"([{"name": "a", "register": 200, "type": "u16"}, {"name": "a", "register": 201, "type": "u16"}])",
         "signals[1] (line 3, column 58): duplicate signal name \"a\""},
        {"missing name", R"([{"register": 200, "type": "u16"}])",
         "signals[0] (line 3, column 2): \"name\" is missing"},
        {"missing register", R"([{"name": "a", "type": "u16"}])", "\"register\" is missing"},
        {"missing type", R"([{"name": "a", "register": 200}])", "\"type\" is missing"},
        {"register as text", R"([{"name": "a", "register": "200", "type": "u16"}])",
         "\"register\" has the wrong type"},
        {"word order for a 16-bit type",
         R"([{"name": "a", "register": 200, "type": "u16", "word_order": "high_first"}])",
         "\"word_order\" is for the 32-bit types only"},
        {"unknown word order",
         R"([{"name": "a", "register": 200, "type": "u32", "word_order": "big"}])",
         "\"word_order\" must be \"low_first\" or \"high_first\""},
        {"scale as text", R"([{"name": "a", "register": 200, "type": "u16", "scale": "0.1"}])",
         "\"scale\" has the wrong type: it must be a number"},
        {"unit as a number", R"([{"name": "a", "register": 200, "type": "u16", "unit": 1}])",
         "\"unit\" has the wrong type"},
        {"misspelt key", R"([{"name": "a", "register": 200, "type": "u16", "units": "V"}])",
         "unknown key \"units\" in a signal"},
        {"signal that is not an object", R"([7])", "signals[0] (line 3, column 2): a signal must be a JSON object"},
        {"signals that are no list", R"({"name": "a"})", "\"signals\" (line 3, column 1) must be a list"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool on_type : {false, true}) {
            const std::string text =
                on_type ? std::string("{\"plugins\": [\"x.so\"],\n\"types\": {\"mirelo214k_2\": "
                                      "{\"signals\":\n") +
                              c.signals +
                              "}},\n\"devices\": [{\"type\": \"mirelo214k_2\", \"data_id\": 1, "
                              "\"ip\": \"127.0.0.1\", \"port\": 502}]}\n"
                        : std::string("{\"plugins\": [\"x.so\"], \"devices\": [{\"type\": "
                                      "\"mirelo214k_2\", \"data_id\": 1, \"ip\": \"127.0.0.1\",\n"
                                      "\"port\": 502, \"signals\":\n") +
                              c.signals + "}]}\n";
            WriteFile(dir / "config.json", text);
            // No simulator runs and the test creates no x.so, so the expected message has to come
            // from checking the config.
            const Outcome o = RunDevhost({"--config", dir / "config.json"}, dir.path());
            EXPECT_EQ(o.exit_code, 1);
            const std::string owner = on_type ? "config.json: types[\"mirelo214k_2\"]: "
                                              : "config.json: devices[0] (data_id 1): ";
            // rfind(..., 0) == 0 tests whether the message starts with that text. If it does, it
            // must follow the owner directly; otherwise, as with "\"type\" is missing", the owner
            // need only be followed by "signals[", and the check after this one looks for the
            // message anywhere in the output.
            const std::string message(c.message);
            // The owner, then the signal's place (given in full where the case shows it).
            EXPECT_NE(o.err.find(owner + (message.rfind("signals", 0) == 0 ||
                                                  message.rfind("\"signals\"", 0) == 0
                                              ? message
                                              : "signals[")),
                      std::string::npos)
                << o.err;
            EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
        }
    }
}

}  // namespace

namespace {

// The example map of examples/ against the values file beside it: what the README shows.
TEST(DevhostNamedSignals, TheExampleMapReadsTheExampleDevice)
{
    TempDir dir;
    const std::string examples = std::string(MIRELO_SOURCE_DIR) + "/examples/";
    FieldSim sim({"--values", examples + "signals-values.txt"});
    std::string config = ReadFile(examples + "signals.json");
    // Changes the first occurrence only. ASSERT needs a function returning void, which this lambda
    // is; a failure leaves just the lambda, so the test would carry on with the text unchanged.
    auto replace = [&config](const std::string& from, const std::string& to) {
        const std::size_t at = config.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        config.replace(at, from.size(), to);
    };
    replace("build/lib/mirelo214k_2.so", MIRELO_PLUGIN_PATH);
    // The example names a fixed port, which is swapped for the one this simulator actually listens
    // on.
    replace("1502", std::to_string(sim.port()));
    WriteFile(dir / "config.json", config);
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds", "1", "--events",
                                  dir / "events.jsonl", "--period-ms", "50"},
                                 dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto records = EventsOf(ReadEvents(dir / "events.jsonl"), "record", kId);
    ASSERT_EQ(records.size(), 1u);
    // The definitions are empty because the real ones come from the example file. The count check
    // makes this list complete: a signal added to the example needs an entry here as well.
    ExpectValues(records[0], {{"voltage_a", "", 230.1},
                              {"voltage_b", "", 229.8},
                              {"voltage_c", "", 230.5},
                              {"current_a", "", 12.5},
                              {"current_b", "", 11.98},
                              {"current_c", "", 13.02},
                              {"frequency", "", 50.01},
                              {"power_factor", "", 0.93},
                              {"active_power", "", 8.234},
                              {"reactive_power", "", -1.5},
                              {"cabinet_temperature", "", 25},
                              {"energy_import", "", 123456.78},
                              {"energy_export", "", 123.45},
                              {"voltage_thd", "", 2.5}});
}

}  // namespace
