// The device history in SQLite: every record a device saves, with its device, data type, time,
// origin (a poll round, or the round that the restore of a stored record completes) and the record
// itself, encoded as its difference from the device's previous record (history_codec.h), and a
// check sum over the whole row (row_check.h). A group of records is one transaction; with
// synchronous FULL it is on disk when SaveGroup returns, power cut included. Old records are
// pruned in small steps inside the groups' transactions; when a cut falls inside a chain, the
// oldest record kept is written again as a full one, so what is kept always decodes and a limit of
// N rows keeps about N. The file also keeps the alarm journal (alarm_change.h), pruned with the
// same limits. Safe to use from several threads. A group's records can be encoded apart from its
// transaction (PrepareGroup, then CommitGroup), so that a writer encodes the next group while the
// one before is being committed and synced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "outputs/history/alarm_change.h"
#include "outputs/history/history_codec.h"

struct sqlite3;
struct sqlite3_stmt;

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SQLite calls the file malformed or no database at all.
class HistoryDamaged : public HistoryError {
public:
    using HistoryError::HistoryError;
};

// Moves a damaged history file aside with its -wal and -shm, as PATH.damaged-YYYYMMDDTHHMMSS
// (and -wal, -shm beside it, so that SQLite still finds them): returns the new path. Throws
// HistoryError when it cannot be moved.
std::string MoveDamagedHistoryAside(const std::string& path);

// Why a record was saved. The names are stored in the file.
enum class RecordOrigin { Poll, Restore, Unknown };
const char* OriginName(RecordOrigin origin);  // "poll", "restore", "unknown"

struct HistoryRecord {
    int64_t id = 0;  // order of saving
    uint32_t device = 0;
    int32_t data_type = 0;
    std::string saved_at;  // host local time, ISO 8601 with milliseconds
    RecordOrigin origin = RecordOrigin::Poll;
    RecordBytes bytes;
    // Set when the row is damaged, fails its check sum or does not decode (bytes are then empty):
    // what is wrong with it.
    std::optional<std::string> damage;
};

struct RecordToStore {
    uint32_t device = 0;
    int32_t data_type = 0;
    std::string saved_at;
    RecordOrigin origin = RecordOrigin::Poll;
    RecordBytes bytes;
};

// How much history to keep per device; the newest record is kept whatever the limits say.
struct HistoryRetention {
    std::optional<std::chrono::seconds> keep_for;  // records saved less than this long ago
    std::optional<uint64_t> keep_records;          // the newest N records (N >= 1)
    bool limited() const { return keep_for.has_value() || keep_records.has_value(); }
};

enum class HistorySync {
    Full,    // each group is synced to disk before SaveGroup returns: survives a power cut
    Normal,  // synced at checkpoints only: survives a crash of devhost, not a power cut
};

struct HistorySettings {
    HistorySync sync = HistorySync::Full;
    HistoryRetention retention;
};

// Which alarm changes the journal read gives.
struct AlarmSelection {
    std::optional<uint32_t> device;
    std::optional<std::string> since;  // at or after this time (same form as saved_at)
};

// Which records ForEach visits.
struct HistorySelection {
    std::optional<uint32_t> device;
    std::optional<std::string> since;  // saved_at at or after this text (same form as saved_at)
    std::optional<uint64_t> last;      // only the newest N of the rest
};

class HistoryStore {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // ReadWrite creates the file and its tables when missing and brings a file of an older
    // devhost up to date (once, in one transaction: the rows get their check sums then, marked as
    // computed at migration); it refuses a file it could not write to. ReadOnly reads either.
    // Throws HistoryError when the path is no regular file, the file cannot be opened or holds no
    // usable history table; HistoryDamaged when SQLite finds it malformed or no database.
    HistoryStore(const std::string& path, Mode mode, HistorySettings settings = {});
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Stores the records and alarm changes in one transaction, with one step of pruning. All or
    // nothing. Throws HistoryError.
    void SaveGroup(const std::vector<RecordToStore>& records,
                   const std::vector<AlarmChange>& alarms = {});
    // SaveGroup in two halves. PrepareGroup encodes the records (each device's chain moves on to
    // them) and returns the group's ticket; CommitGroup stores that group in one transaction, as
    // SaveGroup does. Groups are committed in the order prepared: CommitGroup waits for the
    // groups prepared before its own, and every prepared group must be committed. When a group
    // cannot be stored, the groups prepared after it are encoded again on what the file holds.
    // Both throw HistoryError; a group whose PrepareGroup threw has no ticket and is not stored.
    uint64_t PrepareGroup(std::vector<RecordToStore> records, std::vector<AlarmChange> alarms = {});
    void CommitGroup(uint64_t ticket);
    void Save(uint32_t device, int32_t data_type, const std::string& saved_at,
              const unsigned char* bytes, std::size_t len,
              RecordOrigin origin = RecordOrigin::Poll);

    // The newest intact record of a device (the one to give back at start): newer rows that are
    // damaged, fail their check sum or do not decode are passed over, and added to `skipped`
    // (newest first) when it is given. Throws HistoryError.
    std::optional<HistoryRecord> Newest(uint32_t device,
                                        std::vector<HistoryRecord>* skipped = nullptr);

