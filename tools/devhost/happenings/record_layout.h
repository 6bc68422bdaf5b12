// What devhost knows of the records its devices hand over: where the round's time stamp is and
// which registers the bytes hold. Only the mirelo214k_2 record (data type 5156) is known. The
// one place that knows: the observer decodes a round with it, a stored row is read with it, and
// the outputs ask the round (RoundRecord), never these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "mirelo214k_2_data.h"
#include "register_map.h"

inline bool IsMirelo214k2Record(int32_t data_type, std::size_t len)
{
    return data_type == kMirelo214k2DataType && len == kMirelo214k2DataSize;
}

// Offset of the 7-byte stamp in a known record.
constexpr std::size_t kMirelo214k2StampOffset = offsetof(mirelo214k_2_Data_t, round_stamp);

// Bytes of register r (kFirstRegister..kLastRegister) in a known record: two, little-endian.
constexpr std::size_t RegisterOffset(uint16_t r)
{
    return offsetof(mirelo214k_2_Data_t, reg16_a) + 2u * (r - kFirstRegister);
}
static_assert(RegisterOffset(kLastRegister) + 2 == kMirelo214k2StampOffset,
              "registers run up to the stamp");

// Register r of a known record.
inline uint16_t RegisterIn(const unsigned char* record, uint16_t r)
{
    return load_le16(record + RegisterOffset(r));
}
