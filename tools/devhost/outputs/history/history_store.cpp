#include "outputs/history/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "app/safe_open.h"
#include "text/time_text.h"

namespace {

// The table as devhost has always written it, with the origin and form columns that came with
// compressed records appended: a file of an older devhost gets them by ALTER TABLE, so old and
// new files have one shape. Old rows are raw records of unknown origin.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " origin TEXT NOT NULL DEFAULT 'unknown',"
    " form INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kAddOrigin =
    "ALTER TABLE history ADD COLUMN origin TEXT NOT NULL DEFAULT 'unknown'";
constexpr const char* kAddForm = "ALTER TABLE history ADD COLUMN form INTEGER NOT NULL DEFAULT 0";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (device, id)";
constexpr const char* kInsert =
    "INSERT INTO history (device, data_type, saved_at, record, origin, form)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The columns every read takes, in ReadRow's order; a file not yet brought up to date (read by
// dump) gives its rows' defaults.
constexpr const char* kColumns = "id, device, data_type, saved_at, record, origin, form";
constexpr const char* kOldColumns = "id, device, data_type, saved_at, record, 'unknown', 0";

constexpr int kFormDelta = static_cast<int>(RecordForm::Delta);

// Pruning's bounds: rows deleted per device visit (at least two whole chains, so that a visit
// can always delete up to a chain boundary), and devices visited per group: one, and one more
// for every few records of the group, so pruning keeps pace with storing.
constexpr std::size_t kPruneRowsPerVisit = 2 * ChainEncoder::kFullEvery;
constexpr std::size_t kRecordsPerPruneVisit = 16;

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

// A row as stored: its fields, and the record still encoded.
struct StoredRow {
    HistoryRecord meta;
    std::optional<RecordForm> form;
    RecordBytes encoded;
};

StoredRow ReadRow(sqlite3_stmt* s)
{
    StoredRow r;
    r.meta.id = sqlite3_column_int64(s, 0);
    r.meta.device = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    r.meta.data_type = static_cast<int32_t>(sqlite3_column_int64(s, 2));
    const unsigned char* text = sqlite3_column_text(s, 3);
    r.meta.saved_at = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
    const int n = sqlite3_column_bytes(s, 4);
    if (blob != nullptr && n > 0) r.encoded.assign(blob, blob + n);
    r.meta.origin = OriginFromText(sqlite3_column_text(s, 5));
    r.form = RecordFormFromNumber(sqlite3_column_int64(s, 6));
    return r;
}

// Decodes rows of one device in order, each from the one before.
class ChainDecoder {
public:
    explicit ChainDecoder(RecordCodec& codec) : codec_(codec) {}

    // The row decoded (or its damage set); the chain moves on to it.
    HistoryRecord Next(StoredRow row)
    {
        HistoryRecord r = std::move(row.meta);
        try {
            if (!row.form) throw CorruptRecord("unknown record form");
            const RecordBytes* base = previous_ ? &*previous_ : nullptr;
            if (*row.form == RecordForm::Delta && base == nullptr && previous_damaged_)
                throw CorruptRecord("a difference from a record that does not decode");
            r.bytes = codec_.Decode(*row.form, row.encoded.data(), row.encoded.size(), base);
            previous_ = r.bytes;
            previous_damaged_ = false;
            since_full_ = *row.form == RecordForm::Delta ? since_full_ + 1 : 0;
        } catch (const CorruptRecord& e) {
            r.bytes.clear();
            r.damage = e.what();
            previous_.reset();
            previous_damaged_ = true;
        }
        return r;
    }

    uint32_t since_full() const { return since_full_; }

private:
    RecordCodec& codec_;
    std::optional<RecordBytes> previous_;
    bool previous_damaged_ = false;
    uint32_t since_full_ = 0;
};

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
            Run("BEGIN IMMEDIATE");
            try {
                Run(kCreateTable);
                if (!HasCurrentColumns()) Migrate();
                Run(kCreateIndex);
                Run("COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            insert_ = Prepare(kInsert);
            if (settings_.retention.limited()) LoadKept();
        } else {
            current_columns_ = HasCurrentColumns();
        }
        // Also proves that the file is a database with the table devhost writes.
        Statement probe(Prepare((std::string("SELECT ") +
                                 (current_columns_ ? kColumns : kOldColumns) +
                                 " FROM history LIMIT 0")
                                    .c_str()));
    } catch (...) {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
        throw;
    }
}

