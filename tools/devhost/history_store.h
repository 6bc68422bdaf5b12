// The device history in SQLite: every record a device saves, with its device, data type, time
// and raw bytes. Each record is its own committed transaction, so a crash loses nothing that
// was already reported. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HistoryRecord {
    int64_t id = 0;  // order of saving
    uint32_t device = 0;
    int32_t data_type = 0;
    std::string saved_at;  // host local time, ISO 8601 with milliseconds
    std::vector<unsigned char> bytes;
};

class HistoryStore {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // ReadWrite creates the file and its table when missing. Throws HistoryError when the file
    // cannot be opened, is not an SQLite database or holds no usable history table.
    HistoryStore(const std::string& path, Mode mode);
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Throws HistoryError.
    void Save(uint32_t device, int32_t data_type, const std::string& saved_at,
              const unsigned char* bytes, std::size_t len);

    // The newest record of a device. Throws HistoryError.
    std::optional<HistoryRecord> Newest(uint32_t device);

    // Every record, oldest first, of one device or of all. Throws HistoryError.
    void ForEach(std::optional<uint32_t> device,
                 const std::function<void(const HistoryRecord&)>& visit);

private:
    [[noreturn]] void Fail(const std::string& what) const;
    void Run(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);

    std::string path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
};
