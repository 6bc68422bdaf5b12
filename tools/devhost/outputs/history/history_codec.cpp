#include "outputs/history/history_codec.h"

// The frame format without zstd's 4-byte magic number (ZSTD_f_zstd1_magicless), in every zstd
// since 1.4 though still among its advanced parameters: a difference's mark says what follows,
// and on a difference of a few dozen bytes the magic number would be a tenth of it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <zlib.h>

#include <cstring>
#include <string>

namespace {

// zstd's default level: on a 1319-byte record a few microseconds, and higher levels gain
// nothing worth having on records this small.
constexpr int kLevel = 3;
// No record a device hands over comes near this; a damaged frame that claims more is refused
// before anything is allocated.
constexpr std::size_t kMaxRecordBytes = 1u << 20;
constexpr std::size_t kFullHeader = 4;    // CRC-32 of the record
constexpr std::size_t kDeltaHeader = 8;   // CRC-32 of the record, CRC-32 of its base

// zlib's CRC-32 (the same polynomial and value as boost's crc_32_type, about seven times
// faster): records are at most kMaxRecordBytes, well within its uInt length.
uint32_t Crc32(const unsigned char* p, std::size_t n)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

void PutLe32(unsigned char* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// out = a XOR b over n bytes, eight at a time: byte pointers may alias anything, so a plain loop
// over them is neither vectorised nor unrolled, and took a tenth of the writer's time.
void XorInto(unsigned char* out, const unsigned char* a, const unsigned char* b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}


// A difference is stored as the record minus its base, register by register: the record's
// registers are 16-bit little-endian words from its start, and a counter that counts up by the
// same amount every round then differs by the same small word every time, which zstd takes as
// one repeated match, where the XOR of the two (an older devhost's differences) changes with
// every carry. The mark before the frame says which: a frame of an XOR starts with zstd's magic
// number; after the mark comes a frame without it.
constexpr unsigned char kWordDifference = 0x01;

uint64_t Load64Le(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void Store64Le(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The top bit of every 16-bit lane: adding or subtracting the lanes below it keeps carries and
// borrows inside each lane.
constexpr uint64_t kLaneTops = 0x8000800080008000ull;

// out = a - b, word by word (an odd last byte on its own), modulo 2^16.
void SubtractWords(unsigned char* out, const unsigned char* a, const unsigned char* b,
                   std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = Load64Le(a + i);
        const uint64_t y = Load64Le(b + i);
        Store64Le(out + i, ((x | kLaneTops) - (y & ~kLaneTops)) ^ ((x ^ ~y) & kLaneTops));
    }
    for (; i + 2 <= n; i += 2) {
        const unsigned v = (a[i] | a[i + 1] << 8) - (b[i] | b[i + 1] << 8);
        out[i] = static_cast<unsigned char>(v);
        out[i + 1] = static_cast<unsigned char>(v >> 8);
    }
    if (i < n) out[i] = static_cast<unsigned char>(a[i] - b[i]);
}

// out = a + b, word by word, the inverse of SubtractWords.
void AddWords(unsigned char* out, const unsigned char* a, const unsigned char* b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = Load64Le(a + i);
        const uint64_t y = Load64Le(b + i);
        Store64Le(out + i, ((x & ~kLaneTops) + (y & ~kLaneTops)) ^ ((x ^ y) & kLaneTops));
    }
    for (; i + 2 <= n; i += 2) {
        const unsigned v = (a[i] | a[i + 1] << 8) + (b[i] | b[i + 1] << 8);
        out[i] = static_cast<unsigned char>(v);
        out[i + 1] = static_cast<unsigned char>(v >> 8);
    }
    if (i < n) out[i] = static_cast<unsigned char>(a[i] + b[i]);
}

}  // namespace

uint32_t RecordCrc32(const unsigned char* p, std::size_t n)
{
    return Crc32(p, n);
}

std::optional<uint32_t> DeltaBaseCrc(const unsigned char* encoded, std::size_t len)
{
    if (len < kDeltaHeader) return std::nullopt;
    return GetLe32(encoded + 4);
}

std::optional<RecordForm> RecordFormFromNumber(int64_t n)
{
    switch (n) {
        case static_cast<int64_t>(RecordForm::Raw):
            return RecordForm::Raw;
        case static_cast<int64_t>(RecordForm::Full):
            return RecordForm::Full;
        case static_cast<int64_t>(RecordForm::Delta):
            return RecordForm::Delta;
        default:
            return std::nullopt;
    }
}

struct RecordCodec::Contexts {
    ZSTD_CCtx* compress = ZSTD_createCCtx();
    ZSTD_DCtx* decompress = ZSTD_createDCtx();
    RecordBytes scratch;  // the difference of two records, kept to save an allocation per record
    RecordBytes frame;    // a compressed frame before it goes into its row, likewise