    // The selected records, oldest first, decoded; a row that does not decode is visited with
    // its damage set. Throws HistoryError.
    void ForEach(const HistorySelection& selection,
                 const std::function<void(const HistoryRecord&)>& visit);
    void ForEach(std::optional<uint32_t> device,
                 const std::function<void(const HistoryRecord&)>& visit);

    // The devices in the file with their numbers of records, by device. Throws HistoryError.
    std::vector<std::pair<uint32_t, uint64_t>> DeviceCounts();

    // The alarm journal, oldest first. Throws HistoryError.
    std::vector<AlarmChange> AlarmJournal(const AlarmSelection& selection = {});
    // The newest intact change of every alarm (by device, then alarm name): the states to start
    // from. AlarmJournal gives damaged changes too, with their damage set.
    std::vector<AlarmChange> LastAlarmStates();

    // The file was written by an older devhost and brought up to date when it was opened.
    bool migrated() const { return migrated_; }

    // The columns a file has: before compressed records, before row check sums, or all.
    enum class Columns { Plain, Compressed, Checked };

private:
    [[noreturn]] void Fail(const std::string& what) const;
    void Run(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    Columns FindColumns();
    const char* ColumnList() const;
    void Migrate();
    void CheckMigratedRows();
    void RefuseIfNotWritable();
    void LoadKept();
    bool HasTable(const char* name);
    // Decodes the chain that ends in the device's newest row: its record and the number of rows
    // after its last full one. Nothing when the device has no row.
    std::optional<std::pair<HistoryRecord, uint32_t>> NewestLocked(uint32_t device);
    struct PreparedRow {
        RecordToStore record;
        EncodedRecord encoded;
        uint32_t check = 0;
    };
    struct PreparedGroup {
        uint64_t ticket = 0;
        std::vector<PreparedRow> rows;
        std::vector<AlarmChange> alarms;
        std::string failure;  // set: the group cannot be stored (it could not be encoded again)
    };
    // Under encode_mutex_. The device's chain, resumed from the file when it has none.
    ChainEncoder& EncoderOf(uint32_t device);
    void EncodeRow(PreparedRow& row);
    // Under encode_mutex_ and order_mutex_, after the group at the front failed: its devices'
    // chains are forgotten and their rows in the groups prepared after it encoded again.
    void ForgetFailedGroup(const PreparedGroup& failed);
    void StoreGroupLocked(const PreparedGroup& group);
    void InsertAlarms(const std::vector<AlarmChange>& alarms);
    // One bounded step of pruning; returns the rows deleted.
    std::size_t PruneStep(std::size_t devices_to_visit);
    std::size_t PruneDevice(uint32_t device);
    std::size_t PruneStrays();
    void PruneJournal();
    // Writes the row again with its record as a full one (same record, same columns).
    void Rewrite(int64_t id, const RecordBytes& record, int64_t checked_by,
                 uint32_t device, int64_t data_type, const std::string& saved_at,
                 const std::string& origin);

    std::string path_;
    HistorySettings settings_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    Columns columns_ = Columns::Checked;
    bool journal_ = true;  // the file has the alarm journal's table
    bool migrated_ = false;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* insert_alarm_ = nullptr;
    // The reads of a device's newest record, prepared at their first use and kept: a start asks
    // for every device's (under mutex_).
    sqlite3_stmt* newest_head_ = nullptr;
    sqlite3_stmt* newest_rows_ = nullptr;
    sqlite3_stmt* chain_head_ = nullptr;
    sqlite3_stmt* chain_rows_ = nullptr;
    RecordCodec codec_;  // reads and pruning, under mutex_

    // The encoding side, under encode_mutex_, and the order of the groups prepared, under
    // order_mutex_, held only briefly: a commit that succeeds never waits for the encoding of the
    // group after it. Taken in the order encode_mutex_, order_mutex_, mutex_.
    std::mutex encode_mutex_;
    RecordCodec encode_codec_;
    std::map<uint32_t, ChainEncoder> encoders_;
    std::mutex order_mutex_;
    std::condition_variable committed_;  // a group was committed
    std::deque<PreparedGroup> prepared_;  // prepared, not yet committed, in order
    uint64_t next_ticket_ = 1;
    bool committing_ = false;  // the front of prepared_ is being committed
    // What pruning needs to know of each device without counting rows: its number of rows.
    std::map<uint32_t, uint64_t> rows_;
    uint32_t prune_cursor_ = 0;  // the device after which the next pruning step starts
    // Row ids below this were past a limit for some device when pruned: a damaged row below it,
    // whose own time and device cannot be trusted, is past the limits too.
    int64_t horizon_ = 0;
    // Devices whose newest row was damaged when the file was opened (its device may be no device
    // at all): visited by pruning even within their limits.
    std::map<uint32_t, bool> suspects_;
    bool strays_ = false;  // rows whose device is no device number at all
    uint64_t groups_since_journal_pruned_ = 0;
};
