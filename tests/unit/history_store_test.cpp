// The history file: records back byte for byte with their origin, a file of an older devhost
// brought up to date, pruning that keeps every chain decodable and the file's size flat, damaged
// rows reported as such, selections for dump, and files devhost may not write refused.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "commands/dump.h"
#include "devhost_harness.h"
#include "outputs/history/history_store.h"

using devhost_test::ReadFile;
using devhost_test::TempDir;
using devhost_test::WriteFile;

namespace {

// MeterRecord writes up to index 1318, the last byte of a record of this size, so a smaller value
// would make it write past the end.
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

// A plain SQLite connection beside HistoryStore. The tests use it to build files in the older
// layout, to change rows without the store knowing, and to read columns the store doesn't hand
// out. The struct owns the handle and closes it on destruction, so it must not be copied: two
// copies would close one handle twice. Where a store opens the file afterwards, the Db usually
// sits in a block of its own, so that it is closed first.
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
            // The text is copied before sqlite3_free releases it, since the exception needs it
            // afterwards. SQLite may leave err null, hence the "?".
            const std::string what = err != nullptr ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + what);
        }
    }
    // Reads the first column of the first row. A query that yields no row, or fails while
    // stepping, gives -1, which no COUNT(*) can return, so a count of 0 stays distinct from a
    // failed query. A NULL column reads as 0.
    int64_t Number(const std::string& sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
        const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return n;
    }
    // Fills just the four columns the older table has and leaves the id to AUTOINCREMENT, so rows
    // of a new file get the ids 1, 2, 3 in the order of the calls. The bytes go in as they are,
    // without any encoding.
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
        // The result is kept so that the statement can be finalized before the throw; an
        // unfinalized statement would keep sqlite3_close from closing the connection. A failed
        // prepare leaves s null, and stepping a null statement returns an error too, so both
        // failures end in the exception below.
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw std::runtime_error("insert");
    }
    sqlite3* db = nullptr;
};

// Meter-like records of one device: a few registers move from one to the next.
RecordBytes MeterRecord(uint32_t device, uint32_t n)
{
    // The bytes depend on device and n alone, so a test can rebuild the expected record at any
    // time instead of keeping it. Bytes 1312 to 1317 stay zero.
    RecordBytes r(kRecordSize);
    // Little-endian: device 1001 is 0x3E9 and gives e9 03 00 00.
    for (int k = 0; k < 4; ++k) r[k] = static_cast<unsigned char>(device >> (8 * k));
    // This fill has to come before the lines below, which overwrite bytes 4 to 7 and byte 500 with
    // the values that move.
    for (std::size_t i = 4; i < 1312; ++i) r[i] = static_cast<unsigned char>(i * 13);
    // For n = 5 the counter is 1035, or 0x40B, stored as 0b 04 00 00. One step of n changes the
    // counter and the last byte, and byte 500 on each tenth step, so neighbouring records differ
    // in a few bytes out of 1319.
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
    // At(3661) gives 2026-12-01T01:01:01.000. The fields have a fixed width, so comparing two
    // texts orders them as their times do. The day isn't carried into the next month, so seconds
    // must stay below 31 * 86400; the largest value used in these tests is 2999. The text takes 23
    // characters and its end mark, well within the buffer.
    std::snprintf(t, sizeof t, "2026-12-%02dT%02d:%02d:%02d.000", 1 + seconds / 86400,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return t;
}

// n is both the record's number and the second it was saved at. A row's saved_at therefore tells
// which MeterRecord its bytes must equal, and a larger n is a later record.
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

// Copies each record out of the callback, so the result can be used after ForEach has returned.
// Damaged rows are in the list as well, with `damage` set, so callers have to check it before they
// trust the bytes. The default selection takes the whole file.
std::vector<HistoryRecord> All(HistoryStore& store, HistorySelection selection = {})
{
    std::vector<HistoryRecord> out;
    store.ForEach(selection, [&](const HistoryRecord& r) { out.push_back(r); });
    return out;
}

// Retention stays at its default; tests about pruning set a limit on the returned value. Tests
// that count all their rows rely on the default removing none of them.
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
            // The bound is worked out again on each pass while k and n advance together. From n =
            // 0 the loop runs until n = 7, where 7 < 1 + 0 fails, so a group holds seven records;
            // the last one, from n = 294, holds six because n reaches 300.
            for (uint32_t k = 0; k < 1 + n % 7 && n < 300; ++k, ++n) {
                // Even n belong to device 1001 and odd n to 1002. The restored ones are n = 0, 50,
                // 100, 150, 200 and 250, the six counted at the end of the test.
                group.push_back(ToStore(1001 + n % 2, n,
                                        n % 50 == 0 ? RecordOrigin::Restore : RecordOrigin::Poll));
                // Happens at n = 0, 97, 194 and 291. A difference needs a base of its own length,
                // so each of these interrupts its device's chain: the short record can't build on
                // a long one, nor the next long one on it.
                if (n % 97 == 0) group.back().bytes.resize(12);
            }
            store.SaveGroup(group);
            // The group is read again here, so SaveGroup must be given a copy or a reference
            // above, not a moved-from vector.
            saved.insert(saved.end(), group.begin(), group.end());
        }
    }
    // A new process goes on with the chains where the file ends them.
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        for (uint32_t n = 300; n < 340; ++n) {
            saved.push_back(ToStore(1001 + n % 2, n));
            // Groups of one record this time, and the first record of each device here has its
            // predecessor in the file, written by the store closed above.
            store.SaveGroup({saved.back()});
        }
    }
    HistoryStore store(path, HistoryStore::Mode::ReadOnly);
    const auto got = All(store);
    // Asserted before the loop, which indexes both lists with one counter. The comparison also
    // fixes the order: rows come back as they were saved, with the two devices interleaved.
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
        // The last n of the second store are 338, which is even and so of device 1001, and 339 of
        // device 1002.
        EXPECT_EQ(newest->bytes, MeterRecord(device, device == 1001 ? 338 : 339));
    }
    // A device without rows gives an empty result, not an error.
    EXPECT_FALSE(store.Newest(1003));
    // 340 records shared by parity make 170 for each device, and the pairs are expected in
    // ascending order of device.
    EXPECT_EQ(store.DeviceCounts(),
              (std::vector<std::pair<uint32_t, uint64_t>>{{1001, 170}, {1002, 170}}));
    // Most rows are differences, and the origin reads plainly in the file.
    Db db(path);
    // At least 251 of the 340 rows must be differences, which leaves room for 89 others: the
    // starts of chains and the rows around each change of length.
    EXPECT_GT(db.Number("SELECT COUNT(*) FROM history WHERE form = 2"), 250);
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE origin = 'restore'"), 6);
}

