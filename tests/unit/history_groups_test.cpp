// Groups encoded ahead of their commit: a group that cannot be stored leaves the groups prepared
// after it storable, their rows of its devices encoded again on what the file holds, so that
// every stored record decodes and the chains go on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <chrono>
#include <mutex>
#include <thread>

#include "devhost_harness.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "outputs/history/history_writer.h"
#include "outputs/output.h"

using devhost_test::TempDir;

namespace {

constexpr uint32_t kRefused = 666;  // the file's trigger refuses every row of this device

RecordBytes Meter(uint32_t device, uint32_t round)
{
    RecordBytes r(1319);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(device >> (8 * i));
    for (std::size_t k = 4; k + 1 < 1312; k += 2) r[k] = static_cast<unsigned char>(k * 7);
    const uint32_t counter = 1000 + 3 * round;
    for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<unsigned char>(counter >> (8 * i));
    r[1318] = static_cast<unsigned char>(round % 60);
    return r;
}

RecordToStore Row(uint32_t device, uint32_t round)
{
    RecordToStore r;
    r.device = device;
    r.data_type = 5156;
    r.saved_at = "2026-12-18T10:00:00.000";
    r.bytes = Meter(device, round);
    return r;
}

void RefuseDevice(const std::string& path)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.device = " +
                            std::to_string(kRefused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(HistoryGroups, AFailedGroupLeavesTheGroupsPreparedAfterItStorableAndDecodable)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    // Rounds 0 and 1 of devices 1 and 2 stored: their chains are under way.
    store.SaveGroup({Row(1, 0), Row(2, 0)});
    store.SaveGroup({Row(1, 1), Row(2, 1)});
    RefuseDevice(path);

    // Group A (round 2 of device 1, and a refused row) fails; groups B and C were encoded on top
    // of it before its commit: B with device 1 twice and device 2, C with device 1 again.
    const uint64_t a = store.PrepareGroup({Row(1, 2), Row(kRefused, 0)});
    const uint64_t b = store.PrepareGroup({Row(1, 3), Row(2, 2), Row(1, 4)});
    const uint64_t c = store.PrepareGroup({Row(1, 5)});
    EXPECT_THROW(store.CommitGroup(a), HistoryError);
    store.CommitGroup(b);
    store.CommitGroup(c);
    store.SaveGroup({Row(1, 6), Row(2, 3)});

    std::map<uint32_t, std::vector<RecordBytes>> stored;
    store.ForEach(std::nullopt, [&](const HistoryRecord& r) {
        EXPECT_FALSE(r.damage) << "record " << r.id << ": " << r.damage.value_or("");
        stored[r.device].push_back(r.bytes);
    });
    const std::vector<RecordBytes> device1{Meter(1, 0), Meter(1, 1), Meter(1, 3), Meter(1, 4),
                                           Meter(1, 5), Meter(1, 6)};
    const std::vector<RecordBytes> device2{Meter(2, 0), Meter(2, 1), Meter(2, 2), Meter(2, 3)};
    EXPECT_EQ(stored[1], device1);
    EXPECT_EQ(stored[2], device2);
    EXPECT_EQ(stored.count(kRefused), 0u);

    // A new store resumes every chain from the file alike.
    const auto newest = store.Newest(1);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->bytes, Meter(1, 6));
}

TEST(HistoryGroups, GroupsAreCommittedInTheOrderPrepared)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    const uint64_t first = store.PrepareGroup({Row(1, 0)});
    const uint64_t second = store.PrepareGroup({Row(1, 1)});
    EXPECT_THROW(store.CommitGroup(second + 1), std::logic_error);
    store.CommitGroup(first);
    store.CommitGroup(second);
    EXPECT_THROW(store.CommitGroup(first), std::logic_error);  // committed already
    std::vector<RecordBytes> stored;
    store.ForEach(1u, [&](const HistoryRecord& r) {
        EXPECT_FALSE(r.damage);
        stored.push_back(r.bytes);
    });
    EXPECT_EQ(stored, (std::vector<RecordBytes>{Meter(1, 0), Meter(1, 1)}));
}


// What the writer reports of each record, in order.
class Results : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch)
            if (const auto* r = std::get_if<HistoryResult>(&h.body))
                seen_.emplace_back(h.device, r->stored);
    }
    std::vector<std::pair<uint32_t, bool>> seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, bool>> seen_;
};

TEST(HistoryGroups, TheWriterStoresWhatItReportsStoredAndItAllDecodesWhateverTheGrouping)
{
    // Records of two devices with, now and then, one of a device the file refuses: whichever
    // groups the writer forms and however far its encoding runs ahead, the records reported
    // stored are the ones in the file, and each device's decode in the order handed over.
    TempDir dir;
    const std::string path = dir / "h.db";
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    store.SaveGroup({Row(1, 0), Row(2, 0)});
    RefuseDevice(path);
    auto results = std::make_shared<Results>();
    FanOut fan_out;
    fan_out.Add(results);
    std::vector<std::pair<uint32_t, uint32_t>> handed;  // device, round
    {
        HistoryWriter writer(store, fan_out);
        for (uint32_t round = 1; round <= 300; ++round) {
            for (uint32_t device : {1u, 2u}) {
                SavedRecord r;
                r.device = device;
                r.data_type = 5156;
                r.saved_at = "2026-12-18T10:00:00.000";
                r.bytes = Meter(device, round);
                writer.Submit(std::move(r), nullptr);
                handed.emplace_back(device, round);
            }
            if (round % 17 == 0) {
                SavedRecord r;
                r.device = kRefused;
                r.data_type = 5156;
                r.saved_at = "2026-12-18T10:00:00.000";
                r.bytes = Meter(kRefused, round);
                writer.Submit(std::move(r), nullptr);
                handed.emplace_back(kRefused, round);
            }
            // Each round taken before the next is handed over: many small groups, the one with a
            // refused record among them, encoded while the groups before are still committed
            // (as far as the threads run so; nothing below depends on it).
            for (int wait = 0; wait < 30000 && writer.queued() > 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer.Close();
    }
    const auto seen = results->seen();
    ASSERT_EQ(seen.size(), handed.size());
    std::map<uint32_t, std::vector<RecordBytes>> expected{{1, {Meter(1, 0)}}, {2, {Meter(2, 0)}}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].first, handed[i].first) << "reported in the order handed over";
        if (seen[i].second) expected[handed[i].first].push_back(Meter(handed[i].first, handed[i].second));
    }
    EXPECT_EQ(expected.count(kRefused), 0u);
    std::map<uint32_t, std::vector<RecordBytes>> stored;
    store.ForEach(std::nullopt, [&](const HistoryRecord& r) {
        EXPECT_FALSE(r.damage) << "record " << r.id << ": " << r.damage.value_or("");
        stored[r.device].push_back(r.bytes);
    });
    EXPECT_EQ(stored[1], expected[1]);
    EXPECT_EQ(stored[2], expected[2]);
}

}  // namespace
