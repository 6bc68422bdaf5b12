#include "outputs/history/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory>
#include <set>

#include "app/safe_open.h"
#include "outputs/history/row_check.h"
#include "text/time_text.h"

namespace {

// The table as devhost has always written it, with the columns that came later appended: a file
// of an older devhost gets them by ALTER TABLE, so old and new files have one shape. Old rows are
// raw records of unknown origin, their check sums computed when the file is brought up to date.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " origin TEXT NOT NULL DEFAULT 'unknown',"
    " form INTEGER NOT NULL DEFAULT 0,"
    " row_check INTEGER,"
    " row_check_by INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kAddOrigin =
    "ALTER TABLE history ADD COLUMN origin TEXT NOT NULL DEFAULT 'unknown'";
constexpr const char* kAddForm = "ALTER TABLE history ADD COLUMN form INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddRowCheck = "ALTER TABLE history ADD COLUMN row_check INTEGER";
constexpr const char* kAddRowCheckBy =
    "ALTER TABLE history ADD COLUMN row_check_by INTEGER NOT NULL DEFAULT 0";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (device, id)";
constexpr const char* kInsert =
    "INSERT INTO history (device, data_type, saved_at, record, origin, form, row_check,"
    " row_check_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr const char* kCreateJournal =
    "CREATE TABLE IF NOT EXISTS alarm_journal ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " alarm TEXT NOT NULL,"
    " signal TEXT NOT NULL,"
    " value REAL,"
    " limit_value REAL,"
    " level TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " at TEXT NOT NULL,"
    " row_check INTEGER)";
constexpr const char* kCreateJournalIndex =
    "CREATE INDEX IF NOT EXISTS alarm_journal_by_alarm ON alarm_journal (device, alarm, id)";
constexpr const char* kInsertAlarm =
    "INSERT INTO alarm_journal (device, alarm, signal, value, limit_value, level, state, at,"
    " row_check) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kAlarmColumns =
    "id, device, alarm, signal, value, limit_value, level, state, at, row_check";

// The columns every read takes, in ReadRow's order; a file not yet brought up to date (read by
// dump) gives its rows' defaults and no check sums.
constexpr const char* kCheckedColumns =
    "id, device, data_type, saved_at, record, origin, form, row_check, row_check_by";
constexpr const char* kCompressedColumns =
    "id, device, data_type, saved_at, record, origin, form, NULL, NULL";
constexpr const char* kPlainColumns =
    "id, device, data_type, saved_at, record, 'unknown', 0, NULL, NULL";

constexpr int kFormDelta = static_cast<int>(RecordForm::Delta);
constexpr int64_t kMaxDevice = 4294967295LL;

// Pruning's bounds: rows looked at per device visit, and devices visited per group: one, and one
// more for every few records of the group, so pruning keeps pace with storing.
constexpr std::size_t kPruneRowsPerVisit = 2 * ChainEncoder::kFullEvery;
constexpr std::size_t kRecordsPerPruneVisit = 16;
// The journal holds changes only, a few a day: pruned now and then, not in every group.
constexpr uint64_t kGroupsPerJournalPrune = 64;
// How far back the restore looks for an intact record past damaged ones: chains, at most.
constexpr int kNewestSearchChains = 8;
// Rows given their check sums per statement when an older file is brought up to date.
constexpr int kMigrationBatch = 4096;

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Leaves a shared statement ready for its next use whatever way the use ends.
struct StatementReset {
    sqlite3_stmt* s;
    ~StatementReset()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

RecordOrigin OriginFromText(const unsigned char* text)
{
    const std::string t = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (t == "poll") return RecordOrigin::Poll;
    if (t == "restore") return RecordOrigin::Restore;
    return RecordOrigin::Unknown;
}

std::string ColumnText(sqlite3_stmt* s, int column)
{
    const unsigned char* t = sqlite3_column_text(s, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t),
                                      static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                        : std::string();
}

// A check sum as the file keeps it: the 32 bits as a signed number, which SQLite stores in 4
// bytes where the unsigned value above 2^31 would take 6.
int64_t StoredCheck(uint32_t check)
{
    return static_cast<int32_t>(check);
}

// The check sum of a row as the writer computes it, from the values it binds.
uint32_t RowCheckOf(int64_t device, int64_t data_type, const std::string& saved_at,
                    const std::string& origin, int64_t form, const RecordBytes& encoded,
                    int64_t checked_by)
{
    RowCheck c;
    c.Int(device);
    c.Int(data_type);
    c.Text(saved_at);
    c.Text(origin);
    c.Int(form);
    c.Blob(encoded.data(), encoded.size());
    c.Int(checked_by);
    return c.value();
}

// The same from the row as read (columns 1 to 6 and 8 of ReadRow's order), whatever their types.
uint32_t RowCheckOfColumns(sqlite3_stmt* s)
{
    RowCheck c;
    for (int column : {1, 2, 3, 5, 6, 4, 8}) c.Column(s, column);
    return c.value();
}

// The check sum of an alarm change's row, over every column but its id, as the writer binds them.
uint32_t AlarmCheckOf(const AlarmChange& a)
{
    RowCheck c;
    c.Int(a.device);
    c.Text(a.alarm);
    c.Text(a.signal);
    if (a.value) c.Real(*a.value);
    else c.Null();
    if (a.limit) c.Real(*a.limit);
    else c.Null();
    c.Text(a.level);
    c.Text(a.state);
    c.Text(a.at);
    return c.value();
}

AlarmChange ReadAlarm(sqlite3_stmt* s)
{
    AlarmChange a;
    a.id = sqlite3_column_int64(s, 0);
    a.device = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    a.alarm = ColumnText(s, 2);
    a.signal = ColumnText(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) a.value = sqlite3_column_double(s, 4);
    if (sqlite3_column_type(s, 5) != SQLITE_NULL) a.limit = sqlite3_column_double(s, 5);
    a.level = ColumnText(s, 6);
    a.state = ColumnText(s, 7);
    a.at = ColumnText(s, 8);
    RowCheck c;
    for (int column = 1; column <= 8; ++column) c.Column(s, column);
    if (sqlite3_column_type(s, 9) != SQLITE_INTEGER)
        a.damage = "the alarm change has no check sum";
    else if (StoredCheck(c.value()) != sqlite3_column_int64(s, 9))
        a.damage = "the alarm change fails its check sum (a column was changed)";
    return a;
}


// A row as stored: its fields, the record still encoded, and what is wrong with the row itself.
struct StoredRow {
    HistoryRecord meta;
    std::optional<RecordForm> form;
    RecordBytes encoded;
    int64_t checked_by = kCheckedAtMigration;
    std::optional<std::string> row_damage;  // the row fails its check sum or is malformed
};

StoredRow ReadRow(sqlite3_stmt* s, HistoryStore::Columns columns)
{
    StoredRow r;
    r.meta.id = sqlite3_column_int64(s, 0);
    r.meta.device = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    r.meta.data_type = static_cast<int32_t>(sqlite3_column_int64(s, 2));
    r.meta.saved_at = ColumnText(s, 3);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
    const int n = sqlite3_column_bytes(s, 4);
    if (blob != nullptr && n > 0) r.encoded.assign(blob, blob + n);
    r.meta.origin = OriginFromText(sqlite3_column_text(s, 5));
    const bool form_is_number = sqlite3_column_type(s, 6) == SQLITE_INTEGER;
    if (form_is_number) r.form = RecordFormFromNumber(sqlite3_column_int64(s, 6));
    if (!r.form)
        r.row_damage = "unknown record form " + (sqlite3_column_type(s, 6) == SQLITE_NULL
                                                     ? std::string("(none)")
                                                     : "\"" + ColumnText(s, 6) + "\"");
    if (columns != HistoryStore::Columns::Checked) return r;  // rows from before check sums
    r.checked_by = sqlite3_column_int64(s, 8);
    if (r.row_damage) return r;
    if (sqlite3_column_type(s, 8) != SQLITE_INTEGER ||
        (r.checked_by != kCheckedAtWrite && r.checked_by != kCheckedAtMigration))
        r.row_damage = "the row's check sum is of no known kind";
    else if (sqlite3_column_type(s, 7) != SQLITE_INTEGER)
        r.row_damage = "the row has no check sum";
    else if (StoredCheck(RowCheckOfColumns(s)) != sqlite3_column_int64(s, 7))
        r.row_damage =
            "the row fails its check sum (its device, data type, time, origin, form or record "
            "was changed)";
    else if (*r.form == RecordForm::Raw && r.checked_by == kCheckedAtWrite)
        r.row_damage = "a raw record in a row written compressed";
    else if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || sqlite3_column_int64(s, 1) < 0 ||
             sqlite3_column_int64(s, 1) > kMaxDevice)
        r.row_damage = "the row's device is no device number";
    return r;
}

// Decodes rows of one device in order, each from the one before. A row that fails its own check
// is reported damaged; when its record still decodes (its CRC-32s hold) the next difference may
// apply to it, so it stays beside the last intact record as a possible base: a difference names
// its base by CRC-32, and takes the one that matches.
class ChainDecoder {
public:
    explicit ChainDecoder(RecordCodec& codec) : codec_(codec) {}

