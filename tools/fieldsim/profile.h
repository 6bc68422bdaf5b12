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

}  // namespace fieldsim
