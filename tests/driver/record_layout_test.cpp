// Where a reply's registers land in the data record, and the register map's runs: an interface
// format shared with the host. (The record's offsets and size are asserted where it is declared.)
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <vector>

#include "mirelo214k_2.h"
#include "register_map.h"

namespace {

// Stores the replies of the given registers (address -> value) into a zeroed record.
std::vector<unsigned char> StoreRegisters(const std::vector<std::pair<int, uint16_t>>& regs)
{
    // Starts zeroed so that a byte which is not zero afterwards must have been written by
    // store_reply.
    mirelo214k_2_Data_t d{};
    for (const RegisterRead& r : kRegisterMap) {
        // A read covers one or two registers. If only one register of a pair is listed, the other
        // is stored as 0: for 835 alone the read at 834 gets {0, 0xBEEF}.
        uint16_t buf[2] = {0, 0};
        bool hit = false;
        for (const auto& [addr, value] : regs)
            for (int i = 0; i < r.count; ++i)
                if (addr == r.address + i) {
                    buf[i] = value;
                    hit = true;
                }
        // Reads without a listed register are skipped, so a case shows where its own reads land
        // and nothing else.
        if (hit) store_reply(d, r, buf);
    }
    const unsigned char* p = record_bytes(d);
    return std::vector<unsigned char>(p, p + sizeof d);
}

}  // namespace

TEST(RecordLayout, RegistersAreStoredLittleEndianLowRegisterFirst)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, uint16_t>> regs;
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    // The offsets follow 4 + 2 * (register - 182). Register 475 gives 4 + 2 * 293 = 590 and is the
    // last of the single reads; 476 follows directly at 592 as the low half of a pair.
    const Case cases[] = {
        {"first 16-bit register", {{182, 0xFFFF}}, 4, {0xFF, 0xFF}},
        {"16-bit byte order", {{183, 0x1234}}, 6, {0x34, 0x12}},
        {"32-bit pair 220/221", {{220, 0x0001}, {221, 0x0002}}, 80, {0x01, 0x00, 0x02, 0x00}},
        {"first of run 3", {{296, 0xABCD}}, 232, {0xCD, 0xAB}},
        {"last of run 3", {{475, 0x0102}}, 590, {0x02, 0x01}},
        {"first of run 4", {{476, 0x1122}, {477, 0x3344}}, 592, {0x22, 0x11, 0x44, 0x33}},
        {"register 835 is the last stored", {{835, 0xBEEF}}, 1310, {0xEF, 0xBE}},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> rec = StoreRegisters(c.regs);
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(rec[c.offset + i], c.bytes[i]) << c.what << ", byte " << c.offset + i;
        // Nothing else moved: data_id and the stamp stay zero, and so does every other byte.
        std::size_t nonzero = 0;
        // The expected bytes have been compared one by one, so equal counts of non-zero bytes mean
        // the rest of the record is zero. For the pair 220/221 the count is 2, from 01 and 02.
        for (unsigned char b : rec) nonzero += b != 0;
        std::size_t expected = 0;
        for (unsigned char b : c.bytes) expected += b != 0;
        EXPECT_EQ(nonzero, expected) << c.what;
        // Byte 1312 is the first after the registers. Register 835 ends at 1311, so a store that
        // is one byte too long would show here.
        EXPECT_EQ(rec[1312], 0) << c.what;
    }
}

TEST(RegisterMap, FourRunsReadEveryRegisterOnceAndCoverTheRecordInOrder)
{
    // The runs hold 38 single reads, 38 pairs, 180 single reads and 180 pairs, together 436 reads
    // and 38 + 76 + 180 + 360 = 654 registers.
    ASSERT_EQ(kRegisterMap.size(), 436u);
    std::set<int> registers;
    std::size_t next_byte = 4;
    int runs = 0;
    // No read has a count of 0, so the first entry opens run 1. After that a run begins wherever
    // the count changes between 1 and 2.
    int previous_count = 0;
    for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
        const RegisterRead& r = kRegisterMap[i];
        ASSERT_TRUE(r.count == 1 || r.count == 2) << "read " << i + 1;
        if (r.count != previous_count) ++runs;
        previous_count = r.count;
        for (int k = 0; k < r.count; ++k)
            EXPECT_TRUE(registers.insert(r.address + k).second)
                << "register " << r.address + k << " read twice";
        // Two separate rules: each read starts where the one before ended, and its offset also
        // follows from its address. Read 39 at register 220 must be at 4 + 2 * 38 = 80.
        EXPECT_EQ(r.record_offset, next_byte) << "read " << i + 1;
        EXPECT_EQ(r.record_offset, 4u + 2u * (r.address - 182u)) << "read " << i + 1;
        next_byte = r.record_offset + 2u * r.count;
    }
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(next_byte, 1312u);
    // 835 - 182 + 1 is also 654, so with these limits and no duplicates the range has no gap.
    EXPECT_EQ(registers.size(), 654u);
    EXPECT_EQ(*registers.begin(), 182);
    EXPECT_EQ(*registers.rbegin(), 835);

    // The runs' first and last entries.
    struct Entry {
        int read, address, count, offset;
    };
    // `read` counts from 1, as in the messages above, hence the - 1 in the lookup below.
    const Entry ends[] = {{1, 182, 1, 4},     {38, 219, 1, 78},    {39, 220, 2, 80},
                          {76, 294, 2, 228},  {77, 296, 1, 232},   {256, 475, 1, 590},
                          {257, 476, 2, 592}, {436, 834, 2, 1308}};
    for (const Entry& e : ends) {
        const RegisterRead& r = kRegisterMap[static_cast<std::size_t>(e.read - 1)];
        EXPECT_EQ(r.address, e.address) << "read " << e.read;
        EXPECT_EQ(r.count, e.count) << "read " << e.read;
        EXPECT_EQ(r.record_offset, e.offset) << "read " << e.read;
    }
}
