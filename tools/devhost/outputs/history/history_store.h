// The device history in SQLite: every record a device saves, with its device, data type, time,
// origin (a poll round, or the round that the restore of a stored record completes) and the record
// itself, encoded as its difference from the device's previous record (history_codec.h). A group
// of records is one transaction; with synchronous FULL it is on disk when SaveGroup returns, power
// cut included. Old records are pruned in small steps inside the groups' transactions, whole
// chains at a time, so what is kept always decodes. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "outputs/history/history_codec.h"

struct sqlite3;
struct sqlite3_stmt;

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Set when the row does not decode (bytes are then empty): what is wrong with it.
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

// Which records ForEach visits.
struct HistorySelection {
    std::optional<uint32_t> device;
    std::optional<std::string> since;  // saved_at at or after this text (same form as saved_at)
    std::optional<uint64_t> last;      // only the newest N of the rest
};

class HistoryStore {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // ReadWrite creates the file and its table when missing and brings a file of an older devhost
    // up to date (once, in one transaction); it refuses a file it could not write to. ReadOnly
    // reads either. Throws HistoryError when the file cannot be opened, is not an SQLite database
    // or holds no usable history table.
    HistoryStore(const std::string& path, Mode mode, HistorySettings settings = {});
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Stores the records in one transaction, with one step of pruning. All or nothing.
    // Throws HistoryError.
    void SaveGroup(const std::vector<RecordToStore>& records);
    void Save(uint32_t device, int32_t data_type, const std::string& saved_at,
              const unsigned char* bytes, std::size_t len,
              RecordOrigin origin = RecordOrigin::Poll);

    // The newest record of a device. Throws HistoryError, also when that record does not decode.
    std::optional<HistoryRecord> Newest(uint32_t device);

    // The selected records, oldest first, decoded; a row that does not decode is visited with
    // its damage set. Throws HistoryError.
    void ForEach(const HistorySelection& selection,
                 const std::function<void(const HistoryRecord&)>& visit);
    void ForEach(std::optional<uint32_t> device,
                 const std::function<void(const HistoryRecord&)>& visit);

    // The devices in the file with their numbers of records, by device. Throws HistoryError.
    std::vector<std::pair<uint32_t, uint64_t>> DeviceCounts();

    // The file was written by an older devhost and brought up to date when it was opened.
    bool migrated() const { return migrated_; }

private:
    [[noreturn]] void Fail(const std::string& what) const;
    void Run(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    bool HasCurrentColumns();
    void Migrate();
    void RefuseIfNotWritable();
    void LoadKept();
    // Decodes the chain that ends in the device's newest row: its record and the number of rows
    // after its last full one. Nothing when the device has no row.
    std::optional<std::pair<HistoryRecord, uint32_t>> NewestLocked(uint32_t device);
    ChainEncoder& EncoderOf(uint32_t device);
    // One bounded step of pruning; returns the rows deleted.
    std::size_t PruneStep(std::size_t devices_to_visit);
    std::size_t PruneDevice(uint32_t device);

    std::string path_;
    HistorySettings settings_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool current_columns_ = true;
    bool migrated_ = false;
    sqlite3_stmt* insert_ = nullptr;
    RecordCodec codec_;
    std::map<uint32_t, ChainEncoder> encoders_;
    // What pruning needs to know of each device without counting rows: its number of rows.
    std::map<uint32_t, uint64_t> rows_;
    uint32_t prune_cursor_ = 0;  // the device after which the next pruning step starts
};