// Takes one file through three openings: read-only in the old layout, read-write with the
// migration, and read-write again with nothing left to migrate. Ids 1 to 5 are device 1001's, id 6
// is device 1002's, and the two rows saved after the migration get 7 and 8.
TEST(HistoryStore, AFileOfTheOlderDevhostIsBroughtUpToDateOnce)
{
    TempDir dir;
    const std::string path = dir / "old.db";
    {
        Db db(path);
        db.Exec("PRAGMA journal_mode=WAL");
        db.Exec(kOldSchema);
        for (uint32_t n = 0; n < 5; ++n) db.InsertRaw(1001, At(n), MeterRecord(1001, n));
        // A short record of a second device, placed between the old rows of 1001 and the new ones,
        // so that the chain of 1001 has to find its own newest row rather than the newest in the
        // file.
        db.InsertRaw(1002, At(9), RecordBytes{1, 2, 3});
    }
    {
        // Read as it is, without a change.
        HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
        const auto rows = All(reader);
        ASSERT_EQ(rows.size(), 6u);
        EXPECT_EQ(rows[2].bytes, MeterRecord(1001, 2));
        // The old table has no origin column, so a read-only store has to supply Unknown itself;
        // it may not add the column.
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
    // The first read-write opening changed the file for good, so a second one finds nothing to do.
    EXPECT_FALSE(again.migrated());
    const auto rows = All(again);
    ASSERT_EQ(rows.size(), 8u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(rows[n].bytes, MeterRecord(1001, n));
        EXPECT_EQ(rows[n].saved_at, At(static_cast<int>(n)));
        EXPECT_EQ(rows[n].origin, RecordOrigin::Unknown);
    }
    // rows[5] is the three-byte record of device 1002, so the records saved after the migration
    // start at index 6.
    EXPECT_EQ(rows[6].bytes, MeterRecord(1001, 5));
    EXPECT_EQ(rows[7].bytes, MeterRecord(1001, 6));
    EXPECT_EQ(rows[7].origin, RecordOrigin::Restore);
    Db db(path);
    // Id 7 is a difference against id 5, a raw row from before the migration.
    EXPECT_EQ(db.Number("SELECT form FROM history WHERE id = 7"), 2) << "stored as a difference";
    // The six old rows keep form 0: the migration adds columns to them but leaves their records
    // uncompressed.
    EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE form = 0 AND origin = 'unknown'"), 6);
}

// Single-row groups of one device give row id n + 1 to record n, which the checks below use to go
// from one to the other. Chains start at ids 1, 65 and 129, so each of the two faults can spoil
// rows up to the next of these at most.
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
        // A deleted row leaves nothing to report in its own place. It shows only in the rows after
        // it, whose differences no longer find their base: ids 101 to 128 are reported as damaged.
        db.Exec("DELETE FROM history WHERE id = 100");
    }
    HistoryStore store(path, HistoryStore::Mode::ReadOnly);
    const auto rows = All(store);
    // 150 rows less the deleted one; damaged rows still count, as they are handed out and not
    // dropped.
    ASSERT_EQ(rows.size(), 149u);
    for (const HistoryRecord& r : rows) {
        SCOPED_TRACE(r.id);
        // Rows 1 and 65 and 129 are full; a chain is broken from its damaged row on.
        const bool broken = (r.id >= 10 && r.id < 65) || (r.id > 100 && r.id < 129);
        // The damaged ids are 10 to 64 and 101 to 128, 83 rows in all. Both directions are
        // checked: a broken row must be reported, and an intact one must not be.
        EXPECT_EQ(r.damage.has_value(), broken) << (r.damage ? *r.damage : "");
        if (!broken) EXPECT_EQ(r.bytes, MeterRecord(1001, static_cast<uint32_t>(r.id - 1)));
        else EXPECT_TRUE(r.bytes.empty());
    }
    // Id 150 belongs to the chain that starts at 129, past both faults, so the restore isn't
    // affected by them.
    EXPECT_EQ(store.Newest(1001)->bytes, MeterRecord(1001, 149));

    // A damaged newest record is passed over: the restore takes the newest intact one, and says
    // which row it skipped.
    {
        Db db(path);
        db.Exec("UPDATE history SET record = x'00112233' WHERE id = 150");
    }
    HistoryStore damaged(path, HistoryStore::Mode::ReadOnly);
    std::vector<HistoryRecord> skipped;
    // The second argument collects the rows passed over on the way to an intact one. Here that is
    // id 150 alone, and the record returned is id 149, which holds n = 148.
    const auto restored = damaged.Newest(1001, &skipped);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id, 149);
    EXPECT_EQ(restored->bytes, MeterRecord(1001, 148));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].id, 150);
    EXPECT_TRUE(skipped[0].damage);
    // Storing goes on with a new chain.
    HistoryStore writer(path, HistoryStore::Mode::ReadWrite, Fast());
    // The newest row is damaged and can't serve as the base of a difference, so the writer must
    // begin again with a record that stands by itself. Newest then returns it without needing any
    // row before it.
    writer.SaveGroup({ToStore(1001, 150)});
    EXPECT_EQ(writer.Newest(1001)->bytes, MeterRecord(1001, 150));
}

