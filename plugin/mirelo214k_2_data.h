// The data record of a mirelo214k_2 device, exchanged with the host as 1319 raw bytes under
// data type 5156. Packed, no padding; every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"

#pragma pack(push, 1)
struct mirelo214k_2_Data_t {
    uint32_t data_id;          // bytes 0-3: the device's data id
    uint16_t reg16_a[38];      // bytes 4-79: registers 182..219
    uint32_t reg32_a[38];      // bytes 80-231: register pairs 220/221..294/295, low register first
    uint16_t reg16_b[180];     // bytes 232-591: registers 296..475
    uint32_t reg32_b[180];     // bytes 592-1311: register pairs 476/477..834/835
    // bytes 1312-1318: stamp of the last completed round, as get_ttime returns it
    // (a 4-byte part at 1312, a 2-byte part at 1316, a 1-byte part at 1318).
    unsigned char round_stamp[7];
};
#pragma pack(pop)

constexpr int kMirelo214k2DataType = 5156;
constexpr std::size_t kMirelo214k2DataSize = 1319;

static_assert(sizeof(mirelo214k_2_Data_t) == kMirelo214k2DataSize, "record size");
static_assert(alignof(mirelo214k_2_Data_t) == 1, "record is packed");
static_assert(offsetof(mirelo214k_2_Data_t, data_id) == 0, "data_id offset");
static_assert(offsetof(mirelo214k_2_Data_t, reg16_a) == 4, "reg16_a offset");
static_assert(offsetof(mirelo214k_2_Data_t, reg32_a) == 80, "reg32_a offset");
static_assert(offsetof(mirelo214k_2_Data_t, reg16_b) == 232, "reg16_b offset");
static_assert(offsetof(mirelo214k_2_Data_t, reg32_b) == 592, "reg32_b offset");
static_assert(offsetof(mirelo214k_2_Data_t, round_stamp) == 1312, "round_stamp offset");

inline unsigned char* record_bytes(mirelo214k_2_Data_t& d)
{
    return reinterpret_cast<unsigned char*>(&d);
}

inline const unsigned char* record_bytes(const mirelo214k_2_Data_t& d)
{
    return reinterpret_cast<const unsigned char*>(&d);
}
