// Why a poll failed, as devhost sees the plug-in's link: every poll that did not complete says
// at which step (the connect, or which read at which register) and with which error; standard
// error says once when a device starts failing and once when it recovers; a --rounds run where
// a device completed no round ends with exit status 3.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "local_ports.h"
#include "register_map.h"

namespace {

using namespace devhost_test;

constexpr uint32_t kId = 1001;
constexpr uint32_t kOther = 1002;

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class DevhostReasons : public ::testing::Test {
protected:
    TempDir dir;
    std::string config = dir / "config.json";
    std::string events = dir / "events.jsonl";
    int runs = 0;

    // Each run with a history of its own.
    std::vector<std::string> Args(const std::vector<Json::Value>& devices,
                                  const std::vector<std::string>& extra)
    {
        WriteFile(config, ConfigText(devices));
        std::vector<std::string> args = {"--config",  config, "--history",
                                         dir / ("history" + std::to_string(++runs) + ".db"),
                                         "--events",  events};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// The reason carried by each kind of broken link, at the step where it broke.
TEST_F(DevhostReasons, EveryFailedPollSaysWhereAndWhy)
{
    struct Case {
        const char* name;
        std::vector<std::string> fieldsim;  // empty: no simulator
        const char* step;
        uint32_t read;  // for "read": 1..436
        const char* error;
        double min_ms;  // a timeout lasts at least libmodbus's 0.5 s
    };
    const uint16_t address_200 = kRegisterMap[199].address;
    const std::vector<Case> cases = {
        {"refused port", {}, "connect", 0, "Connection refused", 0},
        {"connect timeout", {}, "connect", 0, "Connection timed out", 450},
        {"exception reply at read 200", {"--exception-at", "200:2"}, "read", 200,
         "Illegal data address", 0},
        {"server failure at read 200", {"--exception-at", "200"}, "read", 200,
         "Slave device or server failure", 0},
        {"link closed at read 200", {"--close-after", "199"}, "read", 200,
         "Connection reset by peer", 0},
        {"reply timeout at read 200", {"--silent-at", "200"}, "read", 200,
         "Connection timed out", 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FieldSim> sim;
        std::unique_ptr<RefusingPort> refusing;
        std::unique_ptr<UnansweredPort> unanswered;
        int port = 0;
        if (!c.fieldsim.empty()) {
            sim = std::make_unique<FieldSim>(c.fieldsim);
            port = sim->port();
        } else if (c.min_ms > 0) {
            unanswered = std::make_unique<UnansweredPort>();
            port = unanswered->port();
        } else {
            refusing = std::make_unique<RefusingPort>();
            port = refusing->port();
        }
        const Outcome o =
            RunDevhost(Args({Device(kId, port)}, {"--rounds", "2", "--period-ms", "20"}),
                       dir.path());
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.exit_code, 3) << "the device completed no round\n" << o.err;

        const auto polls = EventsOf(ReadEvents(events), "poll", kId);
        ASSERT_EQ(polls.size(), 2u);
        for (const Json::Value& p : polls) {
            EXPECT_FALSE(p["completed"].asBool());
            const Json::Value& f = p["failure"];
            ASSERT_TRUE(f.isObject()) << p;
            EXPECT_EQ(f["step"].asString(), c.step) << p;
            EXPECT_EQ(f["error"].asString(), c.error) << p;
            EXPECT_EQ(f["ms"].asDouble(), p["ms"].asDouble()) << p;
            EXPECT_GE(f["ms"].asDouble(), c.min_ms) << p;
            if (c.read != 0) {
                EXPECT_EQ(f["read"].asUInt(), c.read) << p;
                EXPECT_EQ(f["address"].asUInt(), address_200) << p;
            } else {
                EXPECT_FALSE(f.isMember("read")) << p;
            }
        }
        // One line for the start of the failing, none for the second failed poll.
        EXPECT_EQ(Count(o.err, "device 1001: failing: "), 1u) << o.err;
        EXPECT_NE(o.err.find(std::string("device 1001: failing: ") + c.step), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("device 1001: done: 2 polls (0 completed a round)"),
                  std::string::npos)
            << o.err;
        // The summary names the failure the device was left with.
        const std::size_t summary = o.err.find("device 1001: 2 calls, 0 rounds completed");
        ASSERT_NE(summary, std::string::npos) << o.err;
        const std::string line = o.err.substr(summary, o.err.find('\n', summary) - summary);
        EXPECT_NE(line.find(std::string("failing: ") + c.step), std::string::npos) << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
    }
}

TEST_F(DevhostReasons, ACompletedPollCarriesNoFailure)
{
    FieldSim sim;
    const Outcome o = RunDevhost(Args({Device(kId, sim.port())}, {"--rounds", "2"}), dir.path());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto polls = EventsOf(ReadEvents(events), "poll", kId);
    ASSERT_EQ(polls.size(), 2u);
    for (const Json::Value& p : polls) {
        EXPECT_TRUE(p["completed"].asBool());
        EXPECT_FALSE(p.isMember("failure")) << p;
    }
    EXPECT_EQ(o.err.find("failing"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("recovered"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("device 1001: done: 2 polls (2 completed a round)"), std::string::npos)
        << o.err;
}

// A device that fails between completed rounds: one line when it starts failing, with the
// reason, one when it recovers, with the count of failed polls; nothing for each poll.
TEST_F(DevhostReasons, FailingAndRecoveryAreSaidOnceEach)
{
    // The driver opens one connection per round; only the second carries the fault.
    FieldSim sim({"--exception-at", "1:2", "--fault-connection", "2"});
    const Outcome o = RunDevhost(
        Args({Device(kId, sim.port())}, {"--rounds", "4", "--period-ms", "20"}), dir.path());
    ASSERT_EQ(o.exit_code, 0) << "the device completed rounds\n" << o.err;
    const auto polls = EventsOf(ReadEvents(events), "poll", kId);
    ASSERT_EQ(polls.size(), 4u);
    const std::vector<bool> completed = {true, false, true, true};
    for (std::size_t i = 0; i < polls.size(); ++i)
        EXPECT_EQ(polls[i]["completed"].asBool(), completed[i]) << polls[i];
    EXPECT_EQ(polls[1]["failure"]["read"].asUInt(), 1u);
    EXPECT_EQ(polls[1]["failure"]["address"].asUInt(), kRegisterMap[0].address);

    EXPECT_EQ(Count(o.err, "device 1001: failing: "), 1u) << o.err;
    EXPECT_NE(o.err.find("device 1001: failing: read 1 (address 182): Illegal data address"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(Count(o.err, "device 1001: recovered after 1 failed poll(s)"), 1u) << o.err;
    EXPECT_LT(o.err.find("failing: "), o.err.find("recovered"));
    // Recovered: the summary names no failure.
    const std::size_t summary = o.err.find("device 1001: 4 calls, 3 rounds completed");
    ASSERT_NE(summary, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("failing", summary), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("poll did not complete"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("device 1001: rounds complete\n"), std::string::npos) << o.err;
}

// Exit status 3 needs only one device of a --rounds run without a completed round; a healthy
// device beside it changes nothing, and its own polls carry no failure.
TEST_F(DevhostReasons, ExitStatusThreeWhenADeviceCompletedNoRound)
{
    FieldSim sim;
    RefusingPort refusing;
    const Outcome o = RunDevhost(
        Args({Device(kId, sim.port()), Device(kOther, refusing.port())}, {"--rounds", "2"}),
        dir.path());
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 3) << o.err;
    const auto all = ReadEvents(events);
    for (const Json::Value& p : EventsOf(all, "poll", kId)) EXPECT_FALSE(p.isMember("failure"));
    for (const Json::Value& p : EventsOf(all, "poll", kOther))
        EXPECT_EQ(p["failure"]["error"].asString(), "Connection refused");
}

// A poll the plug-in gives up by raising says so as its reason; the next completed round is a
// recovery like any other.
TEST_F(DevhostReasons, ARaisingPollGivesTheExceptionAsItsReason)
{
    Json::Value d = Device(kId, ClosedPort());
    d["type"] = "raising_device";
    Json::Value c;
    c["plugins"].append(MIRELO_RAISING_PLUGIN_PATH);
    c["devices"].append(d);
    WriteFile(config, Json::writeString(Json::StreamWriterBuilder(), c));
    const Outcome o = RunDevhost({"--config", config, "--history", dir / "history.db",
                                  "--events", events, "--rounds", "3", "--period-ms", "20"},
                                 dir.path());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    const auto polls = EventsOf(ReadEvents(events), "poll", kId);
    ASSERT_EQ(polls.size(), 3u) << o.err;
    EXPECT_FALSE(polls[0].isMember("failure")) << polls[0];
    EXPECT_EQ(polls[1]["failure"]["step"].asString(), "plug-in") << polls[1];
    EXPECT_EQ(polls[1]["failure"]["error"].asString(), "raised: poll failed on call 2")
        << polls[1];
    EXPECT_NE(o.err.find("device 1001: failing: plug-in: raised: poll failed on call 2"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("device 1001: recovered after 1 failed poll(s)"), std::string::npos)
        << o.err;
    // The raise is an error event, and on standard error only the health line.
    EXPECT_EQ(EventsOf(ReadEvents(events), "error", kId).size(), 1u);
    EXPECT_EQ(o.err.find("RefreshStatus failed"), std::string::npos) << o.err;
}

}  // namespace