// Most rows selected here are differences, so the store has to start decoding before the first row
// it hands out. With 100 rows for each device, the second chain of device 1002 starts at its 65th
// row, n = 129; to deliver n = 195 the store must decode from there.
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
    // Half-open, as usual: range(191, 200, 2) gives 191, 193, 195, 197 and 199, the last five
    // records of device 1002.
    auto range = [](uint32_t from, uint32_t to, uint32_t step) {
        std::vector<uint32_t> v;
        for (uint32_t n = from; n < to; n += step) v.push_back(n);
        return v;
    };
    // `since` includes the given time itself, so At(150) starts with record 150. `last` counts
    // among the rows that pass the other conditions, and asking for 50 where five match gives
    // those five. Results are in ascending order even when the selection counts from the end.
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
            // The time is compared as well as the bytes, so a row decoded rightly but paired with
            // another row's columns would fail.
            EXPECT_EQ(rows[i].saved_at, At(static_cast<int>(c.expected[i])));
            EXPECT_EQ(rows[i].bytes, MeterRecord(1001 + c.expected[i] % 2, c.expected[i]));
        }
    }
}

// Checks four things under each limit: the row count stays bounded while records arrive, each
// device keeps its newest record, the rows left all decode, and the file stops growing because the
// space of pruned rows is used again.
TEST(HistoryStore, PruningKeepsTheLimitTheNewestAndAFlatFile)
{
    struct Case {
        const char* name;
        HistoryRetention retention;
        uint64_t most_rows;  // per device, at any time
    };
    HistoryRetention by_count;
    // The age limit is left unset here and the count limit in the next case, so each is tested by
    // itself.
    by_count.keep_records = 10;
    HistoryRetention by_age;
    by_age.keep_for = std::chrono::seconds(0);  // everything old: only the newest chain stays
    // Three devices and one device visited per group: each is pruned every third round at least.
    for (const Case& c : {Case{"newest 10", by_count, 10}, Case{"nothing old", by_age, 1}}) {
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
                // The slack of three rows allows for a device waiting its turn to be pruned: up to
                // 13 rows under the count limit and 4 under the age limit.
                for (const auto& [device, rows] : store.DeviceCounts())
                    ASSERT_LE(rows, c.most_rows + 3) << "device " << device << " round " << n;
            }
            // Taken long after pruning has begun, so the size has settled. Another 1499 rounds
            // follow with three rows each; without reuse of freed space those 4497 rows would push
            // the file far beyond the 8192 bytes allowed below.
            if (n == kRounds / 2) size_at_half = std::filesystem::file_size(path);
        }
        for (const auto& [device, rows] : store.DeviceCounts()) {
            // Guards the other side: pruning may not remove too much. The count limit demands 10
            // rows, and the age limit, which has no count, falls back to one.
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
    // Two rather than one, since a row that has just become the older one may still be there when
    // the counts are read.
    EXPECT_LE(counts[0].second, 2u);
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
    // The store above has to be closed by now, so that the file exists with one row in it and the
    // next opening meets the changed mode.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    try {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        // Reached only if the constructor didn't throw. ADD_FAILURE records the failure without
        // throwing, so the catch below doesn't take it for the expected error.
        ADD_FAILURE() << "a write-protected file was opened for writing";
    } catch (const HistoryError& e) {
        EXPECT_EQ(std::string(e.what()), "the history file " + path + " is write-protected");
    }
    // Reading it is fine.
    HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
    EXPECT_EQ(All(reader).size(), 1u);
}