    // The row decoded (or its damage set); the chain moves on to it.
    HistoryRecord Next(StoredRow row)
    {
        HistoryRecord r = std::move(row.meta);
        std::optional<std::string> damage = std::move(row.row_damage);
        try {
            if (!row.form) throw CorruptRecord("unknown record form");
            const Base* base = nullptr;
            if (*row.form == RecordForm::Delta) {
                const auto wanted = DeltaBaseCrc(row.encoded.data(), row.encoded.size());
                for (const Base& b : bases_)
                    if (wanted && b.crc == *wanted) base = &b;
                if (base == nullptr && !bases_.empty()) base = &bases_.front();
                if (base == nullptr && previous_damaged_)
                    throw CorruptRecord("a difference from a record that does not decode");
            }
            RecordBytes bytes =
                codec_.Decode(*row.form, row.encoded.data(), row.encoded.size(),
                              base ? &base->bytes : nullptr,
                              base ? std::optional<uint32_t>(base->crc) : std::nullopt);
            const uint32_t crc = RecordCrc32(bytes.data(), bytes.size());
            if (!damage) {
                bases_.clear();
                bases_.push_back(Base{bytes, crc});
                previous_damaged_ = false;
                since_full_ = *row.form == RecordForm::Delta ? since_full_ + 1 : 0;
                r.bytes = std::move(bytes);
            } else if (*row.form != RecordForm::Raw) {
                if (bases_.size() > 1) bases_.pop_back();
                bases_.push_back(Base{std::move(bytes), crc});
            }
        } catch (const CorruptRecord& e) {
            if (!damage) {
                damage = e.what();
                bases_.clear();
                previous_damaged_ = true;
            }
            // A damaged row that does not decode either leaves the chain as it was.
        }
        if (damage) {
            r.bytes.clear();
            r.damage = std::move(damage);
        }
        return r;
    }

