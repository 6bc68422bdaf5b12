/*
 * Keeps records in one SQLite table and reads them back by device or in order of saving. The
 * constructor opens the file, creates the table when it may write, and prepares the insert and
 * newest-record statements, which Save and Newest then reuse. mutex_ guards the connection and
 * those shared statements, so each of the public methods holds it throughout. SQLite errors leave
 * as HistoryError through Fail.
 */
#include "history_store.h"

#include <sqlite3.h>

#include <memory>

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device INTEGER NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL)";
// With device and id in one index, the newest row of a device is found without scanning or sorting
// the history.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (device, id)";
constexpr const char* kInsert =
    "INSERT INTO history (device, data_type, saved_at, record) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kNewest =
    "SELECT id, device, data_type, saved_at, record FROM history WHERE device = ?1"
    " ORDER BY id DESC LIMIT 1";
constexpr const char* kAll =
    "SELECT id, device, data_type, saved_at, record FROM history ORDER BY id";
constexpr const char* kOfDevice =
    "SELECT id, device, data_type, saved_at, record FROM history WHERE device = ?1 ORDER BY id";

// Owns statements used once, so they are finalized even when Fail throws.
struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Leaves a shared statement ready for its next use whatever way the use ends.
struct StatementReset {
    // Not owned: the store finalizes it.
    sqlite3_stmt* s;
    ~StatementReset()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// Copies everything out of the current row, since SQLite's pointers die with the next step or
// reset. Column numbers follow the order of the SELECT lists above.
HistoryRecord ReadRow(sqlite3_stmt* s)
{
    HistoryRecord r;
    r.id = sqlite3_column_int64(s, 0);
    r.device = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    r.data_type = static_cast<int32_t>(sqlite3_column_int64(s, 2));
    const unsigned char* text = sqlite3_column_text(s, 3);
    r.saved_at = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 4));
    const int n = sqlite3_column_bytes(s, 4);
    // SQLite returns a null pointer for a zero-length blob, which leaves bytes empty.
    if (blob != nullptr && n > 0) r.bytes.assign(blob, blob + n);
    return r;
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path, Mode mode) : path_(path)
{
    const int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX turns off SQLite's own lock on the connection; mutex_ takes its place.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        // A failed open can still hand back a handle, which must be closed, but only after its
        // message has been copied.
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError("cannot open the history file " + path + ": " + why);
    }
    try {
        // Waits up to two seconds for a lock held by another connection before a call fails as
        // busy.
        sqlite3_busy_timeout(db_, 2000);
        if (mode == Mode::ReadWrite) {
            // WAL with synchronous=NORMAL: a committed record survives a crash of devhost
            // without a disk flush per record.
            Run("PRAGMA journal_mode=WAL");
            Run("PRAGMA synchronous=NORMAL");
            // Records are appended and only the newest is read back: a small page cache keeps
            // the process's memory flat however long the history grows.
            Run("PRAGMA cache_size=-64");
            Run(kCreateTable);
            Run(kCreateIndex);
            insert_ = Prepare(kInsert);
        }
        // Also proves that the file is a database with the table devhost writes.
        newest_ = Prepare(kNewest);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the clean-up is done here.
        // Finalizing a null statement does nothing.
        sqlite3_finalize(insert_);
        sqlite3_finalize(newest_);
        sqlite3_close(db_);
        throw;
    }
}

HistoryStore::~HistoryStore()
{
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    sqlite3_finalize(insert_);
    sqlite3_finalize(newest_);
    sqlite3_close(db_);
}

// Reads the connection's latest error, so it must be called before any other SQLite call replaces
// it.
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

// The caller owns the statement returned and must finalize it.
sqlite3_stmt* HistoryStore::Prepare(const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        Fail("not a usable history");
    }
    return s;
}

void HistoryStore::Save(uint32_t device, int32_t data_type, const std::string& saved_at,
                        const unsigned char* bytes, std::size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (insert_ == nullptr) throw HistoryError("history file " + path_ + " is open read-only");
    // Declared after the lock, so it is destroyed first and the statement is reset while mutex_ is
    // still held.
    StatementReset reset{insert_};
    sqlite3_bind_int64(insert_, 1, device);
    sqlite3_bind_int64(insert_, 2, data_type);
    sqlite3_bind_text(insert_, 3, saved_at.c_str(), static_cast<int>(saved_at.size()),
                      SQLITE_TRANSIENT);
    // A zero-length blob is still a blob, not null: the column is NOT NULL.
    static const unsigned char kEmpty = 0;
    // A null pointer would bind NULL whatever the length, hence the address of kEmpty for an empty
    // record.
    sqlite3_bind_blob(insert_, 4, len > 0 ? bytes : &kEmpty, static_cast<int>(len),
                      SQLITE_TRANSIENT);
    // Autocommit: the record is committed when the step returns.
    if (sqlite3_step(insert_) != SQLITE_DONE) Fail("cannot store a record");
}

std::optional<HistoryRecord> HistoryStore::Newest(uint32_t device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    StatementReset reset{newest_};
    sqlite3_bind_int64(newest_, 1, device);
    const int rc = sqlite3_step(newest_);
    // The row is copied into the result before reset runs and ends it.
    if (rc == SQLITE_ROW) return ReadRow(newest_);
    if (rc != SQLITE_DONE) Fail("cannot read");
    return std::nullopt;
}

// visit runs with mutex_ held, so it must not call back into this store. If it throws, the scan
// ends and the statement is finalized.
void HistoryStore::ForEach(std::optional<uint32_t> device,
                           const std::function<void(const HistoryRecord&)>& visit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement s(Prepare(device ? kOfDevice : kAll));
    if (device) sqlite3_bind_int64(s.get(), 1, *device);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) visit(ReadRow(s.get()));
    if (rc != SQLITE_DONE) Fail("cannot read");
}