// The limits fall on either side of the chain length of 64: 1 and 40 are shorter than one chain,
// while 1000 spans many. Pruning by count therefore has to cut inside a chain, and the rows left
// must still decode, the oldest of them without any row before it.
TEST(HistoryStore, ALimitOfNRowsKeepsNRowsThatAllDecode)
{
    for (const uint64_t limit : {1u, 40u, 1000u}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        HistorySettings settings = Fast();
        settings.retention.keep_records = limit;
        HistoryStore store(dir / "h.db", HistoryStore::Mode::ReadWrite, settings);
        // The 150 rounds beyond the limit cover more than two chains, so the cut passes over every
        // position within a chain.
        const uint32_t rounds = static_cast<uint32_t>(limit) + 150;
        for (uint32_t n = 0; n < rounds; ++n) {
            store.SaveGroup({ToStore(1001, n)});
            // Before round limit - 1 the file can't hold `limit` rows yet, so the lower bound
            // would fail for no reason. With a limit of 40 the checks start at n = 39.
            if (n + 1 >= limit) {
                const auto counts = store.DeviceCounts();
                ASSERT_EQ(counts.size(), 1u);
                ASSERT_GE(counts[0].second, limit) << "round " << n;
                ASSERT_LE(counts[0].second, limit + 1) << "round " << n;
            }
        }
        const auto rows = All(store);
        ASSERT_FALSE(rows.empty());
        for (const HistoryRecord& r : rows) {
            ASSERT_FALSE(r.damage) << r.id << ": " << *r.damage;
            // Ids are not given out again after pruning, so id - 1 is still the record's number n,
            // although the first rows of the file are gone.
            EXPECT_EQ(r.saved_at, At(static_cast<int>(r.id - 1)));
            EXPECT_EQ(r.bytes, MeterRecord(1001, static_cast<uint32_t>(r.id - 1)));
        }
        EXPECT_EQ(rows.back().bytes, MeterRecord(1001, rounds - 1)) << "the newest is kept";
        // A new process decodes the same rows and goes on from the newest.
        HistoryStore again(dir / "h.db", HistoryStore::Mode::ReadWrite, settings);
        again.SaveGroup({ToStore(1001, rounds)});
        for (const HistoryRecord& r : All(again)) EXPECT_FALSE(r.damage) << r.id;
        EXPECT_EQ(again.Newest(1001)->bytes, MeterRecord(1001, rounds));
    }
}

// How a row is damaged: an UPDATE of the row `id`.
struct Damage {
    const char* name;
    // Must contain ?1 and match exactly one row, as DamageRow checks both.
    const char* sql;  // with ?1 for the row id
};

const std::vector<Damage>& DamageTable()
{
    // Built on the first call and kept for the whole run, so the reference returned stays valid.
    // The first five entries change one column and leave the record's bytes alone, so just a check
    // over the row's columns can find them. The last one empties the check sum too. SQLite accepts
    // '' in an INTEGER column because a declared type there is a preference, not a constraint.
    static const std::vector<Damage> table = {
        {"form set to 0", "UPDATE history SET form = 0 WHERE id = ?1"},
        {"device", "UPDATE history SET device = 1009 WHERE id = ?1"},
        {"data type", "UPDATE history SET data_type = 5157 WHERE id = ?1"},
        {"saved-at 2026 to 2066",
         "UPDATE history SET saved_at = replace(saved_at, '2026', '2066') WHERE id = ?1"},
        {"origin", "UPDATE history SET origin = 'restore' WHERE id = ?1"},
        {"row emptied",
         "UPDATE history SET device = '', data_type = '', saved_at = '', record = x'',"
         " origin = '', form = '', row_check = '', row_check_by = '' WHERE id = ?1"},
    };
    return table;
}

