// devhost's output streams kept apart: with the events on standard output, the plug-in's own
// lines are captured and come out as "plugin_log" events (or prefixed on standard error), so
// that the stream is JSON from its first byte to its last.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

constexpr int kRounds = 3;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(DevhostStreams, EventsOnStandardOutputAreJsonFromFirstToLastLine)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json",
              ConfigText({Device(1001, sim.port(), "0"), Device(1002, sim.port(), "3")}));
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds",
                                  std::to_string(kRounds), "--events", "-", "--threads", "1",
                                  // One worker, and a period long enough that no call is
                                  // handed to the slow lane (a call is slow after its period,
                                  // at most a second): no two calls overlap, however busy
                                  // the machine.
                                  "--period-ms", "1000"},
                                 dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');

    // Every line of the whole run parses; the plug-in's lines are events among the others.
    std::vector<Json::Value> events;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& line : Lines(o.out)) {
        Json::Value v;
        std::string errors;
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors) &&
                    v.isObject())
            << "not a JSON object: " << line;
        events.push_back(v);
    }
    const auto lines = EventsOf(events, "plugin_log");
    std::map<std::string, int> rounds_logged;
    bool init_setting_seen = false;
    for (const Json::Value& e : lines) {
        ASSERT_TRUE(e["line"].isString()) << e;
        ASSERT_TRUE(e.isMember("device")) << e;
        // A device only when known, and then one of the configured ones.
        if (!e["device"].isNull()) {
            const auto id = e["device"].asInt64();
            EXPECT_TRUE(id == 1001 || id == 1002) << e;
        }
        const std::string text = e["line"].asString();
        EXPECT_EQ(text.find('\n'), std::string::npos);
        if (text == "rvSize is 0") ++rounds_logged[e["device"].isNull() ? "?" : e["device"].asString()];
        if (text == "InitSetting 1002 b_mode_:3") {
            init_setting_seen = true;
            EXPECT_EQ(e["device"].asInt64(), 1002) << e;
        }
    }
    // With no two calls overlapping, every line has the device whose call wrote it, and
    // each completed round logs its rule count once.
    EXPECT_EQ(rounds_logged["1001"], kRounds);
    EXPECT_EQ(rounds_logged["1002"], kRounds);
    EXPECT_EQ(rounds_logged.count("?"), 0u);
    EXPECT_TRUE(init_setting_seen);
    EXPECT_EQ(EventsOf(events, "poll").size(), 2u * kRounds);
    EXPECT_EQ(o.err.find("rvSize"), std::string::npos) << o.err;
}

TEST(DevhostStreams, PluginLinesCanGoPrefixedToStandardError)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port(), "0")}));
    for (const std::string& events : {std::string("-"), dir / "events.jsonl"}) {
        SCOPED_TRACE(events);
        const Outcome o =
            RunDevhost({"--config", dir / "config.json", "--rounds", std::to_string(kRounds),
                        "--events", events, "--plugin-log", "stderr", "--history",
                        dir / (events == "-" ? "h1.db" : "h2.db")},
                       dir.path());
        ASSERT_EQ(o.exit_code, 0) << o.err;
        const std::string out = events == "-" ? o.out : ReadFile(events);
        for (const std::string& line : Lines(out)) {
            EXPECT_TRUE(IsJsonObjectLine(line)) << line;
        }
        if (events != "-") {
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(out.find("plugin_log"), std::string::npos);
        int logged = 0;
        const std::regex prefixed(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} plugin \(device 1001\): rvSize is 0)");
        for (const std::string& line : Lines(o.err)) logged += std::regex_match(line, prefixed);
        EXPECT_EQ(logged, kRounds) << o.err;
    }
}

TEST(DevhostStreams, WithEventsToAFileThePluginKeepsStandardOutput)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port(), "0")}));
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds", "2", "--events",
                                  dir / "events.jsonl"},
                                 dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "InitSetting 1001 b_mode_:0\nrvSize is 0\nrvSize is 0\n");
    EXPECT_TRUE(EventsOf(ReadEvents(dir / "events.jsonl"), "plugin_log").empty());

    // Into the events file when asked.
    const Outcome captured = RunDevhost({"--config", dir / "config.json", "--rounds", "2",
                                         "--events", dir / "events2.jsonl", "--plugin-log",
                                         "events", "--history", dir / "h2.db"},
                                        dir.path());
    ASSERT_EQ(captured.exit_code, 0) << captured.err;
    EXPECT_EQ(captured.out, "");
    EXPECT_EQ(EventsOf(ReadEvents(dir / "events2.jsonl"), "plugin_log").size(), 3u);
}

TEST(DevhostStreams, MixingTheStreamsIsRefused)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--events", "-", "--plugin-log", "stdout"}, "would mix the plug-in's lines"},
        {{"--plugin-log", "events"}, "--plugin-log events needs --events FILE or --events -"},
        {{"--plugin-log", "syslog"}, "option --plugin-log needs events, stderr or stdout"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--config", dir / "config.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunDevhost(args, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

}  // namespace
