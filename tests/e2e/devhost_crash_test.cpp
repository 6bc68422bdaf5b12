// A plug-in that crashes devhost is named: the last lines on standard error say which device,
// type, plug-in and call; the process ends with the signal's own status (so that a service
// manager restarts it); the events end with a "crash" line; what the history committed before
// stays there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devhost_harness.h"

namespace {

using namespace devhost_test;

constexpr uint32_t kId = 5001;

// Records of the device in the history, as devhost dump counts them; -1 when it cannot read it.
int RecordsInHistory(const TempDir& dir, const std::string& history)
{
    const Outcome o = RunDevhost({"dump", "--history", history, "--json"}, dir.path());
    if (o.exit_code != 0) return -1;
    const std::size_t end = o.out.find('\n');
    Json::Value head;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string first = o.out.substr(0, end);
    if (!reader->parse(first.data(), first.data() + first.size(), &head, &errors)) return -1;
    for (const Json::Value& d : head["devices"])
        if (d["device"].asUInt() == kId || d["data_id"].asUInt() == kId) return d["records"].asInt();
    return 0;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

TEST(DevhostCrash, ACrashInAPollNamesDeviceTypePluginAndCall)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own handler reports the fault there (devhost leaves it in place), with
    // its own text and exit status.
    GTEST_SKIP() << "a sanitizer build reports a crash with the sanitizer's handler";
#endif
    TempDir dir;
    const std::string history = dir / "history.db";
    const std::string events = dir / "events.jsonl";
    const std::string go = dir / "crash-now";
    Json::Value c;
    c["plugins"].append(MIRELO_CRASH_PLUGIN_PATH);
    c["period_ms"] = 20;
    Json::Value d;
    d["type"] = "crashing";
    d["data_id"] = kId;
    d["ip"] = "127.0.0.1";
    d["port"] = 1502;
    c["devices"].append(d);
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), c));

    ::setenv("KRV_CRASH_AFTER", "3", 1);
    ::setenv("KRV_CRASH_WHEN", go.c_str(), 1);
    DevhostProcess p({"--config", dir / "config.json", "--history", history, "--events", events},
                     dir.path());
    ::unsetenv("KRV_CRASH_AFTER");
    ::unsetenv("KRV_CRASH_WHEN");

    // The three rounds before the crash, committed while devhost runs.
    int committed = -1;
    for (int i = 0; i < 600 && committed < 3; ++i) {
        committed = RecordsInHistory(dir, history);
        if (committed < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(committed, 3) << "the rounds before the crash never reached the history";
    WriteFile(go, "now");

    const Outcome o = p.Wait();
    ASSERT_FALSE(o.exited) << "devhost exited with " << o.exit_code << "\n" << o.err;
    EXPECT_EQ(o.signal, SIGSEGV) << o.err;

    // The line naming the crash, then the backtrace: the last lines on standard error.
    const std::vector<std::string> lines = Lines(o.err);
    const std::string named = std::string("devhost: crash: SIGSEGV in the poll call of device ") +
                              std::to_string(kId) + " (type crashing, plug-in " +
                              MIRELO_CRASH_PLUGIN_PATH + ")";
    std::size_t at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == named) at = i;
    ASSERT_LT(at, lines.size()) << o.err;
    ASSERT_LT(at + 1, lines.size()) << o.err;
    EXPECT_EQ(lines[at + 1], "devhost: backtrace:");
    // Every line after it is a frame of the backtrace, the plug-in's among them.
    bool plugin_frame = false;
    for (std::size_t i = at + 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("devhost: "), std::string::npos) << lines[i];
        plugin_frame = plugin_frame || lines[i].find("crash_plugin.so") != std::string::npos;
    }
    EXPECT_TRUE(plugin_frame) << o.err;

    const std::vector<Json::Value> all = ReadEvents(events);
    ASSERT_FALSE(all.empty());
    const Json::Value& last = all.back();
    EXPECT_EQ(last["event"].asString(), "crash") << last;
    EXPECT_EQ(last["device"].asUInt(), kId) << last;
    EXPECT_EQ(last["type"].asString(), "crashing") << last;
    EXPECT_EQ(last["plugin"].asString(), MIRELO_CRASH_PLUGIN_PATH) << last;
    EXPECT_EQ(last["call"].asString(), "poll") << last;
    EXPECT_EQ(last["signal"].asString(), "SIGSEGV") << last;
    // Its time as every event's, to the minute of the line before it (same clock, same zone).
    const std::string t = last["t"].asString(), before = all[all.size() - 2]["t"].asString();
    ASSERT_EQ(t.size(), before.size()) << t << " / " << before;
    EXPECT_EQ(t.substr(t.size() - 6), before.substr(before.size() - 6)) << t << " / " << before;
    EXPECT_GE(t, before);

    // What was committed before stays.
    EXPECT_EQ(RecordsInHistory(dir, history), 3);
}

}  // namespace