    uint32_t since_full() const { return since_full_; }

private:
    struct Base {
        RecordBytes bytes;
        uint32_t crc;
    };
    RecordCodec& codec_;
    std::vector<Base> bases_;  // the last intact record first, then one of a damaged row
    bool previous_damaged_ = false;
    uint32_t since_full_ = 0;
};

bool IsDamageCode(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

const char* OriginName(RecordOrigin origin)
{
    switch (origin) {
        case RecordOrigin::Poll:
            return "poll";
        case RecordOrigin::Restore:
            return "restore";
        case RecordOrigin::Unknown:
            break;
    }
    return "unknown";
}

std::string MoveDamagedHistoryAside(const std::string& path)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    std::string moved = path + ".damaged-" + stamp;
    for (int n = 2; Exists(moved) || Exists(moved + "-wal") || Exists(moved + "-shm"); ++n) {
        if (n > 1000) throw HistoryError("cannot find a free name to move " + path + " aside");
        moved = path + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    // The log first: a file moved without its log would be read without the log's last groups,
    // and a new file must not find the old log.
    for (const char* part : {"-wal", "-shm", ""}) {
        const std::string from = path + part;
        if (!Exists(from)) continue;
        if (std::rename(from.c_str(), (moved + part).c_str()) != 0)
            throw HistoryError("cannot move the damaged history file " + from + " aside to " +
                               moved + part + ": " + std::strerror(errno));
    }
    return moved;
}

HistoryStore::HistoryStore(const std::string& path, Mode mode, HistorySettings settings)
    : path_(path), settings_(settings)
{
    // SQLite opens the file by its path, and a FIFO or a device there would hold it up (a read
    // of a FIFO waits for ever) or fail with a bare "disk I/O error": only a regular file, or
    // none yet, is given to it; so for the files it keeps beside it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        const std::string refusal = RefusalOfFilePath(file);
        if (!refusal.empty())
            throw HistoryError("cannot open the history file " + path +
                               (*suffix != '\0' ? " (" + file + ")" : std::string()) + ": " +
                               refusal);
    }
    const int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError("cannot open the history file " + path + ": " + why);
    }
    try {
        sqlite3_busy_timeout(db_, 2000);
        if (mode == Mode::ReadWrite) {
            RefuseIfNotWritable();
            // WAL: a commit appends to the log. With synchronous=FULL the log is synced at every
            // commit, so a committed group survives a power cut; NORMAL syncs at checkpoints only.
            Run("PRAGMA journal_mode=WAL");
            Run(settings_.sync == HistorySync::Full ? "PRAGMA synchronous=FULL"
                                                    : "PRAGMA synchronous=NORMAL");
            // Records are appended and only the newest chain is read back: a small page cache
            // keeps the process's memory flat however long the history grows, and the log is
            // cut back after checkpoints so that it does not keep its largest size.
            Run("PRAGMA cache_size=-64");
            Run("PRAGMA journal_size_limit=4194304");
            // A file damaged in its pages would fail group after group once devices are driven:
            // found now, it can be moved aside before the first poll. quick_check reads every
            // page once (no index comparison).
            {
                Statement check(Prepare("PRAGMA quick_check(1)"));
                const int qc = sqlite3_step(check.get());
                if (qc != SQLITE_ROW) Fail("cannot check the file");
                std::string verdict = ColumnText(check.get(), 0);
                if (verdict != "ok") {
                    std::replace(verdict.begin(), verdict.end(), '\n', ' ');
                    throw HistoryDamaged("the history file " + path_ +
                                         " is damaged: SQLite finds it malformed (" + verdict +
                                         ")");
                }
            }
            Run("BEGIN IMMEDIATE");
            try {
                Run(kCreateTable);
                columns_ = FindColumns();
                if (columns_ != Columns::Checked) Migrate();
                Run(kCreateIndex);
                Run(kCreateJournal);
                Run(kCreateJournalIndex);
                Run("COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            insert_ = Prepare(kInsert);
            insert_alarm_ = Prepare(kInsertAlarm);
            if (settings_.retention.limited()) LoadKept();
        } else {
            columns_ = FindColumns();
            journal_ = HasTable("alarm_journal");
        }
        // Also proves that the file is a database with the table devhost writes.
        Statement probe(Prepare(
            (std::string("SELECT ") + ColumnList() + " FROM history LIMIT 0").c_str()));
    } catch (...) {
        sqlite3_finalize(insert_);
        sqlite3_finalize(insert_alarm_);
        sqlite3_close(db_);
        throw;
    }
}

HistoryStore::~HistoryStore()
{
    sqlite3_finalize(insert_);
    sqlite3_finalize(insert_alarm_);
    for (sqlite3_stmt* s : {newest_head_, newest_rows_, chain_head_, chain_rows_})
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void HistoryStore::Fail(const std::string& what) const
{
    const std::string text = "history file " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
    if (IsDamageCode(sqlite3_extended_errcode(db_))) throw HistoryDamaged(text);
    throw HistoryError(text);
}

void HistoryStore::Run(const char* sql)
{
    Statement s(Prepare(sql));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) Fail("cannot set up");
}

sqlite3_stmt* HistoryStore::Prepare(const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        Fail("not a usable history");
    }
    return s;
}

void HistoryStore::RefuseIfNotWritable()
{
    // SQLite falls back to reading a file it may not write, and a process with the rights to
    // write anyway (root) would write a file its owner protected: either way every record would
    // be refused or land where it should not. Refused here, before any device is driven.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw HistoryError("the history file " + path_ + " is write-protected");
    if (sqlite3_db_readonly(db_, "main") == 1)
        throw HistoryError("the history file " + path_ + " can only be read, not written");
}

HistoryStore::Columns HistoryStore::FindColumns()
{
    auto has = [this](const char* columns) {
        sqlite3_stmt* s = nullptr;
        const std::string sql = std::string("SELECT ") + columns + " FROM history LIMIT 0";
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        sqlite3_finalize(s);
        if (rc != SQLITE_OK && IsDamageCode(rc)) Fail("cannot read");
        return rc == SQLITE_OK;
    };
    if (has(kCheckedColumns)) return Columns::Checked;
    if (has(kCompressedColumns)) return Columns::Compressed;
    return Columns::Plain;
}

const char* HistoryStore::ColumnList() const
{
    switch (columns_) {
        case Columns::Checked:
            return kCheckedColumns;
        case Columns::Compressed:
            return kCompressedColumns;
        case Columns::Plain:
            break;
    }
    return kPlainColumns;
}

bool HistoryStore::HasTable(const char* name)
{
    Statement s(Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read");
    return rc == SQLITE_ROW;
}

void HistoryStore::Migrate()
{
    // Inside the transaction of the set-up: the file gains every column or none.
    if (columns_ == Columns::Plain) {
        Run(kAddOrigin);
        Run(kAddForm);
    }
    Run(kAddRowCheck);
    Run(kAddRowCheckBy);
    columns_ = Columns::Checked;
    CheckMigratedRows();
    migrated_ = true;
}

void HistoryStore::CheckMigratedRows()
{
    // Every row so far gets its check sum now, marked as computed at migration: it proves the row
    // unchanged from here on, not that it was sound before.
    Statement read(Prepare((std::string("SELECT ") + kCheckedColumns +
                            " FROM history WHERE id > ?1 ORDER BY id LIMIT ?2")
                               .c_str()));
    Statement write(Prepare("UPDATE history SET row_check = ?1 WHERE id = ?2"));
    int64_t after = 0;
    for (;;) {
        std::vector<std::pair<int64_t, uint32_t>> checks;
        {
            StatementReset reset{read.get()};
            sqlite3_bind_int64(read.get(), 1, after);
            sqlite3_bind_int(read.get(), 2, kMigrationBatch);
            int rc;
            while ((rc = sqlite3_step(read.get())) == SQLITE_ROW)
                checks.emplace_back(sqlite3_column_int64(read.get(), 0),
                                    RowCheckOfColumns(read.get()));
            if (rc != SQLITE_DONE) Fail("cannot bring the file up to date");
        }
        if (checks.empty()) return;
        for (const auto& [id, check] : checks) {
            StatementReset reset{write.get()};
            sqlite3_bind_int64(write.get(), 1, StoredCheck(check));
            sqlite3_bind_int64(write.get(), 2, id);
            if (sqlite3_step(write.get()) != SQLITE_DONE) Fail("cannot bring the file up to date");
        }
        after = checks.back().first;
    }
}

void HistoryStore::LoadKept()
{
    {
        Statement s(Prepare(
            "SELECT device, COUNT(*) FROM history WHERE device >= 0 AND device <= 4294967295"
            " GROUP BY device"));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            rows_[static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0))] =
                static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
        if (rc != SQLITE_DONE) Fail("cannot read");
    }
    {
        // Rows whose device column holds no device number (emptied, text): no device's limits
        // reach them. The index keeps this a short look.
        Statement s(Prepare(
            "SELECT 1 FROM history WHERE device < 0 OR device > 4294967295 LIMIT 1"));
        const int rc = sqlite3_step(s.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read");
        strays_ = rc == SQLITE_ROW;
    }
    // A device whose newest row is damaged may be no device at all (its device column changed):
    // its rows are pruned by their place in the order of saving.
    Statement newest(Prepare((std::string("SELECT ") + kCheckedColumns +
                              " FROM history WHERE device = ?1 ORDER BY id DESC LIMIT 1")
                                 .c_str()));
    for (const auto& kept : rows_) {
        StatementReset reset{newest.get()};
        sqlite3_bind_int64(newest.get(), 1, kept.first);
        const int rc = sqlite3_step(newest.get());
        if (rc == SQLITE_ROW && ReadRow(newest.get(), columns_).row_damage)
            suspects_[kept.first] = true;
        else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            Fail("cannot read");
    }
}

std::optional<std::pair<HistoryRecord, uint32_t>> HistoryStore::NewestLocked(uint32_t device)
{
    // The chain starts at the device's newest row that is not a difference; at most a chain's
    // length of rows back.
    if (chain_head_ == nullptr)
        chain_head_ = Prepare(
            columns_ != Columns::Plain
                ? "SELECT id FROM history WHERE device = ?1 AND form != ?2 ORDER BY id DESC LIMIT 1"
                : "SELECT id FROM history WHERE device = ?1 AND ?2 ORDER BY id DESC LIMIT 1");
    if (chain_rows_ == nullptr)
        chain_rows_ = Prepare((std::string("SELECT ") + ColumnList() +
                               " FROM history WHERE device = ?1 AND id >= ?2 ORDER BY id")
                                  .c_str());
    int64_t from = 0;
    {
        StatementReset reset{chain_head_};
        sqlite3_bind_int64(chain_head_, 1, device);
        sqlite3_bind_int(chain_head_, 2, kFormDelta);
        const int rc = sqlite3_step(chain_head_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read");
        if (rc == SQLITE_ROW) from = sqlite3_column_int64(chain_head_, 0);
    }
    StatementReset reset{chain_rows_};
    sqlite3_bind_int64(chain_rows_, 1, device);
    sqlite3_bind_int64(chain_rows_, 2, from);
    ChainDecoder chain(codec_);
    std::optional<HistoryRecord> newest;
    int rc;
    while ((rc = sqlite3_step(chain_rows_)) == SQLITE_ROW)
        newest = chain.Next(ReadRow(chain_rows_, columns_));
    if (rc != SQLITE_DONE) Fail("cannot read");
    if (!newest) return std::nullopt;
    return std::make_pair(std::move(*newest), chain.since_full());
}

std::optional<HistoryRecord> HistoryStore::Newest(uint32_t device,
                                                  std::vector<HistoryRecord>* skipped)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Chain by chain from the newest back: the last intact row of the newest chain that has one.
    if (newest_head_ == nullptr)
        newest_head_ = Prepare(
            columns_ != Columns::Plain
                ? "SELECT id FROM history WHERE device = ?1 AND id <= ?2 AND form != ?3"
                  " ORDER BY id DESC LIMIT 1"
                : "SELECT id FROM history WHERE device = ?1 AND id <= ?2 AND ?3"
                  " ORDER BY id DESC LIMIT 1");
    if (newest_rows_ == nullptr)
        newest_rows_ = Prepare((std::string("SELECT ") + ColumnList() +
                                " FROM history WHERE device = ?1 AND id >= ?2 AND id <= ?3"
                                " ORDER BY id")
                                   .c_str());
    sqlite3_stmt* const head = newest_head_;
    sqlite3_stmt* const rows = newest_rows_;
    int64_t upto = INT64_MAX;
    for (int chain_no = 0; chain_no < kNewestSearchChains && upto > 0; ++chain_no) {
        int64_t from = 0;
        {
            StatementReset reset{head};
            sqlite3_bind_int64(head, 1, device);
            sqlite3_bind_int64(head, 2, upto);
            sqlite3_bind_int(head, 3, kFormDelta);
            const int rc = sqlite3_step(head);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read");
            if (rc == SQLITE_ROW) from = sqlite3_column_int64(head, 0);
        }
        std::vector<HistoryRecord> decoded;
        {
            StatementReset reset{rows};
            sqlite3_bind_int64(rows, 1, device);
            sqlite3_bind_int64(rows, 2, from);
            sqlite3_bind_int64(rows, 3, upto);
            ChainDecoder chain(codec_);
            int rc;
            while ((rc = sqlite3_step(rows)) == SQLITE_ROW)
                decoded.push_back(chain.Next(ReadRow(rows, columns_)));
            if (rc != SQLITE_DONE) Fail("cannot read");
        }
        for (auto it = decoded.rbegin(); it != decoded.rend(); ++it) {
            if (!it->damage) return std::move(*it);
            if (skipped != nullptr) skipped->push_back(std::move(*it));
        }
        if (decoded.empty() && from == 0) break;
        upto = from - 1;
    }
    return std::nullopt;
}

ChainEncoder& HistoryStore::EncoderOf(uint32_t device)
{
    auto it = encoders_.find(device);
    if (it != encoders_.end()) return it->second;
    // The chain goes on from what the file holds; a newest record that is damaged starts a new
    // one (the next record is stored full). No group prepared and not yet committed holds a row
    // of a device without a chain: the file has all of the device's rows so far.
    std::optional<std::pair<HistoryRecord, uint32_t>> newest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        newest = NewestLocked(device);
    }
    ChainEncoder& e = encoders_[device];
    if (newest && !newest->first.damage) e.Resume(std::move(newest->first.bytes), newest->second);
    return e;
}

