/*
 * Folds a row's values one after another into a single running CRC-32. Each value enters as its
 * SQLite type byte and then its content, so the sum depends on the order of the calls: whoever
 * checks a row must feed the same columns in the same order as whoever stored the sum. Column
 * picks the same encoding by the type SQLite reports.
 */
#include "outputs/history/row_check.h"

#include <zlib.h>

namespace {

uint32_t Update(uint32_t crc, const void* p, std::size_t n)
{
    return static_cast<uint32_t>(
        crc32(crc, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

void Le(unsigned char* out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void RowCheck::Int(int64_t v)
{
    unsigned char b[9];
    b[0] = SQLITE_INTEGER;
    Le(b + 1, static_cast<uint64_t>(v), 8);
    crc_ = Update(crc_, b, sizeof b);
}

void RowCheck::Bytes(int type, const void* p, std::size_t n)
{
    unsigned char b[5];
    b[0] = static_cast<unsigned char>(type);
    Le(b + 1, n, 4);
    crc_ = Update(crc_, b, sizeof b);
    // An empty value must skip this call: zlib's crc32 answers a null pointer with its start value
    // 0, which would wipe out everything summed before.
    if (n > 0) crc_ = Update(crc_, p, n);
}

void RowCheck::Column(sqlite3_stmt* s, int column)
{
    switch (sqlite3_column_type(s, column)) {
        case SQLITE_INTEGER:
            Int(sqlite3_column_int64(s, column));
            return;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(s, column);
            Bytes(SQLITE_FLOAT, &d, sizeof d);
            return;
        }
        case SQLITE_TEXT:
            Bytes(SQLITE_TEXT, sqlite3_column_text(s, column),
                  static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
            return;
        case SQLITE_BLOB:
            Bytes(SQLITE_BLOB, sqlite3_column_blob(s, column),
                  static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
            return;
        default:
            Bytes(SQLITE_NULL, nullptr, 0);
            return;
    }
}
