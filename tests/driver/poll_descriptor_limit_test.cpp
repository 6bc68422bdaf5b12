// A poll in a process that holds many descriptors: libmodbus waits with select(), which cannot
// take a socket numbered FD_SETSIZE or above (it aborts the process). Such a round is given up
// before the library waits on the socket; the process goes on, and polls again once
// descriptors are free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

#include "poll_test_support.h"

namespace {

constexpr int kHighDescriptor = FD_SETSIZE + 40;

// Descriptors held open for a test (copies of standard error's), closed when it goes.
class HeldDescriptors {
public:
    ~HeldDescriptors() { CloseAll(); }
    // Takes every free descriptor below `limit`.
    void FillBelow(int limit)
    {
        for (int i = 0; i < limit; ++i) {
            const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            held_.push_back(fd);
            if (fd >= limit - 1) break;
        }
    }
    // Holds one copy at exactly `fd`.
    void HoldAt(int fd)
    {
        if (dup2(2, fd) == fd) held_.push_back(fd);
    }
    void CloseAll()
    {
        for (int fd : held_) close(fd);
        held_.clear();
    }
    // The lowest free descriptor, as the next socket will get it.
    static int LowestFree()
    {
        const int fd = fcntl(2, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) close(fd);
        return fd;
    }

private:
    std::vector<int> held_;
};

// Raises the soft descriptor limit far enough to open descriptors past FD_SETSIZE; false when
// the hard limit does not allow it.
bool RoomPastFdSetSize()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = kHighDescriptor + 64;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

TEST(PollDescriptorLimit, ARoundWhoseSocketWouldBePastFdSetSizeIsGivenUpAndPollingGoesOn)
{
    if (!RoomPastFdSetSize()) GTEST_SKIP() << "the hard descriptor limit is below FD_SETSIZE";
    FieldSim sim({"--trace"});
    PolledDevice p(sim.port());
    const int before = OpenDescriptors();
    HeldDescriptors held;

    // One descriptor far up, the low ones free: the socket is low and the round completes.
    held.HoldAt(kHighDescriptor);
    ASSERT_EQ(p.device.RefreshStatus(), 0);
    EXPECT_EQ(p.device.seen.size(), 1u);

    // Every descriptor below FD_SETSIZE taken: the round is given up before anything waits.
    held.FillBelow(FD_SETSIZE + 8);
    ASSERT_GE(HeldDescriptors::LowestFree(), FD_SETSIZE);
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(p.device.RefreshStatus(), 0);
        EXPECT_EQ(p.device.modbus_ctx_, nullptr);
        EXPECT_EQ(p.device.poll_busy_, 0);
    }
    EXPECT_EQ(p.device.seen.size(), 1u) << "no round completed meanwhile";
    EXPECT_GE(HeldDescriptors::LowestFree(), FD_SETSIZE) << "nothing left open by the calls";

    // Descriptors free again: polling goes on.
    held.CloseAll();
    ASSERT_EQ(p.device.RefreshStatus(), 0);
    EXPECT_EQ(p.device.seen.size(), 2u);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(Eventually([&] { return TraceEvents(sim.Trace(), " closed") == 2; }));
    EXPECT_EQ(TraceEvents(sim.Trace(), " accepted "), 2u) << "the given-up rounds never connected";
    EXPECT_EQ(TracedRequests(sim.Trace()).size(), 2 * kRegisterReads);
}
