// The status lines of an endless run: a line per device whose state changed, and a total line
// read from the board; none in a --rounds run.
#include <gtest/gtest.h>

#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

TEST(DevhostStatus, AnEndlessRunReportsChangesAndTotals)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port()),
                                               Device(1002, ClosedPort())}));
    DevhostProcess p({"--config", dir / "config.json", "--status-every", "1"}, dir.path());
    const std::regex total(R"(devhost: status: 2 device\(s\): 1 ok, 0 failing, 1 never reached, 0 stale; )"
                           R"(\d+\.\d rounds/s)");
    // Bounded: the first report is due after one second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::regex_search(p.Stderr(), total) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, total)) << o.err;
    // The device that came up is named once, on the first report after it did.
    const std::string change = "status: device 1001 ok (was never reached)";
    const std::size_t at = o.err.find(change);
    EXPECT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(change, at + 1), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("status: device 1002"), std::string::npos) << o.err;
}

TEST(DevhostStatus, ARoundsRunHasItsSummaryInstead)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    // A --rounds run ends on its own and has its summary.
    const Outcome rounds =
        RunDevhost({"--config", dir / "config.json", "--rounds", "2", "--status-every", "1"},
                   dir.path());
    ASSERT_EQ(rounds.exit_code, 0) << rounds.err;
    EXPECT_EQ(rounds.err.find("status:"), std::string::npos) << rounds.err;

}

}  // namespace