void DamageRow(const std::string& path, const Damage& d, int64_t id)
{
    Db db(path);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db, d.sql, -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_int64(s, 1, id);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    // An UPDATE that matches no row also ends with SQLITE_DONE. The count shows that the row was
    // there, so a later "not reported" can't come from damage that was never done.
    ASSERT_EQ(sqlite3_changes(db.db), 1);
}

// For each kind of damage, three rows at different places in their chains are changed, and the
// same file is then dumped, read, searched for a record to restore, and pruned in two ways. Ids
// are n + 1 throughout, as one device saves one row at a time.
TEST(HistoryStore, EveryKindOfRowDamageIsDumpedAsDamagedNeverRestoredNorKeptForEver)
{
    constexpr uint32_t kRounds = 150;
    constexpr int64_t kEarly = 10;              // a difference in the first chain
    constexpr int64_t kFullRow = 65;            // the second chain's full record
    constexpr int64_t kNewest = kRounds;        // device 1001's newest row
    for (const Damage& d : DamageTable()) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        const std::string path = dir / "h.db";
        {
            HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
            for (uint32_t n = 0; n < kRounds; ++n) store.SaveGroup({ToStore(1001, n)});
        }
        for (int64_t id : {kEarly, kFullRow, kNewest}) DamageRow(path, d, id);

        // dump: a "damaged" line for each of the three rows, and a failing count.
        DumpOptions options;
        options.history_path = path;
        std::ostringstream out, notes;
        const DumpCounts counts = DumpHistory(options, out, notes);
        // Damaged rows are included in `records`; `damaged` says how many of them failed.
        EXPECT_EQ(counts.records, kRounds);
        // A minimum, not an exact number: when the record itself is lost, as in the emptied row,
        // the differences built on it fail as well.
        EXPECT_GE(counts.damaged, 3u);
        for (int64_t id : {kEarly, kFullRow, kNewest}) {
            const std::string text = out.str();
            // The colon and space after the number keep a search for record 10 from matching
            // record 100.
            const std::size_t at = text.find("record " + std::to_string(id) + ": ");
            ASSERT_NE(at, std::string::npos) << id;
            // If the last line had no newline, find would give npos and the length would become
            // very large; substr then simply takes the rest of the text.
            const std::string line = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(line.find(": damaged: "), std::string::npos) << line;
        }
        // Damage to a row's own columns leaves its record a good base: the rows after it decode.
        {
            HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
            std::size_t damaged = 0;
            reader.ForEach(HistorySelection{}, [&](const HistoryRecord& r) {
                if (!r.damage) {
                    EXPECT_EQ(r.bytes, MeterRecord(1001, static_cast<uint32_t>(r.id - 1))) << r.id;
                } else {
                    ++damaged;
                }
            });
            EXPECT_GE(damaged, 3u);
            // Restore: never a damaged row, of whatever device it now claims to be.
            std::vector<HistoryRecord> skipped;
            const auto restored = reader.Newest(1001, &skipped);
            ASSERT_TRUE(restored);
            // The row returned may lie further back than id 149, depending on the damage, so the
            // bytes are checked against whatever id comes back.
            EXPECT_NE(restored->id, kNewest);
            EXPECT_FALSE(restored->damage);
            EXPECT_EQ(restored->bytes, MeterRecord(1001, static_cast<uint32_t>(restored->id - 1)));
            // 1009 is the device written by one of the damages, and 0 is what SQLite reads from an
            // emptied device column. Neither may turn up as a device with a record to restore.
            for (uint32_t other : {1009u, 0u}) EXPECT_FALSE(reader.Newest(other)) << other;
        }

        // Retention by age and by count: the damaged rows go with the rows of their time.
        for (const bool by_age : {true, false}) {
            SCOPED_TRACE(by_age ? "by age" : "by count");
            const std::string copy = dir / (by_age ? "age.db" : "count.db");
            // Each way of pruning gets its own copy, as pruning changes the file. Just the main
            // file is copied, so no store or Db may still have it open with changes waiting in a
            // separate log.
            std::filesystem::copy_file(path, copy);
            HistorySettings settings = Fast();
            if (by_age) settings.retention.keep_for = std::chrono::hours(1);
            else settings.retention.keep_records = 40;
            {
                HistoryStore store(copy, HistoryStore::Mode::ReadWrite, settings);
                // Adds ids 151 to 250. With a limit of 40 rows the cut then lies around id 211,
                // well past the three damaged rows.
                for (uint32_t n = kRounds; n < kRounds + 100; ++n)
                    store.SaveGroup({ToStore(1001, n)});
            }
            Db db(copy);
            // A row whose time was changed to 2066 would never be too old if pruning believed its
            // saved_at, and one with another device would not count towards 1001's limit. Both
            // have to go all the same.
            EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE id IN (10, 65, 150)"), 0);
            HistoryStore reader(copy, HistoryStore::Mode::ReadOnly);
            for (const HistoryRecord& r : All(reader)) EXPECT_FALSE(r.damage) << r.id;
            EXPECT_EQ(reader.Newest(1001)->bytes, MeterRecord(1001, kRounds + 99));
        }
    }
}

