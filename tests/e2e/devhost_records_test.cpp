// devhost against fieldsim: the records it reports, the history it keeps, the dump of that
// history, and the restore of the newest record after a restart.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

constexpr uint32_t kId = 1001;
constexpr std::size_t kStampHexOffset = 2 * 1312;

// Registers decoded by `devhost dump`, per record: address -> value.
std::vector<std::map<int, int>> DumpedRegisters(const std::string& dump)
{
    std::vector<std::map<int, int>> records;
    std::istringstream in(dump);
    std::string line;
    const std::regex reg(R"(^  register (\d+): (\d+) \(0x[0-9a-f]{4}\)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.rfind("record ", 0) == 0) records.emplace_back();
        if (std::regex_match(line, m, reg) && !records.empty())
            records.back()[std::stoi(m[1])] = std::stoi(m[2]);
    }
    return records;
}

std::string StampFromHex(const std::string& hex)
{
    // bytes 1312..1318: date YYYYMMDD (4 bytes), minute of day (2), second (1), little-endian
    auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(
            std::stoul(hex.substr(kStampHexOffset + 2 * i, 2), nullptr, 16));
    };
    const unsigned ymd = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    const unsigned minute = byte(4) | byte(5) << 8;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", ymd / 10000, ymd / 100 % 100,
                  ymd % 100, minute / 60, minute % 60, byte(6));
    return text;
}

class DevhostRecords : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string history = dir / "history.db";
    std::string events = dir / "events.jsonl";

    Outcome Run(const std::vector<Json::Value>& devices, const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText(devices));
        std::vector<std::string> args = {"--config", config, "--history",   history,
                                         "--events", events, "--period-ms", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunDevhost(args, dir.path());
    }
};

