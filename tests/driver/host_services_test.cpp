// The host framework's own services.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "KRVTime.h"
#include "mirelo214k_2.h"
#include "recorder.h"

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(HostTime, StampIsDocumentedAndReadsBack)
{
    const ptime t = time_from_string("2026-12-18 09:05:07");
    const ttime_t s = get_ttime(t);
    // 20261218 = 0x01352962; 9 * 60 + 5 = 545 = 0x0221; 7.
    const ttime_t expected = {0x62, 0x29, 0x35, 0x01, 0x21, 0x02, 0x07};
    EXPECT_EQ(s, expected);
    EXPECT_EQ(decode_ttime(s.data()), t);

    for (const char* text : {"2000-01-01 00:00:00", "2024-02-29 23:59:59", "2038-01-19 03:14:08",
                             "2106-02-07 06:28:16"}) {
        const ptime u = time_from_string(text);
        EXPECT_EQ(decode_ttime(get_ttime(u).data()), u) << text;
    }
    const ttime_t zero{};
    EXPECT_EQ(get_ttime(ptime()), zero);
    EXPECT_TRUE(decode_ttime(zero.data()).is_not_a_date_time());
    const ttime_t bad_minute = {0x62, 0x29, 0x35, 0x01, 0xA0, 0x05, 0x00};  // minute 1440
    EXPECT_TRUE(decode_ttime(bad_minute.data()).is_not_a_date_time());
}

TEST(HostServices, EveryCallReachesTheObserver)
{
    RecordingHost host;
    mirelo214k_2 d;
    d.Init(host.controller, 0, DeviceConfig(77));
    host.recorder->Clear();

    const unsigned char rec[3] = {1, 2, 3};
    d.SendSP(5156, rec, 3, false);
    d.SaveDeviceHistory(rec, 3);
    d.CheckThreshold("a", "n", 1.5f, 1);
    d.CheckThresholdBool(2, "n", "a", "1.5", "m", true, 1);
    d.CheckAOReport("sig", 2.5f);
    std::vector<rule_value> rules(2);
    rules[0].value = 5;
    rules[0].limit = 10;  // not fired
    EXPECT_FALSE(d.DoBatchCheckThreshold(rules));
    rules[1].value = 11;
    rules[1].limit = 10;  // fired
    EXPECT_TRUE(d.DoBatchCheckThreshold(rules));
    d.Reset();
    int out_bytes = 9;
    EXPECT_EQ(d.KRVVDevice::DeviceIoControl(5, nullptr, 0, nullptr, 0, out_bytes), 0);
    EXPECT_EQ(d.KRVVDevice::InitSetting(Json::Value(Json::objectValue)), 1);

    const std::vector<std::string> expected = {
        "SendSP",        "SaveDeviceHistory",     "CheckThreshold",        "CheckThresholdBool",
        "CheckAOReport", "DoBatchCheckThreshold", "DoBatchCheckThreshold", "Reset",
        "DeviceIoControl", "InitSetting"};
    EXPECT_EQ(host.recorder->Ops(), expected);
    const auto calls = host.recorder->Calls();
    EXPECT_EQ(calls[0].device, 77u);
    EXPECT_EQ(calls[0].i1, 5156);
    EXPECT_EQ(calls[0].bytes, std::vector<unsigned char>(rec, rec + 3));
    EXPECT_EQ(calls[3].s4, "m");
    EXPECT_EQ(calls[5].result, 0);
    EXPECT_EQ(calls[6].result, 1);
}

TEST(HostServices, WithoutAControllerCallsGoNowhere)
{
    mirelo214k_2 d;
    const unsigned char rec[1] = {0};
    EXPECT_EQ(d.SendSP(1, rec, 1, false), 0);
    EXPECT_EQ(d.Observer(), nullptr);
}
