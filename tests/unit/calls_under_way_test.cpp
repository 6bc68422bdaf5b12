// Which device is alone in a plug-in call: what names the device of a plug-in's output line.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drive/device_board.h"

namespace {

TEST(CallsUnderWay, TheOnlyDeviceInACallIsNamedAndNoneWhenTwoOrNoneAre)
{
    struct Step {
        char what;  // 'e' enter, 'l' leave
        uint32_t id;
        std::optional<uint32_t> alone;  // afterwards
    };
    // The steps run on one object, so each builds on those before. When 1001 leaves, 7 is named
    // although it entered second. The ids 0 and 0xFFFFFFFF are ordinary devices, so neither can
    // stand for nobody.
    const std::vector<Step> steps = {
        {'e', 1001, 1001},         {'e', 1002, std::nullopt}, {'l', 1002, 1001},
        {'e', 7, std::nullopt},    {'l', 1001, 7},            {'l', 7, std::nullopt},
        {'e', 0, 0u},              {'l', 0, std::nullopt},    {'e', 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    CallsUnderWay calls;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.what == 'e')
            calls.Enter(s.id);
        else
            calls.Leave(s.id);
        EXPECT_EQ(calls.TheOnlyOne(), s.alone) << "after step " << i;
    }
}

TEST(CallsUnderWay, ManyThreadsEnteringAndLeavingLeaveItEmpty)
{
    CallsUnderWay calls;
    std::vector<std::thread> threads;
    // Each thread pairs every Enter with a Leave of its own id, so nothing may remain after the
    // joins.
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&calls, t] {
            for (int i = 0; i < 20000; ++i) {
                calls.Enter(1000 + t);
                calls.Leave(1000 + t);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.TheOnlyOne(), std::nullopt);
    // A leftover entry would also show here, since 42 would then not be alone.
    calls.Enter(42);
    EXPECT_EQ(calls.TheOnlyOne(), 42u);
}

}  // namespace
