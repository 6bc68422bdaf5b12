// The check sum of a stored row as a whole: every column that says what the row is (device, data
// type, time, origin, form, the encoded record, and how the check sum came to be), each with its
// SQLite type, so that a column changed, emptied or given another type fails the check. The
// record's own CRC-32 (history_codec.h) only proves the record bytes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

class RowCheck {
public:
    void Int(int64_t v);
    void Text(const std::string& s) { Bytes(SQLITE_TEXT, s.data(), s.size()); }
    void Blob(const void* p, std::size_t n) { Bytes(SQLITE_BLOB, p, n); }
    void Real(double v) { Bytes(SQLITE_FLOAT, &v, sizeof v); }
    void Null() { Bytes(SQLITE_NULL, nullptr, 0); }
    // A column as SQLite hands it back, whatever its type.
    void Column(sqlite3_stmt* s, int column);
    uint32_t value() const { return crc_; }

private:
    void Bytes(int type, const void* p, std::size_t n);
    uint32_t crc_ = 0;
};

// How a row's check sum came to be, stored beside it. SQLite stores the integers 0 and 1 in the
// row's header alone: the mark costs no byte of the row.
constexpr int64_t kCheckedAtMigration = 0;  // computed when an older file was brought up to
                                            // date: it vouches for the row only from then on
constexpr int64_t kCheckedAtWrite = 1;      // computed by the writer as it stored the row
