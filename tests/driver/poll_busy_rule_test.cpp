// The busy marker: a marked round holds polling off until the last completed round is 61
// seconds old; then a context left behind is dropped and polling resumes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "poll_test_support.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

struct BusyCase {
    const char* what;
    int32_t busy;                     // the marker before the call
    std::optional<int> round_age;     // seconds since the last round; none: never a round
    bool polls;                       // whether the call runs a round
};

TEST(PollBusyRule, AMarkedRoundHoldsPollingOffFor61Seconds)
{
    const BusyCase cases[] = {
        {"60 s after the last round", 1, 60, false},
        {"61 s after the last round", 1, 61, true},
        {"an hour after the last round", 1, 3600, true},
        {"just after the last round", 1, 0, false},
        {"last round 30 s in the future", 1, -30, false},
        {"last round 61 s in the future", 1, -61, false},
        {"command 320's marker, 60 s", 320, 60, false},
        {"command 320's marker, 61 s", 320, 61, true},
        {"no round yet", 1, std::nullopt, true},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool held : {false, true}) {
            SCOPED_TRACE(held ? "with a context held" : "without a context");
            FieldSim sim({"--trace"});
            PolledDevice p(sim.port());
            ObservedDevice& d = p.device;
            modbus_t* left = nullptr;
            if (held) {
                // A context as a round that ended by an exception leaves it: connected
                // (fieldsim's connection 1) and owned by the device from here on.
                left = modbus_new_tcp("127.0.0.1", sim.port());
                ASSERT_NE(left, nullptr);
                ASSERT_EQ(modbus_connect(left), 0);
                d.modbus_ctx_ = left;
                ASSERT_TRUE(Eventually(
                    [&] { return TraceEvents(sim.Trace(), "conn 1 accepted") == 1; }));
            }
            const uint32_t round_conn = held ? 2 : 1;

            const ptime now = AlignToSecondStart();
            d.last_round_time_ = c.round_age ? now - seconds(*c.round_age) : ptime();
            d.poll_busy_ = c.busy;
            EXPECT_EQ(d.RefreshStatus(), 0);

            if (c.polls) {
                EXPECT_EQ(d.seen.size(), 1u);
                EXPECT_EQ(d.poll_busy_, 0);
                EXPECT_EQ(d.modbus_ctx_, nullptr);
                EXPECT_EQ(RecordRegisters(d.data_), FieldSim::DefaultRegisters(round_conn));
                if (held) {
                    EXPECT_TRUE(Eventually(
                        [&] { return TraceEvents(sim.Trace(), "conn 1 closed") == 1; }))
                        << "the stale context is closed";
                }
            } else {
                EXPECT_TRUE(d.seen.empty());
                EXPECT_EQ(d.poll_busy_, c.busy) << "the marker stays as it was";
                EXPECT_EQ(d.modbus_ctx_, left) << "a held context stays held";
                EXPECT_TRUE(TracedRequests(sim.Trace()).empty());
                EXPECT_EQ(TraceEvents(sim.Trace(), " closed"), 0u);
            }
        }
    }
}

TEST(PollBusyRule, AContextHeldWithoutAMarkIsLeftToItsOwner)
{
    FieldSim sim({"--trace"});
    PolledDevice p(sim.port());
    ObservedDevice& d = p.device;
    modbus_t* held = modbus_new_tcp("127.0.0.1", sim.port());
    ASSERT_NE(held, nullptr);
    d.modbus_ctx_ = held;  // owned by the device now, released by its destructor

    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.modbus_ctx_, held);
    EXPECT_EQ(d.poll_busy_, 1) << "the call marks the round before it finds the context";
    EXPECT_TRUE(d.seen.empty());
    EXPECT_EQ(TraceEvents(sim.Trace(), " accepted "), 0u) << "no connection is made";

    // Marked now: the next calls wait out the 61 seconds like any marked round.
    const ptime now = AlignToSecondStart();
    d.last_round_time_ = now - seconds(60);
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.modbus_ctx_, held);
    d.last_round_time_ = now - seconds(61);
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.seen.size(), 1u);
    EXPECT_EQ(d.modbus_ctx_, nullptr);
    EXPECT_EQ(d.poll_busy_, 0);
}

TEST(PollBusyRule, AMarkSetDuringTheRoundIsClearedAtItsEnd)
{
    // Command 320 may mark the device while a round runs; the round's end clears the mark.
    class MarkingDevice : public ObservedDevice {
    public:
        void RoundDone() override
        {
            poll_busy_ = 320;
            ObservedDevice::RoundDone();
        }
    };
    FieldSim sim;
    RecordingHost host;
    MarkingDevice d;
    ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001, "127.0.0.1", sim.port())), 1);
    EXPECT_EQ(d.RefreshStatus(), 0);
    EXPECT_EQ(d.seen.size(), 1u);
    EXPECT_EQ(d.poll_busy_, 0);
}

}  // namespace