HistoryStore::~HistoryStore()
{
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

void HistoryStore::Fail(const std::string& what) const
{
    throw HistoryError("history file " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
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

bool HistoryStore::HasCurrentColumns()
{
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT ") + kColumns + " FROM history LIMIT 0";
    const bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
    sqlite3_finalize(s);
    return ok;
}

void HistoryStore::Migrate()
{
    // Inside the transaction of the set-up: the file gains both columns or neither.
    Run(kAddOrigin);
    Run(kAddForm);
    migrated_ = true;
}

void HistoryStore::LoadKept()
{
    Statement s(Prepare("SELECT device, COUNT(*) FROM history GROUP BY device"));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        rows_[static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0))] =
            static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
    if (rc != SQLITE_DONE) Fail("cannot read");
}

std::optional<std::pair<HistoryRecord, uint32_t>> HistoryStore::NewestLocked(uint32_t device)
{
    // The chain starts at the device's newest row that is not a difference; at most a chain's
    // length of rows back.
    Statement head(Prepare(
        current_columns_
            ? "SELECT id FROM history WHERE device = ?1 AND form != ?2 ORDER BY id DESC LIMIT 1"
            : "SELECT id FROM history WHERE device = ?1 AND ?2 ORDER BY id DESC LIMIT 1"));
    sqlite3_bind_int64(head.get(), 1, device);
    sqlite3_bind_int(head.get(), 2, kFormDelta);
    int rc = sqlite3_step(head.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read");
    const int64_t from = rc == SQLITE_ROW ? sqlite3_column_int64(head.get(), 0) : 0;

    Statement rows(Prepare((std::string("SELECT ") +
                            (current_columns_ ? kColumns : kOldColumns) +
                            " FROM history WHERE device = ?1 AND id >= ?2 ORDER BY id")
                               .c_str()));
    sqlite3_bind_int64(rows.get(), 1, device);
    sqlite3_bind_int64(rows.get(), 2, from);
    ChainDecoder chain(codec_);
    std::optional<HistoryRecord> newest;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) newest = chain.Next(ReadRow(rows.get()));
    if (rc != SQLITE_DONE) Fail("cannot read");
    if (!newest) return std::nullopt;
    return std::make_pair(std::move(*newest), chain.since_full());
}

std::optional<HistoryRecord> HistoryStore::Newest(uint32_t device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto newest = NewestLocked(device);
    if (!newest) return std::nullopt;
    HistoryRecord& r = newest->first;
    if (r.damage)
        throw HistoryError("history file " + path_ + ": the newest record of device " +
                           std::to_string(device) + " (row " + std::to_string(r.id) +
                           ") does not decode: " + *r.damage);
    return std::move(r);
}

ChainEncoder& HistoryStore::EncoderOf(uint32_t device)
{
    auto it = encoders_.find(device);
    if (it != encoders_.end()) return it->second;
    ChainEncoder& e = encoders_[device];
    // The chain goes on from what the file holds; a newest record that does not decode starts a
    // new one (the next record is stored full).
    if (auto newest = NewestLocked(device); newest && !newest->first.damage)
        e.Resume(std::move(newest->first.bytes), newest->second);
    return e;
}

void HistoryStore::SaveGroup(const std::vector<RecordToStore>& records)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (insert_ == nullptr) throw HistoryError("history file " + path_ + " is open read-only");
    if (records.empty()) return;
    // The encoders move on only when the group is committed: a group that fails leaves them
    // where the file is.
    std::map<uint32_t, ChainEncoder> next;
    std::map<uint32_t, uint64_t> rows_before = rows_;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail("cannot store a record");
    try {
        for (const RecordToStore& r : records) {
            auto it = next.find(r.device);
            if (it == next.end()) it = next.emplace(r.device, EncoderOf(r.device)).first;
            ChainEncoder& chain = it->second;
            const EncodedRecord e = chain.Encode(codec_, r.bytes.data(), r.bytes.size());
            StatementReset reset{insert_};
            sqlite3_bind_int64(insert_, 1, r.device);
            sqlite3_bind_int64(insert_, 2, r.data_type);
            sqlite3_bind_text(insert_, 3, r.saved_at.c_str(), static_cast<int>(r.saved_at.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert_, 4, e.bytes.data(), static_cast<int>(e.bytes.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert_, 5, OriginName(r.origin), -1, SQLITE_STATIC);
            sqlite3_bind_int(insert_, 6, static_cast<int>(e.form));
            if (sqlite3_step(insert_) != SQLITE_DONE) Fail("cannot store a record");
            chain.Stored(r.bytes.data(), r.bytes.size(), e.form);
            if (settings_.retention.limited()) ++rows_[r.device];
        }
        if (settings_.retention.limited())
            PruneStep(1 + records.size() / kRecordsPerPruneVisit);
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail("cannot store a record");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        rows_ = std::move(rows_before);
        throw;
    }
    for (auto& [device, chain] : next) encoders_[device] = std::move(chain);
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
    std::size_t deleted = 0;
    for (std::size_t i = 0; i < devices_to_visit && !rows_.empty(); ++i) {
        auto it = rows_.upper_bound(prune_cursor_);
        if (it == rows_.end()) it = rows_.begin();
        prune_cursor_ = it->first;
        deleted += PruneDevice(it->first);
        if (i + 1 >= rows_.size()) break;  // every device visited once
    }
    return deleted;
}

std::size_t HistoryStore::PruneDevice(uint32_t device)
{
    const HistoryRetention& keep = settings_.retention;
    uint64_t& count = rows_[device];
    const bool too_many = keep.keep_records && count > *keep.keep_records;
    std::optional<std::string> cutoff;
    if (keep.keep_for)
        cutoff = LocalTimeText(std::chrono::system_clock::now() - *keep.keep_for);
    if (!too_many && !cutoff) return 0;

    // The device's oldest rows, one more than may go: the last of them always stays.
    Statement s(Prepare(
        "SELECT id, saved_at, form FROM history WHERE device = ?1 ORDER BY id LIMIT ?2"));
    sqlite3_bind_int64(s.get(), 1, device);
    sqlite3_bind_int64(s.get(), 2, static_cast<int64_t>(kPruneRowsPerVisit + 1));
    struct Row {
        int64_t id;
        bool expired;
        bool starts_chain;
    };
    std::vector<Row> oldest;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const unsigned char* at = sqlite3_column_text(s.get(), 1);
        const bool expired = cutoff && at != nullptr && reinterpret_cast<const char*>(at) < *cutoff;
        oldest.push_back(Row{sqlite3_column_int64(s.get(), 0), expired,
                             sqlite3_column_int(s.get(), 2) != kFormDelta});
    }
    if (rc != SQLITE_DONE) Fail("cannot prune");

    // How many of the oldest rows are past a limit: the excess over the number to keep, and the
    // expired ones before the first that is not.
    std::size_t past = 0;
    if (too_many) past = static_cast<std::size_t>(std::min<uint64_t>(count - *keep.keep_records,
                                                                      oldest.size()));
    if (cutoff) {
        std::size_t expired = 0;
        while (expired < oldest.size() && oldest[expired].expired) ++expired;
        past = std::max(past, expired);
    }
    // Delete up to the start of a chain, so that every row left decodes, and never the last row
    // seen (it may be the newest).
    std::size_t cut = std::min(past, oldest.size() - (oldest.empty() ? 0 : 1));
    while (cut > 0 && !oldest[cut].starts_chain) --cut;
    if (cut == 0) return 0;

    Statement d(Prepare("DELETE FROM history WHERE device = ?1 AND id < ?2"));
    sqlite3_bind_int64(d.get(), 1, device);
    sqlite3_bind_int64(d.get(), 2, oldest[cut].id);
    if (sqlite3_step(d.get()) != SQLITE_DONE) Fail("cannot prune");
    const auto deleted = static_cast<std::size_t>(sqlite3_changes(db_));
    count -= std::min<uint64_t>(count, deleted);
    return deleted;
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
    const std::string columns = current_columns_ ? kColumns : kOldColumns;
    const std::string of_device = selection.device ? " AND device = ?1" : "";

    // The first row shown: the oldest saved since the given time, or the N-th newest of those.
    int64_t first = 0;
    {
        std::string sql = "SELECT id FROM history WHERE saved_at >= ?2" + of_device;
        if (selection.last) sql += " ORDER BY id DESC LIMIT 1 OFFSET ?3";
        else sql += " ORDER BY id LIMIT 1";
        Statement s(Prepare(sql.c_str()));
        if (selection.device) sqlite3_bind_int64(s.get(), 1, *selection.device);
        sqlite3_bind_text(s.get(), 2, selection.since ? selection.since->c_str() : "", -1,
                          SQLITE_TRANSIENT);
        if (selection.last) {
            if (*selection.last == 0) return;
            sqlite3_bind_int64(s.get(), 3, static_cast<int64_t>(*selection.last - 1));
        }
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
            current_columns_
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
        StoredRow row = ReadRow(s.get());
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