    Contexts()
    {
        // The level is set once: each record then costs zstd no setting up of its parameters.
        if (compress != nullptr) ZSTD_CCtx_setParameter(compress, ZSTD_c_compressionLevel, kLevel);
    }

    ~Contexts()
    {
        ZSTD_freeCCtx(compress);
        ZSTD_freeDCtx(decompress);
    }

    // The row's bytes: `header` (the check sums, a mark), then [p, p + n) compressed. Compressed
    // into a buffer kept from record to record, so that the row takes just the bytes it needs.
    RecordBytes Compress(const unsigned char* header, std::size_t header_len,
                         const unsigned char* p, std::size_t n, ZSTD_format_e format)
    {
        const std::size_t bound = ZSTD_compressBound(n);
        if (frame.size() < bound) frame.resize(bound);
        ZSTD_CCtx_setParameter(compress, ZSTD_c_format, format);
        const std::size_t got = ZSTD_compress2(compress, frame.data(), frame.size(), p, n);
        if (ZSTD_isError(got))
            throw std::runtime_error(std::string("cannot compress a record: ") +
                                     ZSTD_getErrorName(got));
        RecordBytes out(header_len + got);
        std::memcpy(out.data(), header, header_len);
        std::memcpy(out.data() + header_len, frame.data(), got);
        return out;
    }

    // The frame [p, p + n) decompressed; its size must be `expected` when that is given.
    RecordBytes Decompress(const unsigned char* p, std::size_t n, std::optional<std::size_t> expected,
                           ZSTD_format_e format = ZSTD_f_zstd1)
    {
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader_advanced(&header, p, n, format) != 0 ||
            header.frameType != ZSTD_frame)
            throw CorruptRecord("not a compressed record");
        const unsigned long long size = header.frameContentSize;
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxRecordBytes ||
            (expected && size != *expected))
            throw CorruptRecord("the compressed record has the wrong length");
        RecordBytes out(static_cast<std::size_t>(size));
        ZSTD_DCtx_setParameter(decompress, ZSTD_d_format, format);
        const std::size_t got = ZSTD_decompressDCtx(decompress, out.data(), out.size(), p, n);
        if (ZSTD_isError(got))
            throw CorruptRecord(std::string("the compressed record is damaged: ") +
                                ZSTD_getErrorName(got));
        if (got != out.size()) throw CorruptRecord("the compressed record is cut short");
        return out;
    }
};

RecordCodec::RecordCodec() : contexts_(std::make_unique<Contexts>())
{
    if (contexts_->compress == nullptr || contexts_->decompress == nullptr)
        throw std::bad_alloc();
}

RecordCodec::~RecordCodec() = default;

EncodedRecord RecordCodec::EncodeFull(const unsigned char* record, std::size_t len)
{
    EncodedRecord e;
    e.form = RecordForm::Full;
    e.record_crc = Crc32(record, len);
    unsigned char header[kFullHeader];
    PutLe32(header, e.record_crc);
    e.bytes = contexts_->Compress(header, sizeof header, record, len, ZSTD_f_zstd1);
    return e;
}

EncodedRecord RecordCodec::EncodeDelta(const RecordBytes& base, const unsigned char* record,
                                       std::size_t len)
{
    return EncodeDelta(base, Crc32(base.data(), base.size()), record, len);
}

