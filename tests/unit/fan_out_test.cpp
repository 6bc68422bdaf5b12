// The fan-out: a device call's happenings reach every output as one batch when the call ends,
// and each fan-out gathers its own, so two fan-outs on one thread never mix their happenings.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "happenings/fan_out.h"
#include "outputs/output.h"

namespace {

// Every batch handed over, as the devices' ids it holds.
class Batches : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::vector<uint32_t> ids;
        for (const Happening& h : batch) ids.push_back(h.device);
        taken.push_back(ids);
    }
    std::vector<std::vector<uint32_t>> taken;
};

Happening Line(uint32_t device)
{
    return MakeHappening(device, PluginLine{"x", true});
}

using Taken = std::vector<std::vector<uint32_t>>;

TEST(FanOut, ACallsHappeningsGoToEveryOutputAsOneBatchWhenTheCallEnds)
{
    FanOut fan_out;
    auto first = std::make_shared<Batches>();
    auto second = std::make_shared<Batches>();
    fan_out.Add(first);
    fan_out.Add(second);
    fan_out.Publish(Line(1));  // outside a call: at once
    {
        CallBatch call(fan_out);
        fan_out.Publish(Line(2));
        {
            CallBatch nested(fan_out);  // only the outermost call hands over
            fan_out.Publish(Line(3));
        }
        fan_out.Publish(Line(4));
        EXPECT_EQ(first->taken, (Taken{{1}}));
    }
    const Taken expected = {{1}, {2, 3, 4}};
    EXPECT_EQ(first->taken, expected);
    EXPECT_EQ(second->taken, expected);
}

TEST(FanOut, TwoFanOutsOnOneThreadKeepTheirHappeningsApart)
{
    struct Case {
        const char* name;
        bool b_in_a_call;  // B's happening made inside a call of B's own, or outside any
    };
    for (const Case c : {Case{"B outside a call", false}, Case{"B inside a call", true}}) {
        SCOPED_TRACE(c.name);
        FanOut a;
        FanOut b;
        auto a_out = std::make_shared<Batches>();
        auto b_out = std::make_shared<Batches>();
        a.Add(a_out);
        b.Add(b_out);
        {
            CallBatch a_call(a);
            a.Publish(Line(10));
            if (c.b_in_a_call) {
                CallBatch b_call(b);
                b.Publish(Line(20));
                b.Publish(Line(21));
            } else {
                b.Publish(Line(20));
                b.Publish(Line(21));
            }
            // B's happenings are B's to hand over, and A's call does not hold them back.
            EXPECT_TRUE(a_out->taken.empty());
            EXPECT_EQ(b_out->taken,
                      c.b_in_a_call ? (Taken{{20, 21}}) : (Taken{{20}, {21}}));
            a.Publish(Line(11));
        }
        EXPECT_EQ(a_out->taken, (Taken{{10, 11}}));
        EXPECT_EQ(b_out->taken, c.b_in_a_call ? (Taken{{20, 21}}) : (Taken{{20}, {21}}));
    }
}

TEST(FanOut, AnEndWithoutABeginHandsNothingOverAndLeavesTheNextCallWhole)
{
    FanOut fan_out;
    auto out = std::make_shared<Batches>();
    fan_out.Add(out);
    fan_out.EndCall();
    {
        CallBatch call(fan_out);
        fan_out.Publish(Line(1));
        fan_out.Publish(Line(2));
    }
    EXPECT_EQ(out->taken, (Taken{{1, 2}}));
}

}  // namespace
