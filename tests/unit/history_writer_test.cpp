// The history writer: records handed over are stored in groups and reported stored only after
// their group's commit, in the order handed over; a full queue drops, counts and reports; a group
// that cannot be stored is reported as not stored; Close leaves nothing unreported.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <thread>

#include "devhost_harness.h"
#include "drive/device_board.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "outputs/history/history_writer.h"
#include "outputs/output.h"

using devhost_test::TempDir;

namespace {

// Every happening the writer reports, in order.
class Recording : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch) seen_.push_back(h);
    }
    std::vector<Happening> seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Happening> seen_;
};

SavedRecord Saved(uint32_t device, unsigned char n, bool restore = false)
{
    SavedRecord r;
    r.device = device;
    r.data_type = 5156;
    r.saved_at = "2026-12-18T10:00:00.000";
    r.bytes.assign(1319, n);
    r.restore = restore;
    return r;
}

// A second connection that holds the file's write lock: the writer's next group waits for it.
class WriteLock {
public:
    explicit WriteLock(const std::string& path)
    {
        sqlite3_open(path.c_str(), &db_);
        locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock()
    {
        Release();
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }
    void Release()
    {
        if (locked_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        locked_ = false;
    }

private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

// Waits, bounded, until the writer has taken `n` groups from its queue.
bool TakenGroups(const HistoryWriter& w, uint64_t n)
{
    for (int i = 0; i < 5000 && w.groups() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w.groups() >= n;
}

struct Report {
    uint32_t device;
    bool stored;
};

std::vector<Report> Results(const Recording& r)
{
    std::vector<Report> out;
    for (const Happening& h : r.seen())
        if (const auto* res = std::get_if<HistoryResult>(&h.body))
            out.push_back(Report{h.device, res->stored});
    return out;
}

TEST(HistoryWriter, AFullQueueDropsCountsAndReportsTheRest)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    auto recording = std::make_shared<Recording>();
    FanOut fan_out;
    fan_out.Add(recording);
    HistoryWriter writer(store, fan_out, /*queue_limit=*/3);

    WriteLock lock(path);
    ASSERT_TRUE(lock.locked());
    // The first record's group waits for the lock; three more fill the queue; two are dropped.
    writer.Submit(Saved(1, 0), nullptr);
    ASSERT_TRUE(TakenGroups(writer, 1));
    for (unsigned char n = 1; n <= 5; ++n) writer.Submit(Saved(1 + n % 2, n), nullptr);
    EXPECT_EQ(writer.dropped(), 2u);
    const auto dropped = Results(*recording);
    ASSERT_EQ(dropped.size(), 2u) << "drops are reported at once";
    EXPECT_FALSE(dropped[0].stored);
    // Records 4 (device 1) and 5 (device 2), in the order handed over.
    EXPECT_EQ(dropped[0].device, 1u);
    EXPECT_EQ(dropped[1].device, 2u);
    lock.Release();
    writer.Close();

    const auto all = Results(*recording);
    ASSERT_EQ(all.size(), 6u);
    std::size_t stored = 0;
    for (const Report& r : all) stored += r.stored ? 1 : 0;
    EXPECT_EQ(stored, 4u);
    EXPECT_EQ(writer.groups(), 2u) << "the three queued records went in one group";
    std::vector<unsigned char> firsts;
    store.ForEach(std::nullopt, [&](const HistoryRecord& r) { firsts.push_back(r.bytes[0]); });
    EXPECT_EQ(firsts, (std::vector<unsigned char>{0, 1, 2, 3}));
}

TEST(HistoryWriter, AGroupThatCannotBeStoredIsReportedNotStored)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    auto recording = std::make_shared<Recording>();
    FanOut fan_out;
    fan_out.Add(recording);
    DeviceEntry entry;
    entry.data_id = 7;
    DeviceState state(entry);
    {
        HistoryWriter writer(store, fan_out);
        writer.Submit(Saved(7, 1), &state);
        writer.Submit(Saved(7, 2, /*restore=*/true), &state);
        writer.Close();
        // The table goes away under the writer.
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE history", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    HistoryWriter writer(store, fan_out);
    writer.Submit(Saved(7, 3), &state);
    writer.Close();
    const auto all = Results(*recording);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[0].stored);
    EXPECT_TRUE(all[1].stored);
    EXPECT_FALSE(all[2].stored);
    EXPECT_EQ(state.records_stored.load(), 1u);
    EXPECT_EQ(state.restores_stored.load(), 1u);
    EXPECT_EQ(state.history_failures.load(), 1u);
    bool error_reported = false;
    for (const Happening& h : recording->seen())
        if (const auto* e = std::get_if<ErrorReport>(&h.body))
            error_reported = e->during == "SaveDeviceHistory";
    EXPECT_TRUE(error_reported);
}

}  // namespace
