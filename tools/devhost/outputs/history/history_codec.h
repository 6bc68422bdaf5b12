// How a record is kept in the history file. Most registers of a field device hold still from one
// round to the next, so a record is stored as its difference from the device's previous stored
// record (register by register, compressed with zstd; rows of an older devhost hold the XOR of
// the two), with a full record (compressed) at regular intervals so that
// any record decodes from a bounded chain. Every encoded record carries the CRC-32 of the record it
// stands for, and a difference also that of the record it applies to: a damaged row, or a chain
// with a row missing, is reported as such and never decodes into a wrong record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

using RecordBytes = std::vector<unsigned char>;

// A stored row that does not decode; what() says why.
class CorruptRecord : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The form of an encoded record. The numbers are stored in the file: never renumber.
enum class RecordForm : int {
    Raw = 0,    // the bytes as they are (rows written before records were compressed)
    Full = 1,   // CRC-32 of the record, then the record compressed
    Delta = 2,  // CRC-32 of the record and of the one before, then their difference compressed
};

// A form number read from the file; nothing when it is none of the above.
std::optional<RecordForm> RecordFormFromNumber(int64_t n);

struct EncodedRecord {
    RecordForm form = RecordForm::Full;
    RecordBytes bytes;
    uint32_t record_crc = 0;  // CRC-32 of the record it stands for (also in bytes)
};

// CRC-32 (zlib's) of a record, as the encoded forms carry it.
uint32_t RecordCrc32(const unsigned char* p, std::size_t n);
// The CRC-32 of the record a stored difference applies to; nothing when it is too short to say.
std::optional<uint32_t> DeltaBaseCrc(const unsigned char* encoded, std::size_t len);

// Compression and decompression contexts, reused from record to record. Not thread-safe: one
// codec per thread.
class RecordCodec {
public:
    RecordCodec();
    ~RecordCodec();
    RecordCodec(const RecordCodec&) = delete;
    RecordCodec& operator=(const RecordCodec&) = delete;

    EncodedRecord EncodeFull(const unsigned char* record, std::size_t len);
    // base and record must have the same length.
    EncodedRecord EncodeDelta(const RecordBytes& base, const unsigned char* record,
                              std::size_t len);
    // The same with the base's CRC-32 already known (the encoder keeps it from the record before).
    EncodedRecord EncodeDelta(const RecordBytes& base, uint32_t base_crc,
                              const unsigned char* record, std::size_t len);

    // base is the decoded record before this one of the same device (needed by a Delta, ignored
    // otherwise; null when there is none), base_crc its CRC-32 when known. Throws CorruptRecord.
    RecordBytes Decode(RecordForm form, const unsigned char* encoded, std::size_t len,
                       const RecordBytes* base, std::optional<uint32_t> base_crc = std::nullopt);

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

// The encoder side of one device's chain: what its previous stored record was and how long the
// chain since its last full record is.
class ChainEncoder {
public:
    // A full record at least every this many records: a chain decodes in at most this many steps.
    static constexpr uint32_t kFullEvery = 64;

    // The chain goes on from `newest` (the device's newest stored record), `since_full` records
    // after its last full one. Without a call, the next record is stored full.
    void Resume(RecordBytes newest, uint32_t since_full);

    EncodedRecord Encode(RecordCodec& codec, const unsigned char* record, std::size_t len) const;
    // The record just encoded was stored in that form: the chain moves on to it.
    void Stored(const unsigned char* record, std::size_t len, RecordForm form);
    void Stored(const unsigned char* record, std::size_t len, const EncodedRecord& encoded);

private:
    std::optional<RecordBytes> previous_;
    uint32_t previous_crc_ = 0;
    uint32_t since_full_ = 0;
};
