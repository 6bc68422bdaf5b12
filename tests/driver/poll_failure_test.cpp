// Rounds that fail: a read that fails part-way, and a device that cannot be reached.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

// Read 200 is the 124th read of the third run: register 419, the first register it fetches.
constexpr std::size_t kFailingRead = 200;

struct FailureCase {
    const char* what;
    std::vector<std::string> fault;  // aimed at request 200 of connection 2
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.what;
}

class PollReadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PollReadFailure, KeepsThePartialUpdateAndPollsAgainFromTheFirstRead)
{
    std::vector<std::string> args = {"--trace", "--fault-connection", "2"};
    args.insert(args.end(), GetParam().fault.begin(), GetParam().fault.end());
    FieldSim sim(args);
    PolledDevice p(sim.port());
    ObservedDevice& d = p.device;

    // Round 1 completes and sets the older values.
    ASSERT_EQ(d.RefreshStatus(), 0);
    ASSERT_EQ(d.seen.size(), 1u);
    const auto last_round = d.last_round_time_.load();
    const std::vector<unsigned char> first_stamp(d.data_.round_stamp, d.data_.round_stamp + 7);

    // Round 2 fails at read 200.
    EXPECT_EQ(d.RefreshStatus(), 0);
    const std::vector<uint16_t> round1 = FieldSim::DefaultRegisters(1);
    const std::vector<uint16_t> round2 = FieldSim::DefaultRegisters(2);
    const std::size_t fresh = RegistersOfFirstReads(kFailingRead - 1);
    ASSERT_EQ(kFirstRegister + fresh, 419u);
    std::vector<uint16_t> expected(round2.begin(), round2.begin() + fresh);
    expected.insert(expected.end(), round1.begin() + fresh, round1.end());
    EXPECT_EQ(RecordRegisters(d.data_), expected)
        << "reads 1 to 199 hold the new values, reads 200 to 436 the older ones";

    EXPECT_EQ(d.seen.size(), 1u) << "no RoundDone for a round cut short";
    EXPECT_EQ(d.modbus_ctx_, nullptr);
    EXPECT_EQ(d.poll_busy_, 0);
    EXPECT_EQ(d.last_round_time_.load(), last_round);
    EXPECT_EQ(std::vector<unsigned char>(d.data_.round_stamp, d.data_.round_stamp + 7), first_stamp);
    EXPECT_EQ(p.host.recorder->CallsOf("SendSP").size(), 1u);
    const std::vector<TracedRequest> reqs = TracedRequests(sim.Trace());
    std::size_t on_conn2 = 0;
    for (const TracedRequest& r : reqs) on_conn2 += r.conn == 2;
    EXPECT_LE(on_conn2, kFailingRead) << "no request goes out after the failed read";
    EXPECT_TRUE(Eventually([&] { return TraceEvents(sim.Trace(), "conn 2 closed") == 1; }))
        << "the failed round's connection is released";

    // Round 3 starts over at read 1 on a new connection and completes.
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(RecordRegisters(d.data_), FieldSim::DefaultRegisters(3));
    EXPECT_EQ(d.seen.size(), 2u);
    std::vector<TracedRequest> conn3;
    for (const TracedRequest& r : TracedRequests(sim.Trace()))
        if (r.conn == 3) conn3.push_back(r);
    ASSERT_EQ(conn3.size(), kRegisterReads);
    EXPECT_EQ(conn3.front().addr, kFirstRegister);
}

INSTANTIATE_TEST_SUITE_P(
    AtRead200, PollReadFailure,
    ::testing::Values(FailureCase{"ClosedConnection", {"--close-after", "199"}},
                      FailureCase{"ExceptionReply", {"--exception-at", "200"}},
                      FailureCase{"IllegalAddressReply", {"--exception-at", "200:2"}},
                      FailureCase{"MalformedReply", {"--malformed-at", "200"}},
                      FailureCase{"NoReply", {"--silent-at", "200"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.what; });

TEST(PollSlowDevice, FailsAtTheFirstReadWhenTheReplyComesTooLate)
{
    // Slower than the library's default response timeout (half a second).
    FieldSim sim({"--trace", "--delay-ms", "1500"});
    PolledDevice p(sim.port());
    EXPECT_EQ(p.device.RefreshStatus(), 0);
    EXPECT_TRUE(p.device.seen.empty());
    EXPECT_EQ(p.device.poll_busy_, 0);
    EXPECT_EQ(p.device.modbus_ctx_, nullptr);
    EXPECT_EQ(RecordRegisters(p.device.data_), std::vector<uint16_t>(kRegisterSpan, 0));
    EXPECT_EQ(TracedRequests(sim.Trace()).size(), 1u);
}

TEST(PollUnreachable, EachCallEndsIdleWithoutARound)
{
    struct Case {
        const char* what;
        std::string ip;
    };
    const Case cases[] = {
        {"nothing listens on the port", "127.0.0.1"},
        {"the address is not IPv4", "999.0.0.1"},
        {"the library takes no context for the address", "127.000.000.00001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolledDevice p(ClosedPort());
        p.device.device_ip_ = c.ip;
        for (int call = 0; call < 3; ++call) {
            EXPECT_EQ(p.device.RefreshStatus(), 0);
            EXPECT_EQ(p.device.poll_busy_, 0);
            EXPECT_EQ(p.device.modbus_ctx_, nullptr);
        }
        EXPECT_TRUE(p.device.seen.empty());
        EXPECT_FALSE(p.device.data_ready_);
        EXPECT_TRUE(p.host.recorder->CallsOf("SendSP").empty());
    }
}

TEST(PollUnreachable, MakesOneConnectionAttemptPerCall)
{
    FieldSim sim({"--trace", "--refuse"});
    PolledDevice p(sim.port());
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(p.device.RefreshStatus(), 0);
        EXPECT_EQ(p.device.poll_busy_, 0);
        EXPECT_EQ(p.device.modbus_ctx_, nullptr);
        EXPECT_TRUE(Eventually([&] {
            return TraceEvents(sim.Trace(), " refused ") == static_cast<std::size_t>(call);
        })) << "call " << call << ":\n" << sim.Trace();
    }
    EXPECT_TRUE(p.device.seen.empty());
    EXPECT_TRUE(TracedRequests(sim.Trace()).empty());
}

}  // namespace
