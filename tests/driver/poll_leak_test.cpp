// Many rounds, complete and failing, leave no descriptor and no connection behind. (Memory of
// released contexts is watched by the sanitizer build's leak checker.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

// One descriptor lost per round would add up to 25, which is easy to tell from the baseline.
constexpr int kRoundsEach = 25;

struct Scenario {
    const char* what;
    std::vector<std::string> args;
    bool completes;
    const char* end_event;  // the trace event that ends each of the driver's connections
};

TEST(PollLeaks, NoDescriptorOrConnectionOutlivesItsRound)
{
    // The first four scenarios get a connection and end it with " closed". With --refuse the
    // simulator logs " refused " instead, so that is the event to count there.
    const Scenario scenarios[] = {
        {"complete rounds", {"--trace"}, true, " closed"},
        {"exception at read 3", {"--trace", "--exception-at", "3"}, false, " closed"},
        {"closed after read 100", {"--trace", "--close-after", "100"}, false, " closed"},
        {"malformed reply at read 436", {"--trace", "--malformed-at", "436"}, false, " closed"},
        {"connection reset at once", {"--trace", "--refuse"}, false, " refused "},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        FieldSim sim(s.args);
        PolledDevice p(sim.port());
        // Taken after the simulator and the device exist, so descriptors they hold for their whole
        // life are part of the baseline.
        const int before = OpenDescriptors();
        for (int round = 0; round < kRoundsEach; ++round) {
            // RefreshStatus returns 0 for failed rounds too, so completion is judged below by the
            // size of `seen`.
            ASSERT_EQ(p.device.RefreshStatus(), 0);
            ASSERT_EQ(p.device.modbus_ctx_, nullptr);
            ASSERT_EQ(p.device.poll_busy_, 0);
        }
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(p.device.seen.size(), s.completes ? std::size_t{kRoundsEach} : 0u);
        // The simulator logs a close on its own time, possibly after RefreshStatus has returned,
        // so the count is awaited.
        EXPECT_TRUE(Eventually([&] {
            return TraceEvents(sim.Trace(), s.end_event) == static_cast<std::size_t>(kRoundsEach);
        })) << "every connection the driver opened is closed again";
    }
}

TEST(PollLeaks, UnreachableDeviceAndStaleContextsLeakNothing)
{
    FieldSim sim({"--trace"});
    PolledDevice unreachable(ClosedPort());
    PolledDevice stale(sim.port());
    const int before = OpenDescriptors();
    for (int round = 0; round < kRoundsEach; ++round) {
        ASSERT_EQ(unreachable.device.RefreshStatus(), 0);
        ASSERT_EQ(unreachable.device.modbus_ctx_, nullptr);

        // A connected context left behind under a stale mark is closed and freed by the next call.
        modbus_t* left = modbus_new_tcp("127.0.0.1", sim.port());
        ASSERT_NE(left, nullptr);
        ASSERT_EQ(modbus_connect(left), 0);
        stale.device.modbus_ctx_ = left;
        // A busy mark with no valid round time counts as stale. Both are set again in each pass
        // because the completed round before it cleared the mark and set the time.
        stale.device.poll_busy_ = 1;
        stale.device.last_round_time_ = boost::posix_time::ptime();
        // This one call drops the left context and then runs a full round, which is why `seen`
        // reaches 25 below.
        ASSERT_EQ(stale.device.RefreshStatus(), 0);
        ASSERT_EQ(stale.device.modbus_ctx_, nullptr);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(stale.device.seen.size(), std::size_t{kRoundsEach});
    // Each pass opens two connections here, the left one and the round's own, so 50 closes are
    // expected. The unreachable device adds none, as it polls another port.
    EXPECT_TRUE(Eventually([&] {
        return TraceEvents(sim.Trace(), " closed") == static_cast<std::size_t>(2 * kRoundsEach);
    })) << "the left contexts and the rounds' own connections are all closed";
}

}  // namespace
