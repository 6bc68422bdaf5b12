// Stopping devhost with SIGINT or SIGTERM, and events on standard output beside the plug-in's
// own lines.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// The search resumes one character after each match, so overlapping occurrences would count
// separately.
std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(DevhostSignal, AStopSignalEndsTheRunCleanly)
{
    struct Case {
        int signal;
        const char* name;
    };
    // The simulators serve both cases, while the directory is made anew in each, so events and
    // records of the first signal cannot be counted for the second.
    FieldSim sim_a;
    FieldSim sim_b;
    for (const Case c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string events = dir / "events.jsonl";
        const std::string history = dir / "history.db";
        WriteFile(dir / "config.json",
                  ConfigText({Device(1001, sim_a.port()), Device(1002, sim_b.port())}));
        DevhostProcess p({"--config", dir / "config.json", "--history", history, "--events", events,
                          "--period-ms", "20"},
                         dir.path());
        // Waiting for six history events makes sure that the signal arrives in the middle of real
        // work, with records already written. No number of rounds is given, so the signal is what
        // ends the run.
        ASSERT_TRUE(WaitForEvents(events, 6, [](const Json::Value& e) {
            return e["event"] == "history";
        })) << p.Stderr();
        p.Signal(c.signal);
        const Outcome o = p.Wait();
        // A process that died of the signal's default action would not count as exited; devhost
        // has to handle the signal and return by itself.
        ASSERT_TRUE(o.exited) << "killed by signal " << o.signal;
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_NE(o.err.find(std::string("stopping on ") + c.name), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("summary:"), std::string::npos) << o.err;

        // Every line whole, and every record reported as saved is in the history file.
        const std::string text = ReadFile(events);
        // This must stop the test, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const auto all = ReadEvents(events);
        std::size_t stored = 0;
        for (const Json::Value& h : EventsOf(all, "history"))
            if (h["stored"].asBool()) ++stored;
        EXPECT_GE(stored, 6u);
        // The newline put in front lets a record on the dump's first line match too: a dump of two
        // record lines would otherwise count as one. Equality works both ways, with no reported
        // record missing and no stored record unreported.
        EXPECT_EQ(Count("\n" + HistoryDump(history, dir.path()), "\nrecord "), stored);
        // Each device's summary counts every call that was reported.
        for (const uint32_t id : {1001u, 1002u}) {
            // How many calls fit in before the signal varies, so the expected number is taken from
            // the events file and compared with the summary.
            const std::size_t polls = EventsOf(all, "poll", id).size();
            EXPECT_NE(o.err.find("device " + std::to_string(id) + ": " + std::to_string(polls) +
                                 " calls"),
                      std::string::npos)
                << o.err;
        }
    }
}

TEST(DevhostSignal, EventsOnStandardOutputStayWholeBesideThePluginLines)
{
    FieldSim sim_a;
    FieldSim sim_b;
    TempDir dir;
    WriteFile(dir / "config.json",
              ConfigText({Device(1001, sim_a.port(), "1"), Device(1002, sim_b.port(), "5")}));
    // The dash sends the events to standard output, the stream the plug-in's own lines would
    // otherwise share with them.
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--history", dir / "h.db",
                                  "--events", "-", "--rounds", "5", "--period-ms", "0"},
                                 dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::istringstream out(o.out);
    std::string line;
    std::size_t polls = 0, plugin_lines = 0;
    const std::vector<std::string> plugin_prefixes = {"rvSize is ", "InitSetting ",
                                                      "data_id:", "parse ini/yaml filename:"};
    // The plug-in's lines come captured, as "plugin_log" events: every line of standard output
    // is an event, and every captured line is one whole plug-in line.
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(out, line)) {
        Json::Value e;
        std::string errors;
        // Parsing line by line is the real check: a plug-in line printed raw, or written into the
        // middle of an event, would not parse as an object.
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &e, &errors) &&
                    e.isObject())
            << "not an event: " << line.substr(0, 120);
        if (e["event"] == "poll") ++polls;
        if (e["event"] != "plugin_log") continue;
        const std::string text = e["line"].asString();
        bool known = false;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The second half of a broken line would begin with none of the known prefixes.
        for (const std::string& prefix : plugin_prefixes)
            if (text.rfind(prefix, 0) == 0) known = true;
        EXPECT_TRUE(known) << "a line split or mixed up: " << text.substr(0, 120);
        ++plugin_lines;
    }
    // Two devices times five rounds.
    EXPECT_EQ(polls, 10u);
    EXPECT_GE(plugin_lines, 10u);  // one "rvSize is" line per round at least
    // An event line begins with a brace and a quote, so this pair on standard error would mean
    // that an event went to the wrong stream.
    EXPECT_EQ(o.err.find("{\""), std::string::npos) << "events stay off standard error";
}

}  // namespace
