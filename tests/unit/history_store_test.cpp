// The history file: records back byte for byte with their origin, a file of an older devhost
// brought up to date, pruning that keeps every chain decodable and the file's size flat, damaged
// rows reported as such, selections for dump, and files devhost may not write refused.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "devhost_harness.h"
#include "outputs/history/history_store.h"

using devhost_test::TempDir;

namespace {

constexpr std::size_t kRecordSize = 1319;

// The table and index as devhost wrote them before records were compressed.
constexpr const char* kOldSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (device, id);";

struct Db {
    explicit Db(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~Db() { sqlite3_close(db); }
    void Exec(const std::string& sql)
    {
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string what = err != nullptr ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + what);
        }
    }
    int64_t Number(const std::string& sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
        const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return n;
    }
    void InsertRaw(uint32_t device, const std::string& saved_at, const RecordBytes& bytes)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO history (device, data_type, saved_at, record) VALUES "
                           "(?1, 5156, ?2, ?3)",
                           -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, device);
        sqlite3_bind_text(s, 2, saved_at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert");
    }
    sqlite3* db = nullptr;
};

// Meter-like records of one device: a few registers move from one to the next.
RecordBytes MeterRecord(uint32_t device, uint32_t n)
{
    RecordBytes r(kRecordSize);
    for (int k = 0; k < 4; ++k) r[k] = static_cast<unsigned char>(device >> (8 * k));
    for (std::size_t i = 4; i < 1312; ++i) r[i] = static_cast<unsigned char>(i * 13);
    const uint32_t counter = 1000 + 7 * n;
    for (int k = 0; k < 4; ++k) r[4 + k] = static_cast<unsigned char>(counter >> (8 * k));
    r[500] = static_cast<unsigned char>(n / 10);
    r[1318] = static_cast<unsigned char>(n % 60);
    return r;
}

// A saved_at text `seconds` after an arbitrary morning.
std::string At(int seconds)
{
    char t[40];
    std::snprintf(t, sizeof t, "2026-12-%02dT%02d:%02d:%02d.000", 1 + seconds / 86400,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return t;
}

RecordToStore ToStore(uint32_t device, uint32_t n, RecordOrigin origin = RecordOrigin::Poll)
{
    RecordToStore r;
    r.device = device;
    r.data_type = 5156;
    r.saved_at = At(static_cast<int>(n));
    r.origin = origin;
    r.bytes = MeterRecord(device, n);
    return r;
}

std::vector<HistoryRecord> All(HistoryStore& store, HistorySelection selection = {})
{
    std::vector<HistoryRecord> out;
    store.ForEach(selection, [&](const HistoryRecord& r) { out.push_back(r); });
    return out;
}

HistorySettings Fast()
{
    HistorySettings s;
    s.sync = HistorySync::Normal;  // these tests are about contents, not durability
    return s;
}

TEST(HistoryStore, RecordsComeBackByteForByteWithTheirOrigin)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    std::vector<RecordToStore> saved;
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        EXPECT_FALSE(store.migrated());
        // Two devices, interleaved, in groups of varying size; some records of another length.
        for (uint32_t n = 0; n < 300;) {
            std::vector<RecordToStore> group;
            for (uint32_t k = 0; k < 1 + n % 7 && n < 300; ++k, ++n) {
                group.push_back(ToStore(1001 + n % 2, n,
                                        n % 50 == 0 ? RecordOrigin::Restore : RecordOrigin::Poll));
                if (n % 97 == 0) group.back().bytes.resize(12);
            }
            store.SaveGroup(group);
            saved.insert(saved.end(), group.begin(), group.end());
        }
    }
    // A new process goes on with the chains where the file ends them.
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        for (uint32_t n = 300; n < 340; ++n) {
            saved.push_back(ToStore(1001 + n % 2, n));
            store.SaveGroup({saved.back()});
        }
    }
    HistoryStore store(path, HistoryStore::Mode::ReadOnly);
    const auto got = All(store);
    ASSERT_EQ(got.size(), saved.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(got[i].damage);
        EXPECT_EQ(got[i].device, saved[i].device);
        EXPECT_EQ(got[i].saved_at, saved[i].saved_at);
        EXPECT_EQ(got[i].origin, saved[i].origin);
        EXPECT_EQ(got[i].bytes, saved[i].bytes);
    }
    for (uint32_t device : {1001u, 1002u}) {
        const auto newest = store.Newest(device);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->bytes, MeterRecord(device, device == 1001 ? 338 : 339));
    }
    EXPECT_FALSE(store.Newest(1003));
    EXPECT_EQ(store.DeviceCounts(),
              (std::vector<std::pair<uint32_t, uint64_t>>{{1001, 170}, {1002, 170}}));
    // Most rows are differences, and the origin reads plainly in the file.
    Db db(path);
    EXPECT_GT(db.Number("SELECT COUNT(*) FROM history WHERE form = 2"), 250);
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE origin = 'restore'"), 6);
}