// Rows written before check sums existed have none to verify, so the migration computes them from
// the rows as it finds them. Damage done after that point can be detected, which the changed row
// shows.
TEST(HistoryStore, AnOlderFileGetsItsCheckSumsAtMigrationAndDamageAfterIsFound)
{
    TempDir dir;
    const std::string path = dir / "old.db";
    {
        Db db(path);
        db.Exec(kOldSchema);
        for (uint32_t n = 0; n < 5; ++n) db.InsertRaw(1001, At(n), MeterRecord(1001, n));
    }
    { HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast()); }
    {
        Db db(path);
        EXPECT_EQ(db.Number("SELECT COUNT(*) FROM history WHERE row_check_by = 0"
                            " AND row_check IS NOT NULL"),
                  5);
        // Row 4 was saved at At(3), so just the year differs and the text is still a well-formed
        // time. Nothing but the check sum can tell.
        db.Exec("UPDATE history SET saved_at = '2066-12-01T00:00:03.000' WHERE id = 4");
    }
    HistoryStore reader(path, HistoryStore::Mode::ReadOnly);
    const auto rows = All(reader);
    ASSERT_EQ(rows.size(), 5u);
    // Raw rows don't build on one another, so the damage stays with row 4 and row 5 still reads as
    // intact.
    for (const HistoryRecord& r : rows) EXPECT_EQ(r.damage.has_value(), r.id == 4) << r.id;
}

TEST(HistoryStore, TheAlarmJournalKeepsEveryChangeAndTheLastStateOfEachAlarm)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    // Only the parts that vary are parameters; signal, limit and level are the same for all
    // changes, even the undervoltage ones. The expected dump texts below depend on that.
    auto change = [](uint32_t device, const char* alarm, const char* state, int second,
                     std::optional<double> value) {
        AlarmChange a;
        a.device = device;
        a.alarm = alarm;
        a.signal = "voltage";
        a.value = value;
        a.limit = 253;
        a.level = "major";
        a.state = state;
        a.at = At(second);
        return a;
    };
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        // Records and alarm changes can be saved in one group, and the groups below show that a
        // group may also consist of changes alone. Changes are numbered 1 to 5 in the order they
        // are handed over.
        store.SaveGroup({ToStore(1001, 0)},
                        {change(1001, "overvoltage", "active_unacknowledged", 10, 254.5)});
        store.SaveGroup({}, {change(1002, "overvoltage", "active_unacknowledged", 11, 260),
                             change(1001, "overvoltage", "active_acknowledged", 12, std::nullopt)});
        store.SaveGroup({}, {change(1001, "overvoltage", "cleared", 20, 247),
                             change(1001, "undervoltage", "active_unacknowledged", 30, 190)});
    }
    HistoryStore store(path, HistoryStore::Mode::ReadOnly);
    const auto all = store.AlarmJournal();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].state, "active_unacknowledged");
    EXPECT_EQ(all[0].value, std::optional<double>(254.5));
    EXPECT_EQ(all[0].limit, std::optional<double>(253));
    // A missing value comes back as missing, not as 0, which would be a valid measurement.
    EXPECT_EQ(all[2].value, std::nullopt);
    EXPECT_EQ(all[4].alarm, "undervoltage");
    AlarmSelection since;
    since.since = At(12);
    since.device = 1001;
    const auto later = store.AlarmJournal(since);
    // Changes 3, 4 and 5. The time limit is inclusive, so the change at second 12 is in; change 2
    // is left out both for its time and for its device.
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].state, "active_acknowledged");
    const auto last = store.LastAlarmStates();
    // One entry for each pair of device and alarm, sorted by device and then by alarm name.
    // Overvoltage on 1001 and on 1002 are separate alarms with separate last states.
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0].device, 1001u);
    EXPECT_EQ(last[0].alarm, "overvoltage");
    EXPECT_EQ(last[0].state, "cleared");
    EXPECT_EQ(last[1].alarm, "undervoltage");
    EXPECT_EQ(last[2].device, 1002u);
    EXPECT_EQ(last[2].state, "active_unacknowledged");

    // dump --alarms in its three forms.
    DumpOptions options;
    options.history_path = path;
    options.alarms = true;
    options.since = At(20);
    // Since At(20) selects changes 4 and 5. The whole output is compared, so key order, number
    // format and line ends are fixed here: 247 in text and CSV is 247.0 in JSON, and the CSV rows
    // end with a comma for their empty damage column.
    const std::vector<std::pair<DumpOptions::Format, std::string>> forms = {
        {DumpOptions::Format::Text,
         "alarm change 4: device 1001, alarm overvoltage, signal voltage, value 247, limit 253, "
         "level major, state cleared, at " + At(20) + "\n"
         "alarm change 5: device 1001, alarm undervoltage, signal voltage, value 190, limit 253, "
         "level major, state active_unacknowledged, at " + At(30) + "\n"},
        {DumpOptions::Format::Json,
         "{\"alarm\":\"overvoltage\",\"at\":\"" + At(20) + "\",\"device\":1001,\"id\":4,"
         "\"level\":\"major\",\"limit\":253.0,\"signal\":\"voltage\",\"state\":\"cleared\","
         "\"value\":247.0}\n"
         "{\"alarm\":\"undervoltage\",\"at\":\"" + At(30) + "\",\"device\":1001,\"id\":5,"
         "\"level\":\"major\",\"limit\":253.0,\"signal\":\"voltage\",\"state\":"
         "\"active_unacknowledged\",\"value\":190.0}\n"},
        {DumpOptions::Format::Csv,
         "id,device,alarm,signal,value,limit,level,state,at,damage\n"
         "4,1001,\"overvoltage\",\"voltage\",247,253,\"major\",\"cleared\"," + At(20) + ",\n"
         "5,1001,\"undervoltage\",\"voltage\",190,253,\"major\",\"active_unacknowledged\"," +
             At(30) + ",\n"},
    };
    for (const auto& [format, expected] : forms) {
        options.format = format;
        // New streams for each format, as the output of the one before would otherwise still be in
        // them.
        std::ostringstream out, notes;
        const DumpCounts n = DumpHistory(options, out, notes);
        EXPECT_EQ(n.records, 2u);
        EXPECT_EQ(out.str(), expected);
    }
}