EncodedRecord RecordCodec::EncodeDelta(const RecordBytes& base, uint32_t base_crc,
                                       const unsigned char* record, std::size_t len)
{
    if (base.size() != len) throw std::logic_error("a difference needs records of one length");
    RecordBytes& x = contexts_->scratch;
    x.resize(len);
    SubtractWords(x.data(), record, base.data(), len);
    EncodedRecord e;
    e.form = RecordForm::Delta;
    e.record_crc = Crc32(record, len);
    unsigned char header[kDeltaHeader + 1];
    PutLe32(header, e.record_crc);
    PutLe32(header + 4, base_crc);
    header[kDeltaHeader] = kWordDifference;
    e.bytes = contexts_->Compress(header, sizeof header, x.data(), x.size(),
                                  ZSTD_f_zstd1_magicless);
    return e;
}

RecordBytes RecordCodec::Decode(RecordForm form, const unsigned char* encoded, std::size_t len,
                                const RecordBytes* base, std::optional<uint32_t> base_crc)
{
    switch (form) {
        case RecordForm::Raw:
            return RecordBytes(encoded, encoded + len);
        case RecordForm::Full: {
            if (len < kFullHeader) throw CorruptRecord("the stored record is cut short");
            RecordBytes r = contexts_->Decompress(encoded + kFullHeader, len - kFullHeader,
                                                  std::nullopt);
            if (Crc32(r.data(), r.size()) != GetLe32(encoded))
                throw CorruptRecord("the stored record fails its check sum");
            return r;
        }
        case RecordForm::Delta: {
            if (len < kDeltaHeader) throw CorruptRecord("the stored difference is cut short");
            if (base == nullptr)
                throw CorruptRecord("a difference without the record it applies to");
            if ((base_crc ? *base_crc : Crc32(base->data(), base->size())) != GetLe32(encoded + 4))
                throw CorruptRecord(
                    "a difference from another record than the one stored before it");
            const bool words = len > kDeltaHeader && encoded[kDeltaHeader] == kWordDifference;
            const std::size_t frame = kDeltaHeader + (words ? 1 : 0);
            RecordBytes r = contexts_->Decompress(encoded + frame, len - frame, base->size(),
                                                  words ? ZSTD_f_zstd1_magicless : ZSTD_f_zstd1);
            if (words) AddWords(r.data(), r.data(), base->data(), r.size());
            else XorInto(r.data(), r.data(), base->data(), r.size());
            if (Crc32(r.data(), r.size()) != GetLe32(encoded))
                throw CorruptRecord("the stored difference fails its check sum");
            return r;
        }
    }
    throw CorruptRecord("unknown record form");
}

void ChainEncoder::Resume(RecordBytes newest, uint32_t since_full)
{
    previous_crc_ = Crc32(newest.data(), newest.size());
    previous_ = std::move(newest);
    since_full_ = since_full;
}

EncodedRecord ChainEncoder::Encode(RecordCodec& codec, const unsigned char* record,
                                   std::size_t len) const
{
    if (previous_ && previous_->size() == len && since_full_ + 1 < kFullEvery)
        return codec.EncodeDelta(*previous_, previous_crc_, record, len);
    return codec.EncodeFull(record, len);
}

void ChainEncoder::Stored(const unsigned char* record, std::size_t len, RecordForm form)
{
    previous_ = RecordBytes(record, record + len);
    previous_crc_ = Crc32(record, len);
    since_full_ = form == RecordForm::Delta ? since_full_ + 1 : 0;
}

void ChainEncoder::Stored(const unsigned char* record, std::size_t len,
                          const EncodedRecord& encoded)
{
    if (previous_ && previous_->size() == len) previous_->assign(record, record + len);
    else previous_ = RecordBytes(record, record + len);
    previous_crc_ = encoded.record_crc;
    since_full_ = encoded.form == RecordForm::Delta ? since_full_ + 1 : 0;
}