TEST(HistoryStore, AFileOfTheOlderDevhostIsBroughtUpToDateOnce)
{
    TempDir dir;
    const std::string path = dir / "old.db";
    {
        Db db(path);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec(kOldSchema);
        for (uint32_t n = 0; n < 5; ++n) db.InsertRaw(1001, At(n), MeterRecord(1001, n));
        db.InsertRaw(1002, At(9), RecordBytes{1, 2, 3});
    }
    {
        // Read as it is, without a change.
        HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
        const auto rows = All(reader);
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[2].bytes, MeterRecord(1001, 2));
        EXPECT_EQ(rows[2].origin, RecordOrigin::Unknown);
        EXPECT_EQ(reader.Newest(1002)->bytes, (RecordBytes{1, 2, 3}));
    }
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        EXPECT_TRUE(store.migrated());
        // The chain goes on from the old raw record.
        store.SaveGroup({ToStore(1001, 5), ToStore(1001, 6, RecordOrigin::Restore)});
    }
    HistoryStore again(path, HistoryStore::Mode::ReadWrite, Fast());
    EXPECT_FALSE(again.migrated());
    const auto rows = All(again);
    ASSERT_EQ(rows.size(), 8u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(rows[n].bytes, MeterRecord(1001, n));
        EXPECT_EQ(rows[n].saved_at, At(static_cast<int>(n)));
        EXPECT_EQ(rows[n].origin, RecordOrigin::Unknown);
    }
    EXPECT_EQ(rows[6].bytes, MeterRecord(1001, 5));
    EXPECT_EQ(rows[7].bytes, MeterRecord(1001, 6));
    EXPECT_EQ(rows[7].origin, RecordOrigin::Restore);
    Db db(path);
    EXPECT_EQ(db.Number("SELECT form FROM history WHERE id = 7"), 2) << "stored as a difference";
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE form = 0 AND origin = 'unknown'"), 6);
}

TEST(HistoryStore, DamagedRowsAreReportedAndTheNextFullRecordDecodesAgain)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        for (uint32_t n = 0; n < 150; ++n) store.SaveGroup({ToStore(1001, n)});
    }
    {
        Db db(path);
        // Row 10 (a difference) damaged, row 100 (a difference) gone.
        db.Exec("UPDATE history SET record = substr(record, 1, length(record) - 1) || x'00' "
                "WHERE id = 10");
        db.Exec("DELETE FROM history WHERE id = 100");
    }
    HistoryStore store(path, HistoryStore::Mode::ReadOnly);
    const auto rows = All(store);
    ASSERT_EQ(rows.size(), 149u);
    for (const HistoryRecord& r : rows) {
        SCOPED_TRACE(r.id);
        // Rows 1 and 65 and 129 are full; a chain is broken from its damaged row on.
        const bool broken = (r.id >= 10 && r.id < 65) || (r.id > 100 && r.id < 129);
        EXPECT_EQ(r.damage.has_value(), broken) << (r.damage ? *r.damage : "");
        if (!broken) EXPECT_EQ(r.bytes, MeterRecord(1001, static_cast<uint32_t>(r.id - 1)));
        else EXPECT_TRUE(r.bytes.empty());
    }
    EXPECT_EQ(store.Newest(1001)->bytes, MeterRecord(1001, 149));

    // A damaged newest record is passed over: the restore takes the newest intact one, and says
    // which row it skipped.
    {
        Db db(path);
        db.Exec("UPDATE history SET record = x'00112233' WHERE id = 150");
    }
    HistoryStore damaged(path, HistoryStore::Mode::ReadOnly);
    std::vector<HistoryRecord> skipped;
    const auto restored = damaged.Newest(1001, &skipped);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id, 149);
    EXPECT_EQ(restored->bytes, MeterRecord(1001, 148));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].id, 150);
    EXPECT_TRUE(skipped[0].damage);
    // Storing goes on with a new chain.
    HistoryStore writer(path, HistoryStore::Mode::ReadWrite, Fast());
    writer.SaveGroup({ToStore(1001, 150)});
    EXPECT_EQ(writer.Newest(1001)->bytes, MeterRecord(1001, 150));
}

