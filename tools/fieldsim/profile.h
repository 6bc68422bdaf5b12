// The registers fieldsim serves: which addresses exist, and the default value profile.
//
// Header-only and free of libmodbus so that tests can compute what a fieldsim connection
// serves without talking to one.
#pragma once

#include <cstdint>

namespace fieldsim {

constexpr uint16_t kFirstRegister = 182;
constexpr uint16_t kLastRegister = 835;
constexpr uint16_t kRegisterCount = kLastRegister - kFirstRegister + 1;  // 654

// Value of holding register `address` on the connection numbered `connection` (1 for the
// first connection the server accepted). The address multiplier is odd, so no two registers
// of one connection share a value and a swapped pair or a misplaced field shows; both bytes
// change with the address, so a byte swap shows too; the connection term moves every value
// from one connection (one poll round) to the next.
constexpr uint16_t DefaultValue(uint32_t connection, uint16_t address)
{
    return static_cast<uint16_t>(address * 0x9E37u + connection * 0x3B1Du + 0x1234u);
}

// The meter profile (--profile meter): like a real energy meter, most registers hold still and
// a few move from one connection (poll round) to the next. Registers 220-221 and 222-223 are two
// 32-bit counters (first register the low half) that count up every round, by 7 and by 2;
// register 182 drifts by one every 8 rounds and register 183 by one every 3 rounds, each within a
// band; every other register holds (address * 37) mod 1000, the same on every connection.
constexpr uint32_t MeterCounter(uint32_t connection, uint16_t first)
{
    return first == 220 ? 1000000u + 7u * connection : 400000u + 2u * connection;
}

constexpr uint16_t MeterValue(uint32_t connection, uint16_t address)
{
    switch (address) {
        case 182:
            return static_cast<uint16_t>(2300u + (connection / 8u) % 40u);
        case 183:
            return static_cast<uint16_t>(500u + (connection / 3u) % 60u);
        case 220:
        case 222:
            return static_cast<uint16_t>(MeterCounter(connection, address) & 0xFFFFu);
        case 221:
        case 223:
            return static_cast<uint16_t>(MeterCounter(connection, address - 1u) >> 16);
        default:
            return static_cast<uint16_t>(address * 37u % 1000u);
    }
}

}  // namespace fieldsim
