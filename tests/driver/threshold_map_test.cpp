// Mode-5 threshold maps: the alarm state of each signal over successive rounds, and what the
// host is told in each of them.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mirelo214k_2.h"
#include "recorder.h"

namespace {

class ValueDevice : public mirelo214k_2 {
public:
    void GenJsonData() override { json_data_ = values; }
    Json::Value values;
};

struct MapFixture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001)), 1);
        d.b_mode_ = 5;
    }

    // One round with the given value of "temp"; returns the threshold states it reported.
    std::vector<RecordedCall> Round(const Json::Value& temp)
    {
        host.recorder->Clear();
        d.values = Json::Value(Json::objectValue);
        d.values["temp"] = temp;
        d.RoundDone();
        return host.recorder->CallsOf("CheckThresholdBool");
    }

    RecordingHost host;
    ValueDevice d;
};

struct Step {
    Json::Value value;
    bool active;
    const char* value_text;
    const char* message;
};

}  // namespace

TEST_F(MapFixture, StateFollowsTheHysteresisRoundByRound)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        bool upper;
        float threshold, recovery;
        std::vector<Step> steps;
    } sequences[] = {
        {"upper 40/38", true, 40, 38,
         {{39, false, "39", ""},
          {40, true, "40", "当前值40高于阈值:40"},
          {39, true, "39", "当前值39高于阈值:40"},
          {38, false, "38", ""}}},
        {"lower 5/7", false, 5, 7,
         {{5, true, "5", "当前值5低于阈值:5"},
          {6, true, "6", "当前值6低于阈值:5"},
          {7, false, "7", ""}}},
        {"upper 40 with recovery 45 alternates", true, 40, 45,
         {{42, true, "42", "当前值42高于阈值:40"},
          {42, false, "42", ""},
          {42, true, "42", "当前值42高于阈值:40"},
          {42, false, "42", ""}}},
        {"NaN changes no state", true, 40, 38,
         {{nan, false, "nan", ""},
          {45, true, "45", "当前值45高于阈值:40"},
          {nan, true, "nan", "当前值nan高于阈值:40"}}},
        {"fractional values and thresholds", false, 0.1f, 38.5f,
         {{0.1, true, "0.100000001", "当前值0.100000001低于阈值:0.100000001"},
          {38.5, false, "38.5", ""}}},
        {"a number too large for a float reads as infinity", true, 1e10f, 38,
         {{1e39, true, "inf", "当前值inf高于阈值:1e+10"}, {-1e39, false, "-inf", ""}}},
        {"integers of every JSON kind", true, 40, 38,
         {{Json::Value(Json::UInt(41)), true, "41", "当前值41高于阈值:40"},
          {Json::Value(Json::Int(-3)), false, "-3", ""}}},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.what);
        ThresholdMap& map = seq.upper ? d.up_thresholds_ : d.low_thresholds_;
        d.up_thresholds_.clear();
        d.low_thresholds_.clear();
        map["temp"] = ThresholdEntry{"T001", seq.threshold, seq.recovery, false, 3};
        int round = 0;
        for (const Step& step : seq.steps) {
            SCOPED_TRACE("round " + std::to_string(++round));
            const auto calls = Round(step.value);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].i1, 3) << "alarm level";
            EXPECT_EQ(calls[0].s1, "temp") << "signal name";
            EXPECT_EQ(calls[0].s2, "T001") << "alarm id";
            EXPECT_EQ(calls[0].s3, step.value_text);
            EXPECT_EQ(calls[0].s4, step.message);
            EXPECT_EQ(calls[0].flag, step.active);
            EXPECT_EQ(calls[0].i2, 1);
            EXPECT_EQ(std::get<3>(map["temp"]), step.active) << "the state is kept in the map";
        }
    }
}

TEST_F(MapFixture, SignalsWithoutANumberAreSkippedAndKeepTheirState)
{
    d.up_thresholds_["temp"] = ThresholdEntry{"T001", 40.0f, 38.0f, false, 1};
    ASSERT_EQ(Round(45).size(), 1u);
    const Json::Value not_numbers[] = {Json::Value("42"), Json::Value(true), Json::Value(),
                                       Json::Value(Json::arrayValue),
                                       Json::Value(Json::objectValue)};
    for (const Json::Value& v : not_numbers) {
        EXPECT_TRUE(Round(v).empty()) << v.toStyledString();
        EXPECT_TRUE(std::get<3>(d.up_thresholds_["temp"]));
    }

    host.recorder->Clear();
    d.values = Json::Value(Json::objectValue);
    d.values["other"] = 45;
    d.RoundDone();
    EXPECT_TRUE(host.recorder->CallsOf("CheckThresholdBool").empty()) << "no member of that name";
    EXPECT_EQ(d.json_data_.getMemberNames(), (std::vector<std::string>{"other"}))
        << "the threshold maps look values up without adding members";

    const auto calls = Round(39);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].flag) << "still active from the round before the skipped ones";
    EXPECT_EQ(calls[0].s4, "当前值39高于阈值:40");
}

TEST_F(MapFixture, ASignalInTwoMapsHasTwoIndependentStates)
{
    d.up_thresholds_["temp"] = ThresholdEntry{"T001", 40.0f, 38.0f, false, 1};
    d.up2_thresholds_["temp"] = ThresholdEntry{"T002", 50.0f, 48.0f, false, 2};
    const struct {
        float value;
        bool first_active, second_active;
    } rounds[] = {{45, true, false}, {55, true, true}, {47, true, false}, {30, false, false}};
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.value);
        const auto calls = Round(r.value);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].s2, "T001");
        EXPECT_EQ(calls[0].i1, 1);
        EXPECT_EQ(calls[0].flag, r.first_active);
        EXPECT_EQ(calls[0].s4, r.first_active ? "当前值" + calls[0].s3 + "高于阈值:40" : "");
        EXPECT_EQ(calls[1].s2, "T002");
        EXPECT_EQ(calls[1].i1, 2);
        EXPECT_EQ(calls[1].flag, r.second_active);
        EXPECT_EQ(calls[1].s4, r.second_active ? "当前值" + calls[1].s3 + "高于阈值:50" : "");
    }
}

TEST_F(MapFixture, EntriesAreCheckedInAscendingNameOrder)
{
    d.low_thresholds_["b"] = ThresholdEntry{"B001", 5.0f, 7.0f, false, 1};
    d.low_thresholds_["a"] = ThresholdEntry{"A001", 5.0f, 7.0f, false, 1};
    d.low_thresholds_["c"] = ThresholdEntry{"C001", 5.0f, 7.0f, false, 1};
    d.values["a"] = 3;
    d.values["b"] = 9;
    d.values["c"] = 5;
    d.RoundDone();
    const auto calls = host.recorder->CallsOf("CheckThresholdBool");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].s1, "a");
    EXPECT_EQ(calls[0].s4, "当前值3低于阈值:5");
    EXPECT_EQ(calls[1].s1, "b");
    EXPECT_EQ(calls[1].s4, "");
    EXPECT_EQ(calls[2].s1, "c");
    EXPECT_EQ(calls[2].s4, "当前值5低于阈值:5");
}