TEST(HistoryStore, SelectionsDecodeFromTheStartOfTheirChains)
{
    TempDir dir;
    HistoryStore store(dir / "h.db", HistoryStore::Mode::ReadWrite, Fast());
    for (uint32_t n = 0; n < 200; ++n) store.SaveGroup({ToStore(1001 + n % 2, n)});
    struct Case {
        const char* name;
        HistorySelection selection;
        std::vector<uint32_t> expected;  // record numbers n
    };
    auto select = [](std::optional<uint32_t> device, std::optional<std::string> since,
                     std::optional<uint64_t> last) {
        HistorySelection h;
        h.device = device;
        h.since = std::move(since);
        h.last = last;
        return h;
    };
    auto range = [](uint32_t from, uint32_t to, uint32_t step) {
        std::vector<uint32_t> v;
        for (uint32_t n = from; n < to; n += step) v.push_back(n);
        return v;
    };
    const std::vector<Case> cases = {
        {"last 5", select(std::nullopt, std::nullopt, 5), range(195, 200, 1)},
        {"last 5 of device 1002", select(1002, std::nullopt, 5), range(191, 200, 2)},
        {"since", select(std::nullopt, At(150), std::nullopt), range(150, 200, 1)},
        {"since, device 1001", select(1001, At(150), std::nullopt), range(150, 200, 2)},
        {"since and last", select(std::nullopt, At(150), 3), range(197, 200, 1)},
        {"more than there are", select(1001, At(190), 50), range(190, 200, 2)},
        {"since after the end", select(std::nullopt, At(500), std::nullopt), {}},
        {"everything", select(std::nullopt, std::nullopt, std::nullopt), range(0, 200, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = All(store, c.selection);
        ASSERT_EQ(rows.size(), c.expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_FALSE(rows[i].damage);
            EXPECT_EQ(rows[i].saved_at, At(static_cast<int>(c.expected[i])));
            EXPECT_EQ(rows[i].bytes, MeterRecord(1001 + c.expected[i] % 2, c.expected[i]));
        }
    }
}

TEST(HistoryStore, PruningKeepsTheLimitTheNewestAndAFlatFile)
{
    struct Case {
        const char* name;
        HistoryRetention retention;
        uint64_t most_rows;  // per device, at any time
    };
    HistoryRetention by_count;
    by_count.keep_records = 10;
    HistoryRetention by_age;
    by_age.keep_for = std::chrono::seconds(0);  // everything old: only the newest chain stays
    for (const Case& c : {Case{"newest 10", by_count, 10 + ChainEncoder::kFullEvery - 1},
                          Case{"nothing old", by_age, ChainEncoder::kFullEvery}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "h.db";
        HistorySettings settings = Fast();
        settings.retention = c.retention;
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
        std::uintmax_t size_at_half = 0;
        constexpr uint32_t kRounds = 3000;
        for (uint32_t n = 0; n < kRounds; ++n) {
            // Three devices, one group per round.
            std::vector<RecordToStore> group;
            for (uint32_t d = 0; d < 3; ++d) group.push_back(ToStore(2000 + d, n));
            store.SaveGroup(group);
            if (n % 100 == 99) {
                for (const auto& [device, rows] : store.DeviceCounts())
                    ASSERT_LE(rows, c.most_rows + 3) << "device " << device << " round " << n;
            }
            if (n == kRounds / 2) size_at_half = std::filesystem::file_size(path);
        }
        for (const auto& [device, rows] : store.DeviceCounts()) {
            EXPECT_GE(rows, c.retention.keep_records.value_or(1)) << device;
            const auto newest = store.Newest(device);
            ASSERT_TRUE(newest);
            EXPECT_EQ(newest->bytes, MeterRecord(device, kRounds - 1));
        }
        for (const HistoryRecord& r : All(store)) EXPECT_FALSE(r.damage) << r.id;
        EXPECT_LE(std::filesystem::file_size(path), size_at_half + 8192)
            << "the file grew after the limit was reached";
    }
}

TEST(HistoryStore, TheNewestRecordIsKeptHoweverOld)
{
    TempDir dir;
    HistorySettings settings = Fast();
    settings.retention.keep_for = std::chrono::hours(1);
    HistoryStore store(dir / "h.db", HistoryStore::Mode::ReadWrite, settings);
    // Records saved long ago (their saved_at is in 2026-12-01): all past the limit.
    for (uint32_t n = 0; n < 500; ++n) store.SaveGroup({ToStore(1001, n)});
    const auto counts = store.DeviceCounts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_LE(counts[0].second, ChainEncoder::kFullEvery);
    EXPECT_EQ(store.Newest(1001)->bytes, MeterRecord(1001, 499));
}

TEST(HistoryStore, AFileDevhostMayNotWriteIsRefused)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        store.SaveGroup({ToStore(1001, 0)});
    }
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    try {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        ADD_FAILURE() << "a write-protected file was opened for writing";
    } catch (const HistoryError& e) {
        EXPECT_EQ(std::string(e.what()), "the history file " + path + " is write-protected");
    }
    // Reading it is fine.
    HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
    EXPECT_EQ(All(reader).size(), 1u);
}

}  // namespace
