// The register map: the 436 reads of one poll round, in the order they are issued.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mirelo214k_2_data.h"

struct RegisterRead {
    uint16_t address;        // protocol address of the first register
    uint8_t count;           // 1: a 16-bit field, 2: a 32-bit field (first register low)
    uint16_t record_offset;  // byte offset of the field in mirelo214k_2_Data_t
};

constexpr std::size_t kRegisterReads = 436;
constexpr uint16_t kFirstRegister = 182;
constexpr uint16_t kLastRegister = 835;

namespace register_map_detail {

struct Run {
    uint16_t first_address;
    uint8_t count;
    std::size_t reads;
    std::size_t field_offset;
};

constexpr Run kRuns[] = {
    {182, 1, 38, offsetof(mirelo214k_2_Data_t, reg16_a)},
    {220, 2, 38, offsetof(mirelo214k_2_Data_t, reg32_a)},
    {296, 1, 180, offsetof(mirelo214k_2_Data_t, reg16_b)},
    {476, 2, 180, offsetof(mirelo214k_2_Data_t, reg32_b)},
};

constexpr std::array<RegisterRead, kRegisterReads> build()
{
    std::array<RegisterRead, kRegisterReads> map{};
    std::size_t n = 0;
    for (const Run& run : kRuns)
        for (std::size_t k = 0; k < run.reads; ++k)
            map[n++] = RegisterRead{static_cast<uint16_t>(run.first_address + run.count * k),
                                    run.count,
                                    static_cast<uint16_t>(run.field_offset + 2 * run.count * k)};
    return map;
}

}  // namespace register_map_detail

constexpr std::array<RegisterRead, kRegisterReads> kRegisterMap = register_map_detail::build();

static_assert(kRegisterMap[0].address == 182 && kRegisterMap[0].record_offset == 4, "first read");
static_assert(kRegisterMap[435].address == 834 && kRegisterMap[435].count == 2 &&
                  kRegisterMap[435].record_offset == 1308,
              "last read");

// Stores one reply (regs as the library delivers them, host order) into the record.
inline void store_reply(mirelo214k_2_Data_t& data, const RegisterRead& read, const uint16_t* regs)
{
    unsigned char* p = record_bytes(data) + read.record_offset;
    if (read.count == 1)
        store_le16(p, regs[0]);
    else
        store_le32(p, static_cast<uint32_t>(regs[0]) | static_cast<uint32_t>(regs[1]) << 16);
}
