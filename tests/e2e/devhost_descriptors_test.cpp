// devhost and its descriptors: libmodbus waits on its socket with select(), which aborts the
// process for a descriptor at or beyond FD_SETSIZE; devhost refuses such a connect instead, keeps
// device sockets within their budget, and says when the descriptor limit is too low for its
// devices. Each case starts devhost with the descriptors or the limit it needs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"

namespace {

using namespace devhost_test;

constexpr uint32_t kFirstId = 2001;

// Descriptors the test process holds open, inherited by devhost: every free number from 3 up to
// `up_to` is taken. The descriptor limit is raised as far as needed first, and put back after.
class HeldDescriptors {
public:
    explicit HeldDescriptors(int up_to)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_cur < static_cast<rlim_t>(up_to + 64)) {
            raised.rlim_cur = std::min<rlim_t>(raised.rlim_max, static_cast<rlim_t>(up_to + 64));
            setrlimit(RLIMIT_NOFILE, &raised);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) return;
        fds_.push_back(null);
        while (fds_.back() < up_to) {
            const int fd = dup(null);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~HeldDescriptors()
    {
        for (int fd : fds_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    int highest() const { return fds_.empty() ? -1 : fds_.back(); }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

// A lower soft descriptor limit for the processes started while it lives.
class LowerLimit {
public:
    explicit LowerLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~LowerLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    LowerLimit(const LowerLimit&) = delete;
    LowerLimit& operator=(const LowerLimit&) = delete;

private:
    rlimit saved_{};
};

class DevhostDescriptors : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string events = dir / "events.jsonl";

    std::vector<std::string> Args(std::size_t devices, int port,
                                  const std::vector<std::string>& extra)
    {
        std::vector<Json::Value> all;
        for (std::size_t i = 0; i < devices; ++i)
            all.push_back(Device(kFirstId + static_cast<uint32_t>(i), port));
        WriteFile(config, ConfigText(all));
        std::vector<std::string> args = {"--config",         config,     "--history",
                                         dir / "history.db", "--events", events};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// Every descriptor below FD_SETSIZE is taken before the first poll: no connect may reach
// libmodbus's select. The polls fail with the reason and the process goes on to its end.
TEST_F(DevhostDescriptors, NoAbortWhenEveryDescriptorBelowTheSelectLimitIsTaken)
{
    FieldSim sim;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < static_cast<rlim_t>(FD_SETSIZE + 128))
        GTEST_SKIP() << "the hard descriptor limit (" << limit.rlim_max
                     << ") does not reach beyond FD_SETSIZE";
    std::unique_ptr<DevhostProcess> p;
    {
        HeldDescriptors held(FD_SETSIZE + 16);
        ASSERT_GE(held.highest(), FD_SETSIZE + 16);
        p = std::make_unique<DevhostProcess>(
            Args(2, sim.port(), {"--rounds", "3", "--period-ms", "20"}), dir.path());
    }
    const Outcome o = p->Wait();
    ASSERT_TRUE(o.exited) << "devhost died of signal " << o.signal << "\n" << o.err;
    EXPECT_EQ(o.exit_code, 3) << o.err;
    const auto polls = EventsOf(ReadEvents(events), "poll");
    ASSERT_EQ(polls.size(), 6u) << o.err;
    for (const Json::Value& poll : polls) {
        EXPECT_FALSE(poll["completed"].asBool());
        EXPECT_EQ(poll["failure"]["step"].asString(), "connect") << poll;
        EXPECT_NE(poll["failure"]["error"].asString().find("no descriptor below 1024 free"),
                  std::string::npos)
            << poll;
    }
    EXPECT_NE(o.err.find("failing: connect: no descriptor below 1024 free"), std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("device 2001: 3 calls, 0 rounds completed"), std::string::npos) << o.err;
}

// The same for a plug-in that connects with no check of its own: devhost's watch refuses the
// socket libmodbus's connect would wait on with select(), and the process goes on.
TEST_F(DevhostDescriptors, NoAbortForAPluginThatConnectsWithoutLooking)
{
    FieldSim sim;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < static_cast<rlim_t>(FD_SETSIZE + 128))
        GTEST_SKIP() << "the hard descriptor limit (" << limit.rlim_max
                     << ") does not reach beyond FD_SETSIZE";
    Json::Value bare = Device(kFirstId, sim.port());
    bare["type"] = "bare_modbus";
    Json::Value c;
    c["plugins"].append(MIRELO_BARE_MODBUS_PLUGIN_PATH);
    c["period_ms"] = 20;
    c["devices"].append(bare);
    WriteFile(config, Json::writeString(Json::StreamWriterBuilder(), c));
    const std::vector<std::string> args = {"--config", config, "--history", dir / "history.db",
                                           "--events", events, "--rounds", "2"};
    {
        // With descriptors to spare, the plug-in completes its rounds through the watch.
        const Outcome o = RunDevhost(args, dir.path());
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(EventsOf(ReadEvents(events), "record").size(), 2u);
    }
    std::unique_ptr<DevhostProcess> p;
    {
        HeldDescriptors held(FD_SETSIZE + 16);
        ASSERT_GE(held.highest(), FD_SETSIZE + 16);
        p = std::make_unique<DevhostProcess>(args, dir.path());
    }
    const Outcome o = p->Wait();
    ASSERT_TRUE(o.exited) << "devhost died of signal " << o.signal << "\n" << o.err;
    EXPECT_EQ(o.exit_code, 3) << o.err;
    const auto polls = EventsOf(ReadEvents(events), "poll");
    ASSERT_EQ(polls.size(), 2u) << o.err;
    for (const Json::Value& poll : polls) {
        EXPECT_EQ(poll["failure"]["step"].asString(), "connect") << poll;
        EXPECT_EQ(poll["failure"]["error"].asString().rfind("no descriptor below 1024 free (the "
                                                            "next was ",
                                                            0),
                  0u)
            << poll;
    }
}

// A descriptor limit too low for the devices on their threads: devhost says so at start, and
// the polls it breaks say "Too many open files". Every device's first read is never answered,
// so each call holds its socket for the whole reply timeout and all threads hold one at once.
TEST_F(DevhostDescriptors, ALowLimitIsWarnedOfAndRunningOutIsTheReason)
{
    FieldSim sim({"--silent-at", "1"});
    std::unique_ptr<DevhostProcess> p;
    {
        LowerLimit low(64);
        p = std::make_unique<DevhostProcess>(
            Args(100, sim.port(), {"--rounds", "1", "--threads", "64"}), dir.path());
    }
    const Outcome o = p->Wait();
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_NE(o.err.find("device sockets: at most 896 open at once (descriptor limit 64"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("warning: the descriptor limit of 64 is below the "), std::string::npos)
        << o.err;
    // Slow calls move off the 64 shared threads, so all 100 devices may hold a socket at once.
    EXPECT_NE(o.err.find("100 device(s) with up to 896 calls at once need"), std::string::npos)
        << o.err;

    std::size_t out_of_descriptors = 0;
    const auto polls = EventsOf(ReadEvents(events), "poll");
    ASSERT_EQ(polls.size(), 100u) << o.err;
    for (const Json::Value& poll : polls) {
        const Json::Value& f = poll["failure"];
        ASSERT_TRUE(f.isObject()) << poll;
        if (f["step"] == "connect" && f["error"] == "Too many open files") ++out_of_descriptors;
        else
            EXPECT_EQ(f["error"].asString(), "Connection timed out") << poll;
    }
    EXPECT_GT(out_of_descriptors, 0u);
}

// devhost check warns of the same limit before anything runs.
TEST_F(DevhostDescriptors, CheckWarnsOfALowLimit)
{
    // Whatever the threads: slow calls run beside them, up to the socket budget at once.
    Args(100, 1502, {});
    Outcome o;
    {
        LowerLimit low(64);
        DevhostProcess p({"check", "--config", config}, dir.path());
        o = p.Wait();
    }
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 4) << "warnings only\n" << o.out << o.err;
    EXPECT_NE(o.out.find("warning: the descriptor limit of 64 is below the "), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("100 device(s) with up to 896 calls at once need"), std::string::npos)
        << o.out;
}

// A limit that is enough: no warning.
TEST_F(DevhostDescriptors, NoWarningWhenTheLimitIsEnough)
{
    FieldSim sim;
    const Outcome o = RunDevhost(Args(2, sim.port(), {"--rounds", "1"}), dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.err.find("device sockets: at most 896 open at once"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("warning: the descriptor limit"), std::string::npos) << o.err;
}

// Past the socket budget a connect is refused with that reason, and a socket given back is
// taken again: one slot for two devices, each call holding it for a reply that never comes.
TEST_F(DevhostDescriptors, AConnectBeyondTheSocketBudgetIsRefused)
{
    FieldSim sim({"--silent-at", "1"});
    const Outcome o = RunDevhost(
        Args(2, sim.port(), {"--rounds", "3", "--threads", "2", "--period-ms", "20",
                             "--max-sockets", "1"}),
        dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_NE(o.err.find("device sockets: at most 1 open at once"), std::string::npos) << o.err;
    std::size_t refused = 0, timed_out = 0;
    for (const Json::Value& poll : EventsOf(ReadEvents(events), "poll")) {
        const std::string error = poll["failure"]["error"].asString();
        if (error == "all 1 device sockets of the budget are in use") ++refused;
        else if (error == "Connection timed out") ++timed_out;
        else
            ADD_FAILURE() << poll;
    }
    EXPECT_GT(refused, 0u);
    // The slot is given back after each call that held it.
    EXPECT_GE(timed_out, 3u);
}

}  // namespace