// An alarm raised once and never changed again falls behind any limit by count. If its only change
// were pruned, a restart would no longer know that the alarm is active.
TEST(HistoryStore, TheAlarmJournalIsPrunedButEveryAlarmKeepsItsLastState)
{
    TempDir dir;
    HistorySettings settings = Fast();
    settings.retention.keep_records = 3;
    HistoryStore store(dir / "h.db", HistoryStore::Mode::ReadWrite, settings);
    AlarmChange quiet;  // raised once, long ago, still active
    quiet.device = 1001;
    quiet.alarm = "door";
    quiet.signal = "door_open";
    quiet.level = "minor";
    quiet.state = "active_unacknowledged";
    quiet.at = At(0);
    store.SaveGroup({}, {quiet});
    for (int n = 1; n <= 20; ++n) {
        AlarmChange a = quiet;
        a.alarm = "overvoltage";
        // Odd n raise the alarm and even n clear it, so the last one, n = 20, leaves it cleared.
        a.state = n % 2 ? "active_unacknowledged" : "cleared";
        a.at = At(n);
        store.SaveGroup({ToStore(1001, static_cast<uint32_t>(n))}, {a});
    }
    const auto all = store.AlarmJournal();
    // The three newest changes allowed by the limit, plus the one of the door alarm, out of 21
    // saved.
    EXPECT_LE(all.size(), 4u);
    const auto last = store.LastAlarmStates();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].alarm, "door");
    EXPECT_EQ(last[0].state, "active_unacknowledged");
    EXPECT_EQ(last[1].state, "cleared");
}

