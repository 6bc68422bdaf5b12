// Many hosts, one site: --shard K/N gives each devhost the devices whose data id % N == K, so
// N hosts with one configuration drive every device exactly once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// By remainder, shard 0 owns 1002 and 2001, shard 1 only 1003, and shard 2 the other five (1001,
// 1004, 1010, 2000, 3005), eight in all.
TEST(DevhostShard, ThreeHostsDriveEveryDeviceExactlyOnce)
{
    FieldSim sim;
    TempDir dir;
    std::vector<Json::Value> devices;
    std::set<uint32_t> all;
    // Ids that are not consecutive, so that the shards differ in size.
    for (uint32_t id : {1001u, 1002u, 1003u, 1004u, 1010u, 2000u, 2001u, 3005u}) {
        devices.push_back(Device(id, sim.port()));
        all.insert(id);
    }
    WriteFile(dir / "site.json", ConfigText(devices));

    // All three hosts are started before the first is waited for, so they can run side by side
    // against one simulator. Each has a history and an events file of its own, which lets the
    // polls be traced to their shard.
    std::vector<std::unique_ptr<DevhostProcess>> hosts;
    for (int k = 0; k < 3; ++k) {
        const std::string n = std::to_string(k);
        hosts.push_back(std::make_unique<DevhostProcess>(
            std::vector<std::string>{"--config", dir / "site.json", "--rounds", "2", "--shard",
                                     n + "/3", "--history", dir / ("history" + n + ".db"),
                                     "--events", dir / ("events" + n + ".jsonl")},
            dir.path()));
    }
    std::map<uint32_t, int> driven_by;  // data id -> the shard that polled it
    for (int k = 0; k < 3; ++k) {
        const Outcome o = hosts[k]->Wait();
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.exit_code, 0) << o.err;
        // A set, because two rounds report each device twice.
        std::set<uint32_t> mine;
        for (const Json::Value& e :
             EventsOf(ReadEvents(dir / ("events" + std::to_string(k) + ".jsonl")), "poll"))
            mine.insert(e["device"].asUInt());
        std::size_t expected = 0;
        for (uint32_t id : mine) {
            EXPECT_EQ(id % 3, static_cast<uint32_t>(k)) << "device " << id;
            EXPECT_EQ(driven_by.count(id), 0u) << "device " << id << " driven twice";
            driven_by[id] = k;
        }
        // The expected count comes from the ids alone, not from the polls, so it checks the host's
        // announcement independently.
        for (uint32_t id : all) expected += id % 3 == static_cast<uint32_t>(k) ? 1 : 0;
        EXPECT_NE(o.err.find("shard " + std::to_string(k) + "/3: " + std::to_string(expected) +
                             " of 8 device(s) are this host's"),
                  std::string::npos)
            << o.err;
    }
    // The checks in the loop catch a device polled by the wrong host or by two; only this
    // comparison catches one that no host polled.
    std::set<uint32_t> covered;
    for (const auto& d : driven_by) covered.insert(d.first);
    EXPECT_EQ(covered, all);
}

TEST(DevhostShard, BadShardIsRefused)
{
    TempDir dir;
    WriteFile(dir / "site.json", ConfigText({Device(1001, 1)}));
    // In turn: K equal to N, N of zero, no slash, a K that is no number, a negative K, text after
    // N, and an empty K.
    for (const char* bad : {"3/3", "1/0", "1", "a/3", "-1/3", "1/3x", "/3"}) {
        const Outcome o = RunDevhost({"--config", dir / "site.json", "--shard", bad}, dir.path());
        EXPECT_TRUE(o.exited && o.exit_code == 1) << bad;
        EXPECT_NE(o.err.find("option --shard needs K/N with 0 <= K < N"), std::string::npos)
            << bad << ": " << o.err;
    }
}

}  // namespace
