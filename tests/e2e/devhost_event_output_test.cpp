// The event stream as a consumer meets it: every line valid JSON in UTF-8 whatever bytes came
// in from the command line, and a full disk reported, counted and answered with exit status 5.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// A strict check of UTF-8, written apart from devhost's own: decodes every code point and
// refuses overlong forms, surrogates, values above U+10FFFF and cut sequences.
bool IsUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) return false;
            cp = cp << 6 | (n & 0x3F);
        }
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

TEST(DevhostEventOutput, EveryLineIsUtf8WhateverBytesTheCommandLineGave)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    struct Bytes {
        std::string given;     // as the command line gives it
        std::string expected;  // as the event shows it, decoded
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Bytes cases[] = {
        {"a\xFF" "b", "a" + fffd + "b"},              // a byte no UTF-8 text holds
        {"\xC3", fffd},                            // a sequence cut at the end
        {"\xC0\xAF", fffd + fffd},                 // an overlong form, one mark per byte
        {"\xED\xA0\x80", fffd + fffd + fffd},      // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"温度 \xE2\x82\xAC", "温度 \xE2\x82\xAC"},  // well formed: kept byte for byte
    };
    std::vector<std::string> args = {"--config", dir / "config.json", "--rounds", "1", "--events",
                                     dir / "events.jsonl"};
    for (const Bytes& b : cases) {
        args.push_back("--query");
        args.push_back(b.given);
        args.push_back("--command");
        args.push_back("310:{\"signal_id\": \"" + b.given + "\"}");
    }
    const Outcome o = RunDevhost(args, dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;

    std::istringstream in(ReadFile(dir / "events.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(IsUtf8(line)) << line;
        EXPECT_TRUE(IsJsonObjectLine(line)) << line;
    }
    const auto events = ReadEvents(dir / "events.jsonl");
    const auto queries = EventsOf(events, "query", 1001);
    const auto commands = EventsOf(events, "command", 1001);
    ASSERT_EQ(queries.size(), std::size(cases));
    ASSERT_EQ(commands.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queries[i]["name"].asString(), cases[i].expected);
        EXPECT_EQ(commands[i]["payload"].asString(),
                  "{\"signal_id\": \"" + cases[i].expected + "\"}");
    }
}

TEST(DevhostEventOutput, PluginLinesWithBytesThatAreNoUtf8StayValidJson)
{
    FieldSim sim;
    TempDir dir;
    // A definition file written in GBK, as older site tools write it ("current"): the plug-in
    // logs its signal names as they are.
    std::filesystem::create_directories(dir / "ini");
    WriteFile(dir / "ini/1001.ini",
              "[AI]\nvoltage_a=010101001,\xB5\xE7\xC1\xF7 A\n[ALARM]\ndoor_open=010601001,Door open\n");
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port(), "1")}));
    const Outcome o = RunDevhost(
        {"--config", dir / "config.json", "--rounds", "1", "--events", "-"}, dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::istringstream in(o.out);
    std::string line;
    bool seen = false;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, line)) {
        EXPECT_TRUE(IsUtf8(line)) << line;
        Json::Value e;
        std::string errors;
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &e, &errors)) << line;
        const std::string text = e["line"].asString();
        if (e["event"] == "plugin_log" && text.find("010101001") != std::string::npos) {
            seen = true;
            // Each of the four bytes is marked; the rest of the line is kept.
            EXPECT_NE(text.find("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD A"),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_TRUE(seen) << o.out;
}

TEST(DevhostEventOutput, AFullDiskIsReportedCountedAndEndsWithStatus5)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    const Outcome o = RunDevhost({"--config", dir / "config.json", "--rounds", "2", "--events",
                                  "/dev/full", "--history", dir / "h.db"},
                                 dir.path());
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 5) << o.err;
    // The first failure once, with its reason; the rest counted in the summary.
    const std::string first = "cannot write to the events file /dev/full: No space left on device";
    const std::size_t at = o.err.find(first);
    EXPECT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(first, at + 1), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" write(s) to the events file failed"), std::string::npos) << o.err;
    // The devices were driven all the same.
    EXPECT_NE(o.err.find("device 1001: 2 calls, 2 rounds completed"), std::string::npos) << o.err;
}

}  // namespace