TEST_F(DevhostRecords, EveryRecordHoldsTheRegistersServedInItsRound)
{
    FieldSim sim;
    const Outcome o = Run({Device(kId, sim.port())}, {"--rounds", "3"});
    ASSERT_TRUE(o.exited) << o.err;
    ASSERT_EQ(o.exit_code, 0) << o.err;

    const auto all = ReadEvents(events);
    const auto records = EventsOf(all, "record", kId);
    ASSERT_EQ(records.size(), 3u) << o.err;
    for (std::size_t k = 0; k < records.size(); ++k) {
        SCOPED_TRACE("round " + std::to_string(k + 1));
        const Json::Value& r = records[k];
        EXPECT_EQ(r["data_type"].asInt(), 5156);
        EXPECT_EQ(r["length"].asInt(), 1319);
        const std::string hex = r["hex"].asString();
        ASSERT_EQ(hex.size(), 2u * 1319);
        // fieldsim counts connections from 1, and the driver opens one per round.
        EXPECT_EQ(hex.substr(0, kStampHexOffset),
                  ExpectedRecordHex(kId, FieldSim::DefaultRegisters(static_cast<uint32_t>(k + 1))));
        EXPECT_EQ(r["stamp"].asString(), StampFromHex(hex));
        EXPECT_TRUE(std::regex_match(r["t"].asString(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
            << r["t"].asString();
    }

    const auto polls = EventsOf(all, "poll", kId);
    ASSERT_EQ(polls.size(), 3u);
    for (const Json::Value& p : polls) {
        EXPECT_TRUE(p["completed"].asBool());
        EXPECT_TRUE(p["ms"].isNumeric());
    }
    const auto saved = EventsOf(all, "history", kId);
    ASSERT_EQ(saved.size(), 3u);
    for (const Json::Value& h : saved) EXPECT_EQ(h["length"].asInt(), 1319);

    // The closing summary names the calls, the rounds and the last stamp.
    EXPECT_NE(o.err.find("device 1001: 3 calls, 3 rounds completed, round time median"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("last stamp " + records.back()["stamp"].asString()), std::string::npos)
        << o.err;
    // The plug-in's own lines stay on standard output.
    EXPECT_NE(o.out.find("rvSize is 0\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("rvSize"), std::string::npos);
}

TEST_F(DevhostRecords, DumpDecodesEveryRegisterOfEveryStoredRecord)
{
    FieldSim sim_a;
    FieldSim sim_b;
    const Outcome o =
        Run({Device(kId, sim_a.port()), Device(1002, sim_b.port())}, {"--rounds", "2"});
    ASSERT_EQ(o.exit_code, 0) << o.err;

    const std::string dump = HistoryDump(history, dir.path(), "1001");
    const auto records = DumpedRegisters(dump);
    ASSERT_EQ(records.size(), 2u) << dump.substr(0, 400);
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto expected = FieldSim::DefaultRegisters(static_cast<uint32_t>(k + 1));
        ASSERT_EQ(records[k].size(), 654u);
        for (int a = 182; a <= 835; ++a)
            ASSERT_EQ(records[k].at(a), expected[a - 182]) << "record " << k << " register " << a;
    }
    // Only the device asked for; each record with its stamp as the event showed it.
    EXPECT_EQ(dump.find("device 1002"), std::string::npos);
    const auto sent = EventsOf(ReadEvents(events), "record", kId);
    ASSERT_EQ(sent.size(), 2u);
    for (const Json::Value& r : sent)
        EXPECT_NE(dump.find("  stamp: " + r["stamp"].asString() + "\n"), std::string::npos);

    // Without --device every record of both devices, 2 each.
    const std::string all = HistoryDump(history, dir.path());
    EXPECT_EQ(DumpedRegisters(all).size(), 4u);
}

TEST_F(DevhostRecords, RestartGivesTheNewestStoredRecordBackBeforeTheFirstPoll)
{
    std::string last_hex;
    {
        FieldSim sim;
        const Outcome first = Run({Device(kId, sim.port())}, {"--rounds", "2"});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const auto records = EventsOf(ReadEvents(events), "record", kId);
        ASSERT_EQ(records.size(), 2u);
        last_hex = records.back()["hex"].asString();
    }

    // The device is unreachable now: what it holds after the restart can only come from the
    // history.
    const Outcome second =
        Run({Device(kId, ClosedPort())}, {"--rounds", "1", "--query", "anything"});
    ASSERT_EQ(second.exit_code, 3) << "the device completed no round\n" << second.err;
    const auto all = ReadEvents(events);
    ASSERT_FALSE(all.empty());

    std::size_t restored_at = all.size(), first_poll_at = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string name = all[i]["event"].asString();
        if (name == "cache_restored" && restored_at == all.size()) restored_at = i;
        if (name == "poll" && first_poll_at == all.size()) first_poll_at = i;
    }
    ASSERT_LT(restored_at, all.size()) << second.err;
    EXPECT_LT(restored_at, first_poll_at);
    EXPECT_EQ(all[restored_at]["length"].asInt(), 1319);

    // LoadFromCache completes a round with the stored bytes: the record handed over is the
    // stored one with a new stamp.
    const auto records = EventsOf(all, "record", kId);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["hex"].asString().substr(0, kStampHexOffset),
              last_hex.substr(0, kStampHexOffset));

    const auto polls = EventsOf(all, "poll", kId);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_FALSE(polls[0]["completed"].asBool());
    // The data count as ready, from the cache, so the query is not told "not ready".
    const auto queries = EventsOf(all, "query", kId);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["error"].asString(), "不支持变量");
    EXPECT_NE(second.err.find("restored"), std::string::npos) << second.err;
}

TEST_F(DevhostRecords, TheDefaultHistoryLivesInTheWorkingDirectory)
{
    FieldSim sim;
    TempDir work;
    WriteFile(config, ConfigText({Device(kId, sim.port())}));
    // Relative paths are the caller's: config.json is found in dir, not in the working
    // directory.
    const Outcome o = RunDevhost({"--config", "config.json", "--workdir", work.path(), "--events",
                                  "events.jsonl", "--rounds", "1"},
                                 dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(EventsOf(ReadEvents(events), "history", kId).size(), 1u);
    const auto records = DumpedRegisters(HistoryDump(work / "devhost-history.db", dir.path()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at(182), FieldSim::DefaultRegisters(1)[0]);
}

TEST_F(DevhostRecords, AFreshHistoryRestoresNothing)
{
    const Outcome o = Run({Device(kId, ClosedPort())}, {"--rounds", "1", "--query", "x"});
    ASSERT_EQ(o.exit_code, 3) << "the device completed no round\n" << o.err;
    const auto all = ReadEvents(events);
    EXPECT_TRUE(EventsOf(all, "cache_restored").empty());
    EXPECT_TRUE(EventsOf(all, "record").empty());
    const auto queries = EventsOf(all, "query", kId);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0]["error"].asString(), "数据未就绪");
}

}  // namespace
