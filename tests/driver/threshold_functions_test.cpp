// The record-independent parts of the checks: value texts, alarm ids, hysteresis, messages and
// the report decision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "threshold.h"

TEST(ValueText, MatchesLexicalCastOfAFloat)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {40.0f, "40"},
        {38.5f, "38.5"},
        {0.1f, "0.100000001"},
        {1e10f, "1e+10"},
        {-3.25f, "-3.25"},
        {123456789.0f, "123456792"},
        {1e-5f, "9.99999975e-06"},
        {inf, "inf"},
        {-inf, "-inf"},
        {nan, "nan"},
        {-nan, "-nan"},
        {0.0f, "0"},
        {-0.0f, "-0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ValueText(c.value), c.text) << c.text;
}

TEST(ModeOneAlarmId, ReplacesTheFourthAndNinthCharacters)
{
    const struct {
        const char* signal_id;
        const char* alarm_id;
    } cases[] = {
        {"010101001", "010601001"},
        {"0101010019", "0106010019"},  // characters after the ninth stay
        {"999999999", "999699991"},
        {"01010100", "01060100"},  // too short for the ninth: only the fourth changes
        {"abcd", "abc6"},
        {"abc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ModeOneAlarmId(c.signal_id), c.alarm_id) << c.signal_id;
}

TEST(NextAlarmActive, RaisesAtTheThresholdAndClearsAtTheRecoveryValue)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        bool active;
        float value;
        float threshold, recovery;
        bool upper;
        bool next;
    } cases[] = {
        // Upper: raise at >= threshold, clear at <= recovery.
        {false, 39.9f, 40, 38, true, false},
        {false, 40.0f, 40, 38, true, true},
        {true, 38.1f, 40, 38, true, true},
        {true, 38.0f, 40, 38, true, false},
        // Lower: raise at <= threshold, clear at >= recovery.
        {false, 5.1f, 5, 7, false, false},
        {false, 5.0f, 5, 7, false, true},
        {true, 6.9f, 5, 7, false, true},
        {true, 7.0f, 5, 7, false, false},
        // A recovery value beyond the threshold: each state tests only its own bound.
        {false, 42.0f, 40, 45, true, true},
        {true, 42.0f, 40, 45, true, false},
        // NaN passes no test, so neither state changes.
        {false, nan, 40, 38, true, false},
        {true, nan, 40, 38, true, true},
        {false, nan, 5, 7, false, false},
        {true, nan, 5, 7, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextAlarmActive(c.active, c.value, c.threshold, c.recovery, c.upper), c.next)
            << "active " << c.active << ", value " << c.value << ", threshold " << c.threshold
            << ", recovery " << c.recovery << ", upper " << c.upper;
}

TEST(AlarmMessage, JoinsTheValueTextsWithTheDirection)
{
    EXPECT_EQ(AlarmMessage(45.0f, 40.0f, true), "当前值45高于阈值:40");
    EXPECT_EQ(AlarmMessage(3.0f, 5.0f, false), "当前值3低于阈值:5");
    EXPECT_EQ(AlarmMessage(0.1f, 38.5f, true), "当前值0.100000001高于阈值:38.5");
    EXPECT_EQ(AlarmMessage(std::numeric_limits<float>::infinity(), 1e10f, true),
              "当前值inf高于阈值:1e+10");
}

namespace {

KRVVDevice::BAOSetting Absolute(float last, float delta)
{
    KRVVDevice::BAOSetting s;
    s.absolute_on = true;
    s.absolute_delta = delta;
    s.last_report_value = last;
    s.last_report_time = 0;
    return s;
}

KRVVDevice::BAOSetting Relative(float last, float percent)
{
    KRVVDevice::BAOSetting s;
    s.percent_on = true;
    s.percent_delta = percent;
    s.last_report_value = last;
    s.last_report_time = 0;
    return s;
}

KRVVDevice::BAOSetting Period(uint32_t last_time, float minutes)
{
    KRVVDevice::BAOSetting s;
    s.period_on = true;
    s.period_minutes = minutes;
    s.last_report_time = last_time;
    s.last_report_value = 0.0f;
    return s;
}

}  // namespace

TEST(ReportDue, AbsoluteAndRelativeBoundsAreStrict)
{
    const struct {
        const char* what;
        KRVVDevice::BAOSetting s;
        float value;
        bool due;
    } cases[] = {
        {"absolute, at the upper bound", Absolute(20, 2), 22.0f, false},
        {"absolute, above it", Absolute(20, 2), 22.5f, true},
        {"absolute, at the lower bound", Absolute(20, 2), 18.0f, false},
        {"absolute, below it", Absolute(20, 2), 17.5f, true},
        {"absolute, unchanged", Absolute(20, 2), 20.0f, false},
        {"relative, at the upper bound", Relative(100, 10), 110.0f, false},
        {"relative, above it", Relative(100, 10), 110.5f, true},
        {"relative, at the lower bound", Relative(100, 10), 90.0f, false},
        {"relative, below it", Relative(100, 10), 89.0f, true},
        // A negative last value: the bounds are taken from its magnitude and do not cross.
        {"relative, negative, unchanged", Relative(-100, 10), -100.0f, false},
        {"relative, negative, at the upper bound", Relative(-100, 10), -90.0f, false},
        {"relative, negative, above it", Relative(-100, 10), -89.0f, true},
        {"relative, negative, at the lower bound", Relative(-100, 10), -110.0f, false},
        {"relative, negative, below it", Relative(-100, 10), -111.0f, true},
        // A last value of zero: both bounds are zero, so any other value is a change.
        {"relative, zero, unchanged", Relative(0, 10), 0.0f, false},
        {"relative, zero, a little above", Relative(0, 10), 0.001f, true},
        {"relative, zero, a little below", Relative(0, 10), -0.001f, true},
        {"no test switched on", KRVVDevice::BAOSetting(), 1e9f, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReportDue(c.s, c.value, 0), c.due) << c.what;
}

TEST(ReportDue, PeriodIsComparedToTheExactSecond)
{
    // 1800000000 is a multiple of 128, so 32-bit floats would round every time of the next
    // minute to it and report a one-minute period two minutes late.
    const uint32_t last = 1800000000u;
    const struct {
        float minutes;
        int64_t now;
        bool due;
    } cases[] = {
        {1.0f, last + 60, false},
        {1.0f, last + 61, true},
        {1.0f, last + 127, true},
        {0.5f, last + 30, false},
        {0.5f, last + 31, true},
        {1.5f, last + 90, false},
        {1.5f, last + 91, true},
        {0.0f, last, false},
        {0.0f, last + 1, true},
        {1.0f, last - 3600, false},  // the clock was set back
        {60.0f * 24 * 365 * 10, last + 3600, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReportDue(Period(last, c.minutes), 0.0f, c.now), c.due)
            << c.minutes << " minutes, " << c.now - last << " s after the last report";
}

TEST(ReportDue, AnyTestThatHoldsIsEnough)
{
    KRVVDevice::BAOSetting s = Absolute(20, 2);
    s.percent_on = true;
    s.percent_delta = 50;
    s.period_on = true;
    s.period_minutes = 1;
    s.last_report_time = 1000;
    EXPECT_FALSE(ReportDue(s, 21, 1060));
    EXPECT_TRUE(ReportDue(s, 23, 1060)) << "absolute";
    s.absolute_delta = 100;
    EXPECT_TRUE(ReportDue(s, 31, 1060)) << "relative";
    EXPECT_TRUE(ReportDue(s, 21, 1061)) << "period";
}
