// A complete poll round against fieldsim: the record it fills, how it completes, and what goes
// over the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

TEST(PollRound, FillsTheRecordFromTheServedRegistersAndCompletesOnce)
{
    FieldSim sim;
    PolledDevice p(sim.port());
    ObservedDevice& d = p.device;
    // Non-zero patterns are put on both sides of the register bytes before the round. data_id
    // fills bytes 0 to 3, just ahead of the first register at byte 4, so a round that cleared or
    // overran the record's start would change it.
    std::memcpy(d.data_.round_stamp, "\x11\x22\x33\x44\x55\x66\x77", 7);
    d.data_.data_id = 0xA1B2C3D4;

    EXPECT_EQ(d.RefreshStatus(), 0);

    EXPECT_EQ(RecordRegisters(d.data_), FieldSim::DefaultRegisters(1));
    EXPECT_EQ(d.data_.data_id, 0xA1B2C3D4u) << "the poll writes bytes 4 to 1311 only";

    // `seen` holds the device's state as it was inside RoundDone. The checks after it look at the
    // state once RefreshStatus has returned, when the busy mark must be gone.
    ASSERT_EQ(d.seen.size(), 1u) << "RoundDone runs once per complete round";
    EXPECT_EQ(d.seen[0].ctx, nullptr) << "the link is closed before RoundDone";
    EXPECT_EQ(d.seen[0].busy, 1) << "the round is still marked while it is completed";
    EXPECT_EQ(d.poll_busy_, 0);
    EXPECT_EQ(d.modbus_ctx_, nullptr);
    EXPECT_TRUE(d.data_ready_);

    const auto sent = p.host.recorder->CallsOf("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].i1, 5156);
    // 4 bytes of data_id, 654 registers of 2 bytes and the 7-byte stamp: 4 + 1308 + 7 = 1319.
    ASSERT_EQ(sent[0].bytes.size(), 1319u);
    EXPECT_EQ(std::memcmp(sent[0].bytes.data(), d.RecordBytes(), 1319), 0)
        << "the host gets the record just filled";
}

TEST(PollRound, EachRoundTakesTheValuesOfItsOwnConnection)
{
    FieldSim sim;
    PolledDevice p(sim.port());
    // Each round opens its own connection, so the round number is also the connection number that
    // selects the expected values. A round that kept old data would show the values of the round
    // before.
    for (uint32_t round = 1; round <= 3; ++round) {
        EXPECT_EQ(p.device.RefreshStatus(), 0);
        EXPECT_EQ(RecordRegisters(p.device.data_), FieldSim::DefaultRegisters(round))
            << "round " << round;
    }
    EXPECT_EQ(p.device.seen.size(), 3u);
}

// Fixed values through a --values file pin the byte layout: 16-bit fields as little-endian
// words, 32-bit fields as the raw pair with the lower-addressed register in the low half.
TEST(PollRound, StoresRegistersLittleEndianAndPairsLowRegisterFirst)
{
    // The default values serve as a background for the registers set below; the comparison of the
    // whole record near the end covers both.
    std::vector<uint16_t> regs = FieldSim::DefaultRegisters(7);
    regs[182 - 182] = 0xFFFF;
    // The two bytes differ, so a swap shows: 0x8001 must be stored as 01 80.
    regs[219 - 182] = 0x8001;
    regs[220 - 182] = 0x0001;
    regs[221 - 182] = 0x0002;
    regs[296 - 182] = 0x00FF;
    regs[834 - 182] = 0xCAFE;
    regs[835 - 182] = 0xBEEF;
    char dir[] = "/tmp/poll-values-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/values.txt";
    FieldSim::WriteValuesFile(path, regs);

    FieldSim sim({"--values", path});
    PolledDevice p(sim.port());
    EXPECT_EQ(p.device.RefreshStatus(), 0);
    unlink(path.c_str());
    rmdir(dir);

    const mirelo214k_2_Data_t& rec = p.device.data_;
    const unsigned char* bytes = record_bytes(rec);
    struct Field {
        const char* what;
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    // A register's offset is 4 + 2 * (register - 182). For 296 that is 4 + 2 * 114 = 232.
    const Field fields[] = {
        {"register 182", 4, {0xFF, 0xFF}},
        {"register 219", 78, {0x01, 0x80}},
        {"registers 220/221", 80, {0x01, 0x00, 0x02, 0x00}},
        {"register 296", 232, {0xFF, 0x00}},
        {"registers 834/835", 1308, {0xFE, 0xCA, 0xEF, 0xBE}},
    };
    for (const Field& f : fields)
        EXPECT_EQ(std::vector<unsigned char>(bytes + f.offset, bytes + f.offset + f.bytes.size()),
                  f.bytes)
            << f.what;
    // The same data through the typed fields. Registers 220 = 1 and 221 = 2 give 0x00020001, the
    // lower address in the low half; this reading of the raw bytes holds on a little-endian host.
    // Element 179 of reg32_b is the last pair, 834/835. The casts keep the sign of the field types
    // out of the comparison.
    EXPECT_EQ(static_cast<uint16_t>(rec.reg16_a[0]), 0xFFFF);
    EXPECT_EQ(static_cast<uint32_t>(rec.reg32_a[0]), 0x00020001u);
    EXPECT_EQ(static_cast<uint32_t>(rec.reg32_b[179]), 0xBEEFCAFEu);
    EXPECT_EQ(RecordRegisters(rec), regs);
    EXPECT_EQ(p.device.seen.size(), 1u);
}

TEST(PollRound, GoesOutAsTheMapsReadsInOrderOnOneConnection)
{
    FieldSim sim({"--trace"});
    PolledDevice p(sim.port());
    EXPECT_EQ(p.device.RefreshStatus(), 0);

    const std::string trace = sim.Trace();
    EXPECT_EQ(TraceEvents(trace, " accepted "), 1u) << trace;
    const std::vector<TracedRequest> reqs = TracedRequests(trace);
    // An assertion that ends the test, because the loop uses the same index into kRegisterMap.
    ASSERT_EQ(reqs.size(), kRegisterReads);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        EXPECT_EQ(reqs[i].conn, 1u);
        // The simulator numbers requests from 1 on each connection, while the map is indexed from
        // 0.
        EXPECT_EQ(reqs[i].req, i + 1);
        EXPECT_EQ(reqs[i].unit, 1u);
        EXPECT_EQ(reqs[i].fn, 3u);
        EXPECT_EQ(reqs[i].addr, kRegisterMap[i].address);
        EXPECT_EQ(reqs[i].count, kRegisterMap[i].count);
    }
    // The trace is read again here: the close may be logged after RefreshStatus has returned, so
    // the copy taken above may lack it.
    EXPECT_TRUE(Eventually([&] { return TraceEvents(sim.Trace(), "conn 1 closed") == 1; }))
        << "the driver closes its connection at the end of the round";
}

TEST(PollRound, UsesTheConfiguredUnitId)
{
    FieldSim sim({"--trace", "--unit", "17"});
    PolledDevice p(sim.port());
    // The simulator refuses other unit ids, so the round can complete only if the driver sends 17.
    p.device.unit_id_ = 17;
    EXPECT_EQ(p.device.RefreshStatus(), 0);
    const std::vector<TracedRequest> reqs = TracedRequests(sim.Trace());
    ASSERT_EQ(reqs.size(), kRegisterReads);
    // ASSERT stops at the first wrong unit id instead of reporting up to 436 of them.
    for (const TracedRequest& r : reqs) ASSERT_EQ(r.unit, 17u);
    EXPECT_EQ(p.device.seen.size(), 1u);
}

TEST(PollRound, DoesNothingWithoutAnAddress)
{
    FieldSim sim({"--trace"});
    ObservedDevice d;  // never set up: no IP address
    // The port is that of a running simulator, so the address is the one thing missing, and an
    // attempt to connect to it would appear in the trace.
    d.device_port_ = static_cast<uint16_t>(sim.port());
    // The call must leave the mark as it finds it, whether idle (0), marked by a round (1) or
    // holding 320, the control code race_test.cpp passes to DeviceIoControl. Without an address it
    // neither claims the device nor clears an old mark.
    for (const int32_t busy : {0, 1, 320}) {
        d.poll_busy_ = busy;
        EXPECT_EQ(d.RefreshStatus(), 0);
        EXPECT_EQ(d.poll_busy_, busy);
        EXPECT_EQ(d.modbus_ctx_, nullptr);
    }
    EXPECT_TRUE(d.seen.empty());
    EXPECT_EQ(TraceEvents(sim.Trace(), " accepted "), 0u);
}

}  // namespace