// Change n gets id n + 1, so id 10 is a clear and id 9 a raise. The test damages one change that
// decides the alarm's last state and one whose time would keep it beyond any age limit.
TEST(HistoryStore, ADamagedAlarmChangeIsDumpedAsSuchNeverTheStateToStartFromNorKeptForEver)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        for (int n = 0; n < 10; ++n) {
            AlarmChange a;
            a.device = 1001;
            a.alarm = "overvoltage";
            a.signal = "voltage";
            a.value = 250 + n;
            a.limit = 253;
            a.level = "major";
            a.state = n % 2 ? "cleared" : "active_unacknowledged";
            a.at = At(n);
            store.SaveGroup({}, {a});
        }
    }
    {
        Db db(path);
        // The newest change (a clear) made to look like a raise, an old one's time flipped.
        db.Exec("UPDATE alarm_journal SET state = 'active_unacknowledged' WHERE id = 10");
        // The change now claims a time in the future; pruning must not take that as a reason to
        // keep it.
        db.Exec("UPDATE alarm_journal SET at = replace(at, '2026', '2066') WHERE id = 2");
    }
    {
        HistoryStore store(path, HistoryStore::Mode::ReadOnly);
        const auto last = store.LastAlarmStates();
        ASSERT_EQ(last.size(), 1u);
        // The id is compared because the state can't tell the rows apart: id 9 is truly a raise,
        // and the damaged id 10 now says the same.
        EXPECT_EQ(last[0].id, 9) << "the newest intact change";
        DumpOptions options;
        options.history_path = path;
        options.alarms = true;
        std::ostringstream out, notes;
        const DumpCounts n = DumpHistory(options, out, notes);
        EXPECT_EQ(n.records, 10u);
        EXPECT_EQ(n.damaged, 2u);
        EXPECT_NE(out.str().find("alarm change 2: damaged: the alarm change fails its check sum"),
                  std::string::npos)
            << out.str();
    }
    HistorySettings settings = Fast();
    settings.retention.keep_for = std::chrono::hours(1);
    HistoryStore store(path, HistoryStore::Mode::ReadWrite, settings);
    AlarmChange door;
    door.device = 1002;
    door.alarm = "door";
    door.signal = "door_open";
    door.level = "minor";
    door.state = "active_unacknowledged";
    door.at = At(100);
    // Saving any group is what sets off the pruning; this one belongs to another device and alarm,
    // so the newest intact overvoltage change is still id 9.
    store.SaveGroup({}, {door});
    std::vector<int64_t> ids;
    for (const AlarmChange& a : store.AlarmJournal()) ids.push_back(a.id);
    // Id 9 is kept as the last known state of its alarm and id 11 as that of the door. Id 10 is
    // newer than 9 but damaged, so it neither stays nor causes 9 to go.
    EXPECT_EQ(ids, (std::vector<int64_t>{9, 11})) << "each alarm's newest intact change stays";
}

TEST(HistoryStore, APathThatIsNoRegularFileIsRefusedWithItsKind)
{
    TempDir dir;
    const std::string fifo = dir / "fifo";
    // Opening a FIFO for reading waits until something opens it for writing. The kind of file
    // therefore has to be found out before an ordinary open, or this test would hang instead of
    // failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/null", ": not a regular file but a character device"},
        {fifo, ": not a regular file but a FIFO"},
        {dir.path(), ": not a regular file but a directory"},
    };
    for (const auto& [path, why] : cases) {
        for (auto mode : {HistoryStore::Mode::ReadWrite, HistoryStore::Mode::ReadOnly}) {
            try {
                HistoryStore store(path, mode, Fast());
                ADD_FAILURE() << path << " was opened";
            } catch (const HistoryError& e) {
                // Searched for within the message, which may have more text around it; the path
                // and the kind have to stand together.
                EXPECT_NE(std::string(e.what()).find(path + why), std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST(HistoryStore, AFileSQLiteCallsDamagedIsReportedAsSuchAndCanBeMovedAside)
{
    TempDir dir;
    const std::string path = dir / "h.db";
    // Long enough to be read as a database but without SQLite's header, so it is refused for its
    // content and not for its length.
    WriteFile(path, std::string(8192, 'x'));
    try {
        HistoryStore store(path, HistoryStore::Mode::ReadWrite, Fast());
        ADD_FAILURE() << "a file that is no database was opened";
    } catch (const HistoryDamaged& e) {
        EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos)
            << e.what();
    }
    // The log and the index are written after the failed opening, so that SQLite has had no chance
    // to touch them and their contents can be compared after the move.
    WriteFile(path + "-wal", "its log");
    WriteFile(path + "-shm", "its index");
    const std::string moved = MoveDamagedHistoryAside(path);
    // rfind with position 0 tests whether the name starts with this text; the rest of the name is
    // left open.
    EXPECT_EQ(moved.rfind(path + ".damaged-", 0), 0u) << moved;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_EQ(ReadFile(moved), std::string(8192, 'x'));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
    // SQLite looks for a log under the database's own name with -wal added. The two files
    // therefore have to take the new name with the suffix at its end, or the log would no longer
    // belong to the moved database.
    EXPECT_EQ(ReadFile(moved + "-wal"), "its log") << "named so that SQLite finds it";
    EXPECT_EQ(ReadFile(moved + "-shm"), "its index");
    // A second file damaged within the same second gets a name of its own.
    WriteFile(path, "again");
    const std::string second = MoveDamagedHistoryAside(path);
    // The first moved file must not be overwritten by the second, so a name that is taken has to
    // lead to another one.
    EXPECT_NE(second, moved);
    EXPECT_EQ(ReadFile(second), "again");
    // With the damaged file out of the way, the path is free and opening it for writing starts an
    // empty history that can be used at once.
    HistoryStore fresh(path, HistoryStore::Mode::ReadWrite, Fast());
    fresh.SaveGroup({ToStore(1001, 0)});
    EXPECT_EQ(All(fresh).size(), 1u);
}

}  // namespace