void HistoryStore::EncodeRow(PreparedRow& row)
{
    const RecordToStore& r = row.record;
    ChainEncoder& chain = EncoderOf(r.device);
    row.encoded = chain.Encode(encode_codec_, r.bytes.data(), r.bytes.size());
    row.check = RowCheckOf(r.device, r.data_type, r.saved_at, OriginName(r.origin),
                           static_cast<int64_t>(row.encoded.form), row.encoded.bytes,
                           kCheckedAtWrite);
    chain.Stored(r.bytes.data(), r.bytes.size(), row.encoded);
}

void HistoryStore::InsertAlarms(const std::vector<AlarmChange>& alarms)
{
    for (const AlarmChange& a : alarms) {
        StatementReset reset{insert_alarm_};
        sqlite3_bind_int64(insert_alarm_, 1, a.device);
        sqlite3_bind_text(insert_alarm_, 2, a.alarm.c_str(), static_cast<int>(a.alarm.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert_alarm_, 3, a.signal.c_str(), static_cast<int>(a.signal.size()),
                          SQLITE_STATIC);
        if (a.value) sqlite3_bind_double(insert_alarm_, 4, *a.value);
        if (a.limit) sqlite3_bind_double(insert_alarm_, 5, *a.limit);
        sqlite3_bind_int64(insert_alarm_, 9, StoredCheck(AlarmCheckOf(a)));
        sqlite3_bind_text(insert_alarm_, 6, a.level.c_str(), static_cast<int>(a.level.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert_alarm_, 7, a.state.c_str(), static_cast<int>(a.state.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(insert_alarm_, 8, a.at.c_str(), static_cast<int>(a.at.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert_alarm_) != SQLITE_DONE) Fail("cannot store an alarm change");
    }
}

void HistoryStore::SaveGroup(const std::vector<RecordToStore>& records,
                             const std::vector<AlarmChange>& alarms)
{
    if (insert_ == nullptr) throw HistoryError("history file " + path_ + " is open read-only");
    if (records.empty() && alarms.empty()) return;
    CommitGroup(PrepareGroup(records, alarms));
}

uint64_t HistoryStore::PrepareGroup(std::vector<RecordToStore> records,
                                    std::vector<AlarmChange> alarms)
{
    if (insert_ == nullptr) throw HistoryError("history file " + path_ + " is open read-only");
    std::unique_lock<std::mutex> encoding(encode_mutex_);
    PreparedGroup g;
    g.alarms = std::move(alarms);
    g.rows.reserve(records.size());
    try {
        for (RecordToStore& r : records) {
            g.rows.push_back(PreparedRow{std::move(r), {}, 0});
            EncodeRow(g.rows.back());
        }
    } catch (...) {
        // The chains of the rows encoded so far moved on to records that will not be stored.
        // They are forgotten, to resume from the file, once the groups before are in it.
        encoding.unlock();
        {
            std::unique_lock<std::mutex> order(order_mutex_);
            committed_.wait(order, [this] { return prepared_.empty(); });
        }
        encoding.lock();
        for (const PreparedRow& row : g.rows) encoders_.erase(row.record.device);
        throw;
    }
    std::lock_guard<std::mutex> order(order_mutex_);
    g.ticket = next_ticket_++;
    prepared_.push_back(std::move(g));
    return prepared_.back().ticket;
}

void HistoryStore::CommitGroup(uint64_t ticket)
{
    const PreparedGroup* group = nullptr;
    {
        std::unique_lock<std::mutex> order(order_mutex_);
        if (std::none_of(prepared_.begin(), prepared_.end(),
                         [ticket](const PreparedGroup& g) { return g.ticket == ticket; }))
            throw std::logic_error("no prepared group has that ticket");
        committed_.wait(order, [&] { return !committing_ && prepared_.front().ticket == ticket; });
        committing_ = true;
        // Stays where it is while it is committed: a deque's elements stay put when groups are
        // added behind them.
        group = &prepared_.front();
    }
    std::exception_ptr failure;
    try {
        if (!group->failure.empty()) throw HistoryError(group->failure);
        std::lock_guard<std::mutex> lock(mutex_);
        StoreGroupLocked(*group);
    } catch (...) {
        failure = std::current_exception();
    }
    std::unique_lock<std::mutex> encoding(encode_mutex_, std::defer_lock);
    if (failure) encoding.lock();  // no group is encoded while the chains are set right
    std::lock_guard<std::mutex> order(order_mutex_);
    if (failure) ForgetFailedGroup(*group);
    prepared_.pop_front();
    committing_ = false;
    committed_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

void HistoryStore::ForgetFailedGroup(const PreparedGroup& failed)
{
    std::set<uint32_t> forget;
    for (const PreparedRow& row : failed.rows) forget.insert(row.record.device);
    for (uint32_t d : forget) encoders_.erase(d);
    // The groups after it were encoded on its records: their rows of its devices are encoded
    // again, on what the file holds. A group that cannot be is refused when its turn comes.
    for (auto it = std::next(prepared_.begin()); it != prepared_.end(); ++it) {
        if (!it->failure.empty()) continue;
        try {
            for (PreparedRow& row : it->rows)
                if (forget.count(row.record.device) != 0) EncodeRow(row);
        } catch (const std::exception& e) {
            it->failure = std::string("cannot encode a record again after a failed group: ") +
                          e.what();
            for (const PreparedRow& row : it->rows) forget.insert(row.record.device);
            for (uint32_t d : forget) encoders_.erase(d);
        }
    }
}

void HistoryStore::StoreGroupLocked(const PreparedGroup& group)
{
    if (group.rows.empty() && group.alarms.empty()) return;
    std::map<uint32_t, uint64_t> rows_before;
    if (settings_.retention.limited()) rows_before = rows_;
    const int64_t horizon_before = horizon_;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("cannot store a record");
    try {
        for (const PreparedRow& row : group.rows) {
            const RecordToStore& r = row.record;
            const EncodedRecord& e = row.encoded;
            StatementReset reset{insert_};
            sqlite3_bind_int64(insert_, 1, r.device);
            sqlite3_bind_int64(insert_, 2, r.data_type);
            sqlite3_bind_text(insert_, 3, r.saved_at.c_str(), static_cast<int>(r.saved_at.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert_, 4, e.bytes.data(), static_cast<int>(e.bytes.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert_, 5, OriginName(r.origin), -1, SQLITE_STATIC);
            sqlite3_bind_int(insert_, 6, static_cast<int>(e.form));
            sqlite3_bind_int64(insert_, 7, StoredCheck(row.check));
            sqlite3_bind_int64(insert_, 8, kCheckedAtWrite);
            if (sqlite3_step(insert_) != SQLITE_DONE) Fail("cannot store a record");
            if (settings_.retention.limited()) ++rows_[r.device];
        }
        InsertAlarms(group.alarms);
        if (settings_.retention.limited()) {
            PruneStep(1 + group.rows.size() / kRecordsPerPruneVisit);
            if (!group.alarms.empty() || ++groups_since_journal_pruned_ >= kGroupsPerJournalPrune) {
                PruneJournal();
                groups_since_journal_pruned_ = 0;
            }
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail("cannot store a record");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (settings_.retention.limited()) rows_ = std::move(rows_before);
        horizon_ = horizon_before;
        throw;
    }
}

void HistoryStore::Save(uint32_t device, int32_t data_type, const std::string& saved_at,
                        const unsigned char* bytes, std::size_t len, RecordOrigin origin)
{
    RecordToStore r;
    r.device = device;
    r.data_type = data_type;
    r.saved_at = saved_at;
    r.origin = origin;
    if (len > 0) r.bytes.assign(bytes, bytes + len);
    SaveGroup({r});
}

std::size_t HistoryStore::PruneStep(std::size_t devices_to_visit)
{
    std::size_t deleted = strays_ ? PruneStrays() : 0;
    for (std::size_t i = 0; i < devices_to_visit && !rows_.empty(); ++i) {
        auto it = rows_.upper_bound(prune_cursor_);
        if (it == rows_.end()) it = rows_.begin();
        prune_cursor_ = it->first;
        deleted += PruneDevice(it->first);
        if (i + 1 >= rows_.size()) break;  // every device visited once
    }
    return deleted;
}

std::size_t HistoryStore::PruneStrays()
{
    // Rows whose device column names no device: older than what a device's limits already cut,
    // they are past them too.
    Statement d(Prepare(
        "DELETE FROM history WHERE (device < 0 OR device > 4294967295) AND id < ?1"));
    sqlite3_bind_int64(d.get(), 1, horizon_);
    if (sqlite3_step(d.get()) != SQLITE_DONE) Fail("cannot prune");
    const auto deleted = static_cast<std::size_t>(sqlite3_changes(db_));
    Statement left(Prepare("SELECT 1 FROM history WHERE device < 0 OR device > 4294967295 LIMIT 1"));
    const int rc = sqlite3_step(left.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot prune");
    strays_ = rc == SQLITE_ROW;
    return deleted;
}

void HistoryStore::Rewrite(int64_t id, const RecordBytes& record, int64_t checked_by,
                           uint32_t device, int64_t data_type, const std::string& saved_at,
                           const std::string& origin)
{
    const EncodedRecord e = codec_.EncodeFull(record.data(), record.size());
    const uint32_t check = RowCheckOf(device, data_type, saved_at, origin,
                                      static_cast<int64_t>(e.form), e.bytes, checked_by);
    Statement u(Prepare("UPDATE history SET record = ?1, form = ?2, row_check = ?3 WHERE id = ?4"));
    sqlite3_bind_blob(u.get(), 1, e.bytes.data(), static_cast<int>(e.bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int(u.get(), 2, static_cast<int>(e.form));
    sqlite3_bind_int64(u.get(), 3, StoredCheck(check));
    sqlite3_bind_int64(u.get(), 4, id);
    if (sqlite3_step(u.get()) != SQLITE_DONE) Fail("cannot prune");
}

std::size_t HistoryStore::PruneDevice(uint32_t device)
{
    const HistoryRetention& keep = settings_.retention;
    uint64_t& count = rows_[device];
    const bool too_many = keep.keep_records && count > *keep.keep_records;
    std::optional<std::string> cutoff;
    if (keep.keep_for)
        cutoff = LocalTimeText(std::chrono::system_clock::now() - *keep.keep_for);
    const bool suspect = suspects_.count(device) != 0;
    if (!too_many && !cutoff && !suspect) return 0;

    // The device's oldest rows, one more than may go.
    Statement s(Prepare((std::string("SELECT ") + ColumnList() +
                         " FROM history WHERE device = ?1 ORDER BY id LIMIT ?2")
                            .c_str()));
    sqlite3_bind_int64(s.get(), 1, device);
    sqlite3_bind_int64(s.get(), 2, static_cast<int64_t>(kPruneRowsPerVisit + 1));
    std::vector<StoredRow> oldest;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) oldest.push_back(ReadRow(s.get(), columns_));
    if (rc != SQLITE_DONE) Fail("cannot prune");
    if (oldest.empty()) {
        rows_.erase(device);
        suspects_.erase(device);
        return 0;
    }
    const bool to_the_end = oldest.size() <= kPruneRowsPerVisit;  // the newest row is among them

    // How many of the oldest rows are past a limit: the excess over the number to keep; the
    // expired ones up to the first intact one that is not (a damaged row's time cannot be
    // trusted: it neither expires nor holds back the rows after it); and damaged rows older than
    // what pruning already cut elsewhere.
    std::size_t past = 0;
    if (too_many)
        past = static_cast<std::size_t>(
            std::min<uint64_t>(count - *keep.keep_records, oldest.size()));
    if (cutoff) {
        std::size_t expired = 0;
        for (std::size_t i = 0; i < oldest.size(); ++i) {
            if (oldest[i].row_damage) continue;
            if (!(oldest[i].meta.saved_at < *cutoff)) break;
            expired = i + 1;
        }
        past = std::max(past, expired);
    }
    {
        std::size_t damaged = 0;
        while (damaged < oldest.size() && oldest[damaged].row_damage &&
               oldest[damaged].meta.id < horizon_)
            ++damaged;
        past = std::max(past, damaged);
    }
    // The device's newest intact row always stays; when the rows seen do not reach the newest,
    // the last one seen stays too (the rows after it go on from it).
    std::size_t limit = oldest.size() - 1;
    if (to_the_end) {
        limit = oldest.size();
        for (std::size_t i = oldest.size(); i-- > 0;)
            if (!oldest[i].row_damage) {
                limit = i;
                break;
            }
    }
    std::size_t cut = std::min(past, limit);
    if (cut == 0) return 0;

    // A cut inside a chain: the first row kept becomes a full record, so that it and the rows
    // after it still decode. When it does not decode, the cut falls back to its chain's start.
    if (cut < oldest.size() && oldest[cut].form == RecordForm::Delta) {
        std::size_t start = cut;
        while (start > 0 && oldest[start].form == RecordForm::Delta) --start;
        ChainDecoder chain(codec_);
        std::optional<HistoryRecord> first_kept;
        for (std::size_t i = start; i <= cut; ++i) {
            StoredRow row = oldest[i];
            first_kept = chain.Next(std::move(row));
        }
        if (first_kept && !first_kept->damage) {
            Rewrite(oldest[cut].meta.id, first_kept->bytes, oldest[cut].checked_by, device,
                    oldest[cut].meta.data_type, oldest[cut].meta.saved_at,
                    OriginName(oldest[cut].meta.origin));
        } else {
            while (cut > 0 && oldest[cut].form == RecordForm::Delta) --cut;
            if (cut == 0 && oldest[0].form == RecordForm::Delta) {
                // The oldest rows are a chain without its start: nothing decodes up to the next
                // full record, so the cut may as well go there.
                while (cut < limit && oldest[cut].form == RecordForm::Delta) ++cut;
                if (cut < oldest.size() && oldest[cut].form == RecordForm::Delta) cut = 0;
            }
            if (cut == 0) return 0;
        }
    }

    const int64_t keep_from = cut < oldest.size() ? oldest[cut].meta.id : oldest.back().meta.id + 1;
    Statement d(Prepare("DELETE FROM history WHERE device = ?1 AND id < ?2"));
    sqlite3_bind_int64(d.get(), 1, device);
    sqlite3_bind_int64(d.get(), 2, keep_from);
    if (sqlite3_step(d.get()) != SQLITE_DONE) Fail("cannot prune");
    const auto deleted = static_cast<std::size_t>(sqlite3_changes(db_));
    count -= std::min<uint64_t>(count, deleted);
    horizon_ = std::max(horizon_, keep_from);
    if (count == 0) {
        rows_.erase(device);
        suspects_.erase(device);
    }
    return deleted;
}

void HistoryStore::PruneJournal()
{
    // The journal holds changes only, so it is read whole. Every alarm's newest intact change
    // stays whatever its age: it is the state a restart starts from. A damaged change's time
    // cannot be trusted: it goes once a change saved after it (a larger id) is past the limits.
    const HistoryRetention& keep = settings_.retention;
    std::optional<std::string> cutoff;
    if (keep.keep_for)
        cutoff = LocalTimeText(std::chrono::system_clock::now() - *keep.keep_for);
    std::vector<AlarmChange> all;
    {
        Statement s(Prepare((std::string("SELECT ") + kAlarmColumns +
                             " FROM alarm_journal ORDER BY id")
                                .c_str()));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) all.push_back(ReadAlarm(s.get()));
        if (rc != SQLITE_DONE) Fail("cannot prune the alarm journal");
    }
    std::map<std::pair<uint32_t, std::string>, int64_t> newest_intact;
    std::map<uint32_t, uint64_t> per_device;
    for (const AlarmChange& a : all) {
        ++per_device[a.device];
        if (!a.damage) newest_intact[{a.device, a.alarm}] = a.id;
    }
    std::vector<bool> past(all.size(), false);
    int64_t past_up_to = 0;  // the largest id of an intact change past a limit
    std::map<uint32_t, uint64_t> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const AlarmChange& a = all[i];
        const uint64_t later = per_device[a.device] - ++seen[a.device];  // changes after it
        bool go = keep.keep_records && later >= *keep.keep_records;
        if (!a.damage && cutoff && a.at < *cutoff) go = true;
        if (!go || a.damage) {
            past[i] = go;
            continue;
        }
        past_up_to = std::max(past_up_to, a.id);
        past[i] = newest_intact[{a.device, a.alarm}] != a.id;
    }
    Statement d(Prepare("DELETE FROM alarm_journal WHERE id = ?1"));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const AlarmChange& a = all[i];
        const bool go = a.damage ? (past[i] || a.id < past_up_to) : past[i];
        if (!go) continue;
        StatementReset reset{d.get()};
        sqlite3_bind_int64(d.get(), 1, a.id);
        if (sqlite3_step(d.get()) != SQLITE_DONE) Fail("cannot prune the alarm journal");
    }
}

void HistoryStore::ForEach(std::optional<uint32_t> device,
                           const std::function<void(const HistoryRecord&)>& visit)
{
    HistorySelection all;
    all.device = device;
    ForEach(all, visit);
}

void HistoryStore::ForEach(const HistorySelection& selection,
                           const std::function<void(const HistoryRecord&)>& visit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string columns = ColumnList();
    const std::string of_device = selection.device ? " AND device = ?1" : "";
    if (selection.last && *selection.last == 0) return;

    // The first row shown: the oldest saved since the given time, or the N-th newest of those.
    // Without either, the first row of all: no look-up (a file with a damaged index still reads
    // in the order of saving).
    int64_t first = 0;
    if (selection.since || selection.last) {
        std::string sql = "SELECT id FROM history WHERE saved_at >= ?2" + of_device;
        if (selection.last) sql += " ORDER BY id DESC LIMIT 1 OFFSET ?3";
        else sql += " ORDER BY id LIMIT 1";
        Statement s(Prepare(sql.c_str()));
        if (selection.device) sqlite3_bind_int64(s.get(), 1, *selection.device);
        sqlite3_bind_text(s.get(), 2, selection.since ? selection.since->c_str() : "", -1,
                          SQLITE_TRANSIENT);
        if (selection.last)
            sqlite3_bind_int64(s.get(), 3, static_cast<int64_t>(*selection.last - 1));
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) {
            first = sqlite3_column_int64(s.get(), 0);
        } else if (rc != SQLITE_DONE) {
            Fail("cannot read");
        } else if (!selection.last) {
            return;  // nothing saved since then
        }
        // Fewer than N rows: all of them (from the first since the time).
    }

    // Decoding starts where the chains of the rows shown start: for each device, its last row
    // that is not a difference before its first row shown.
    int64_t from = first;
    if (first > 0) {
        std::vector<uint32_t> devices;
        if (selection.device) {
            devices.push_back(*selection.device);
        } else {
            Statement s(Prepare("SELECT DISTINCT device FROM history"));
            int rc;
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
                devices.push_back(static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0)));
            if (rc != SQLITE_DONE) Fail("cannot read");
        }
        Statement head(Prepare(
            columns_ != Columns::Plain
                ? "SELECT id FROM history WHERE device = ?1 AND id <= ?2 AND form != ?3"
                  " ORDER BY id DESC LIMIT 1"
                : "SELECT id FROM history WHERE device = ?1 AND id <= ?2 AND ?3"
                  " ORDER BY id DESC LIMIT 1"));
        for (uint32_t d : devices) {
            StatementReset reset{head.get()};
            sqlite3_bind_int64(head.get(), 1, d);
            sqlite3_bind_int64(head.get(), 2, first);
            sqlite3_bind_int(head.get(), 3, kFormDelta);
            const int rc = sqlite3_step(head.get());
            if (rc == SQLITE_ROW) from = std::min<int64_t>(from, sqlite3_column_int64(head.get(), 0));
            else if (rc != SQLITE_DONE) Fail("cannot read");
        }
    }

    Statement s(Prepare(
        ("SELECT " + columns + " FROM history WHERE id >= ?2" + of_device + " ORDER BY id")
            .c_str()));
    if (selection.device) sqlite3_bind_int64(s.get(), 1, *selection.device);
    sqlite3_bind_int64(s.get(), 2, from);
    std::map<uint32_t, ChainDecoder> chains;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        StoredRow row = ReadRow(s.get(), columns_);
        const bool shown = row.meta.id >= first &&
                           (!selection.since || row.meta.saved_at >= *selection.since);
        auto it = chains.find(row.meta.device);
        if (it == chains.end()) it = chains.emplace(row.meta.device, ChainDecoder(codec_)).first;
        const HistoryRecord r = it->second.Next(std::move(row));
        if (shown) visit(r);
    }
    if (rc != SQLITE_DONE) Fail("cannot read");
}

std::vector<std::pair<uint32_t, uint64_t>> HistoryStore::DeviceCounts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(Prepare("SELECT device, COUNT(*) FROM history GROUP BY device ORDER BY device"));
    std::vector<std::pair<uint32_t, uint64_t>> counts;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        counts.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0)),
                            static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1)));
    if (rc != SQLITE_DONE) Fail("cannot read");
    return counts;
}


