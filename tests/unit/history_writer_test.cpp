// The history writer: records handed over are stored in groups and reported stored only after
// their group's commit, in the order handed over; a full queue drops, counts and reports; a group
// that cannot be stored is reported as not stored; Close leaves nothing unreported.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <functional>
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

// Holds the writer before it stores a group until the test opens it: what the writer has taken
// and what waits behind it are then the test's to say, not the scheduler's.
class Gate {
public:
    std::function<void()> Hook()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++arrivals_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        };
    }
    // Bounded: false when the writer never got there.
    bool WaitForArrivals(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals_ >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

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
    Gate gate;
    writer.SetGroupGate(gate.Hook());

    // The first record's group is held at the gate; three more fill the queue; two are dropped.
    writer.Submit(Saved(1, 0), nullptr);
    ASSERT_TRUE(gate.WaitForArrivals(1));
    for (unsigned char n = 1; n <= 5; ++n) writer.Submit(Saved(1 + n % 2, n), nullptr);
    EXPECT_EQ(writer.dropped(), 2u);
    EXPECT_EQ(writer.queued(), 3u);
    const auto dropped = Results(*recording);
    ASSERT_EQ(dropped.size(), 2u) << "drops are reported at once";
    EXPECT_FALSE(dropped[0].stored);
    // Records 4 (device 1) and 5 (device 2), in the order handed over.
    EXPECT_EQ(dropped[0].device, 1u);
    EXPECT_EQ(dropped[1].device, 2u);
    gate.Open();
    writer.Close();

    // However the writer grouped the rest, every record is reported once, in the order handed
    // over, and stored.
    const auto all = Results(*recording);
    ASSERT_EQ(all.size(), 6u);
    std::size_t stored = 0;
    for (const Report& r : all) stored += r.stored ? 1 : 0;
    EXPECT_EQ(stored, 4u);
    EXPECT_EQ(writer.queued(), 0u);
    std::vector<unsigned char> firsts;
    store.ForEach(std::nullopt, [&](const HistoryRecord& r) { firsts.push_back(r.bytes[0]); });
    EXPECT_EQ(firsts, (std::vector<unsigned char>{0, 1, 2, 3}));
}

// Groups start a gap apart: the first record after a quiet spell is stored at once, what comes
// within the gap waits for the next group, and a close does not wait for the gap's end.
TEST(HistoryWriter, RecordsWithinTheGapShareTheNextGroupAndACloseEndsTheWait)
{
    TempDir dir;
    HistorySettings settings;
    settings.sync = HistorySync::Normal;
    HistoryStore store(dir / "h.db", HistoryStore::Mode::ReadWrite, settings);
    auto recording = std::make_shared<Recording>();
    FanOut fan_out;
    fan_out.Add(recording);
    HistoryWriter writer(store, fan_out, HistoryWriter::kDefaultQueueLimit,
                         std::chrono::hours(1));
    writer.Submit(Saved(1, 1), nullptr);
    for (int i = 0; i < 3000 && Results(*recording).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Results(*recording).size(), 1u) << "the first record waits for no gap";
    writer.Submit(Saved(2, 2), nullptr);
    writer.Submit(Saved(1, 3), nullptr);
    // An hour's gap: both wait, whenever the writer looks.
    EXPECT_EQ(writer.queued(), 2u);
    EXPECT_EQ(Results(*recording).size(), 1u);
    writer.Close();
    const auto all = Results(*recording);
    ASSERT_EQ(all.size(), 3u);
    for (const Report& r : all) EXPECT_TRUE(r.stored);
    EXPECT_EQ(all[1].device, 2u);
    EXPECT_EQ(all[2].device, 1u);
    EXPECT_EQ(writer.groups(), 2u) << "the two that came within the gap share one group";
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
