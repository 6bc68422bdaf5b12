// The mode-1 report decision: the settings it finds, the tests it runs and what a report
// changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "mirelo214k_2.h"
#include "recorder.h"
#include "threshold.h"

namespace {

// Sleeps to just past the start of the next second, so that a test reading the clock a few
// times stays within one second.
void AlignToSecondStart()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto next = time_point_cast<seconds>(now) + seconds(1);
    std::this_thread::sleep_until(next + milliseconds(5));
}

KRVVDevice::BAOSetting Settings(float last_value, uint32_t last_time)
{
    KRVVDevice::BAOSetting s;
    s.absolute_delta = 0.0f;
    s.percent_delta = 0.0f;
    s.period_minutes = 0.0f;
    s.last_report_value = last_value;
    s.last_report_time = last_time;
    return s;
}

bool SameSettings(const KRVVDevice::BAOSetting& a, const KRVVDevice::BAOSetting& b)
{
    return a.absolute_on == b.absolute_on && a.absolute_delta == b.absolute_delta &&
           a.percent_on == b.percent_on && a.percent_delta == b.percent_delta &&
           a.period_on == b.period_on && a.period_minutes == b.period_minutes &&
           a.last_report_time == b.last_report_time && a.last_report_value == b.last_report_value;
}

struct ReportFixture : ::testing::Test {
    void SetUp() override { ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001)), 1); }
    RecordingHost host;
    mirelo214k_2 d;
};

}  // namespace

TEST_F(ReportFixture, AReportUpdatesTheLastReportAndReachesTheHost)
{
    const struct {
        const char* what;
        bool percent;
        float last, delta, value;
        bool reported;
    } cases[] = {
        {"absolute 20 +- 2, 22", false, 20, 2, 22.0f, false},
        {"absolute 20 +- 2, 22.5", false, 20, 2, 22.5f, true},
        {"absolute 20 +- 2, 17.5", false, 20, 2, 17.5f, true},
        {"relative 100 +- 10 %, 110", true, 100, 10, 110.0f, false},
        {"relative 100 +- 10 %, 90", true, 100, 10, 90.0f, false},
        {"relative 100 +- 10 %, 110.5", true, 100, 10, 110.5f, true},
        {"relative 100 +- 10 %, 89", true, 100, 10, 89.0f, true},
        {"relative -100 +- 10 %, -100", true, -100, 10, -100.0f, false},
        {"relative -100 +- 10 %, -111", true, -100, 10, -111.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.recorder->Clear();
        KRVVDevice::BAOSetting s = Settings(c.last, 12345);
        (c.percent ? s.percent_on : s.absolute_on) = true;
        (c.percent ? s.percent_delta : s.absolute_delta) = c.delta;
        d.bao_settings_.clear();
        d.bao_settings_["010101001"] = s;

        const int64_t before = EpochSecondsNow();
        EXPECT_EQ(d.CheckAOReport("010601001", "010101001", c.value), c.reported);
        const int64_t after = EpochSecondsNow();

        const auto reports = host.recorder->CallsOf("CheckAOReport");
        const KRVVDevice::BAOSetting& now = d.bao_settings_.at("010101001");
        EXPECT_EQ(d.bao_settings_.size(), 1u);
        if (c.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].s1, "010101001");
            EXPECT_EQ(reports[0].value, c.value);
            EXPECT_EQ(now.last_report_value, c.value);
            EXPECT_GE(now.last_report_time, before);
            EXPECT_LE(now.last_report_time, after);
        } else {
            EXPECT_TRUE(reports.empty());
            EXPECT_TRUE(SameSettings(now, s));
        }
    }
}

TEST_F(ReportFixture, PeriodFallsDueAtItsExactSecond)
{
    KRVVDevice::BAOSetting s = Settings(5.0f, 0);
    s.period_on = true;
    s.period_minutes = 1.0f;
    AlignToSecondStart();
    const int64_t now = EpochSecondsNow();

    s.last_report_time = static_cast<uint32_t>(now - 60);
    d.bao_settings_["S"] = s;
    EXPECT_FALSE(d.CheckAOReport("A", "S", 5.0f)) << "60 s after the last report";
    EXPECT_TRUE(host.recorder->CallsOf("CheckAOReport").empty());

    s.last_report_time = static_cast<uint32_t>(now - 61);
    d.bao_settings_["S"] = s;
    EXPECT_TRUE(d.CheckAOReport("A", "S", 5.0f)) << "61 s after the last report";
    ASSERT_EQ(host.recorder->CallsOf("CheckAOReport").size(), 1u);
    EXPECT_EQ(d.bao_settings_["S"].last_report_time, static_cast<uint32_t>(now));
}

TEST_F(ReportFixture, SettingsUnderTheAlarmIdAreCopiedToTheSignalId)
{
    KRVVDevice::BAOSetting s = Settings(20.0f, 777);
    s.absolute_on = true;
    s.absolute_delta = 2.0f;
    s.percent_delta = 33.0f;
    s.period_minutes = 99.0f;
    d.bao_settings_["010601001"] = s;

    EXPECT_FALSE(d.CheckAOReport("010601001", "010101001", 21.0f));
    ASSERT_EQ(d.bao_settings_.count("010101001"), 1u) << "copied even without a report";
    EXPECT_TRUE(SameSettings(d.bao_settings_.at("010101001"), s)) << "all eight fields";

    EXPECT_TRUE(d.CheckAOReport("010601001", "010101001", 30.0f));
    EXPECT_EQ(d.bao_settings_.at("010101001").last_report_value, 30.0f);
    EXPECT_TRUE(SameSettings(d.bao_settings_.at("010601001"), s))
        << "the copy's reports leave the alarm id's entry alone";

    // The signal id's own entry decides from now on: 31 is within 30 +- 2.
    EXPECT_FALSE(d.CheckAOReport("010601001", "010101001", 31.0f));
    const auto reports = host.recorder->CallsOf("CheckAOReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].s1, "010101001");
}

TEST_F(ReportFixture, SettingsUnderTheSignalIdComeFirst)
{
    KRVVDevice::BAOSetting quiet = Settings(20.0f, 0);
    quiet.absolute_on = true;
    quiet.absolute_delta = 100.0f;
    KRVVDevice::BAOSetting eager = Settings(20.0f, 0);
    eager.absolute_on = true;
    eager.absolute_delta = 0.5f;
    d.bao_settings_["S"] = quiet;
    d.bao_settings_["A"] = eager;
    EXPECT_FALSE(d.CheckAOReport("A", "S", 25.0f));
    EXPECT_TRUE(SameSettings(d.bao_settings_.at("A"), eager));
}

TEST_F(ReportFixture, NoSettingsUnderEitherIdMeansNoReport)
{
    d.bao_settings_["other"] = Settings(1.0f, 0);
    EXPECT_FALSE(d.CheckAOReport("010601001", "010101001", 1e9f));
    EXPECT_EQ(d.bao_settings_.size(), 1u);
    EXPECT_EQ(d.bao_settings_.count("010101001"), 0u);
    EXPECT_TRUE(host.recorder->CallsOf("CheckAOReport").empty());
}