std::vector<AlarmChange> HistoryStore::AlarmJournal(const AlarmSelection& selection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AlarmChange> out;
    if (!journal_) return out;  // a file from before the journal
    std::string sql = std::string("SELECT ") + kAlarmColumns + " FROM alarm_journal WHERE 1";
    if (selection.device) sql += " AND device = ?1";
    if (selection.since) sql += " AND at >= ?2";
    sql += " ORDER BY id";
    Statement s(Prepare(sql.c_str()));
    if (selection.device) sqlite3_bind_int64(s.get(), 1, *selection.device);
    if (selection.since)
        sqlite3_bind_text(s.get(), 2, selection.since->c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(ReadAlarm(s.get()));
    if (rc != SQLITE_DONE) Fail("cannot read the alarm journal");
    return out;
}

std::vector<AlarmChange> HistoryStore::LastAlarmStates()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AlarmChange> out;
    if (!journal_) return out;
    // The newest intact change of each alarm: a damaged one cannot say the state to start from.
    Statement s(Prepare((std::string("SELECT ") + kAlarmColumns +
                         " FROM alarm_journal ORDER BY device, alarm, id DESC")
                            .c_str()));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        AlarmChange a = ReadAlarm(s.get());
        if (a.damage) continue;
        if (!out.empty() && out.back().device == a.device && out.back().alarm == a.alarm)
            continue;
        out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) Fail("cannot read the alarm journal");
    return out;
}
