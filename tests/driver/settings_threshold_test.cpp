// Modes 3 and 5: per-signal settings from "thresholdSetting".
#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "settings.h"
#include "settings_test_support.h"

namespace {

using Lines = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

struct FourMaps {
    ThresholdMap up, up2, low, low2;
    void Read(const Json::Value& config) { ReadThresholdSettings(config, up, up2, low, low2); }
};

struct MobileMaps {
    TextMap ids, names;
    std::map<std::string, int> levels;
    std::map<std::string, float> values;
    void Read(const Json::Value& config, uint32_t data_id = 7)
    {
        ReadMobileSignals(config, data_id, ids, names, levels, values);
    }
};

}  // namespace

TEST(ThresholdSettings, ExampleConfiguration)
{
    FourMaps m;
    CoutCapture out;
    m.Read(Parse(kExampleConfig));
    EXPECT_EQ(m.up, (ThresholdMap{{"temperature", {"0418101001", 40.0f, 38.0f, false, 2}}}));
    EXPECT_EQ(m.low, (ThresholdMap{{"temperature", {"0418101003", 5.0f, 7.0f, false, 3}}}));
    EXPECT_TRUE(m.up2.empty());
    EXPECT_TRUE(m.low2.empty());
    EXPECT_EQ(out.Text(), "") << "mode 5 writes no log line";
}

TEST(ThresholdSettings, OneEntryFromTheThreeKeys)
{
    struct Case {
        const char* what;
        const char* member;
        bool stored;
        ThresholdEntry entry;
    };
    const Case cases[] = {
        {"texts", R"({"V": "40", "R": "38", "L": "2"})", true, {"X001", 40.0f, 38.0f, false, 2}},
        {"numbers", R"({"V": 40.5, "R": -1, "L": 4})", true, {"X001", 40.5f, -1.0f, false, 4}},
        {"level 2.7 gives 2", R"({"V": 1, "R": 1, "L": "2.7"})", true,
         {"X001", 1.0f, 1.0f, false, 2}},
        {"level as real 2.7 gives 2", R"({"V": 1, "R": 1, "L": 2.7})", true,
         {"X001", 1.0f, 1.0f, false, 2}},
        {"threshold abc gives 0 and is stored", R"({"V": "abc", "R": "1", "L": "1"})", true,
         {"X001", 0.0f, 1.0f, false, 1}},
        {"out-of-range numbers are clamped", R"({"V": "1e39", "R": -1e300, "L": "9999999999"})",
         true, {"X001", FLT_MAX, -FLT_MAX, false, INT32_MAX}},
        {"level boolean reads as 0", R"({"V": 1, "R": 1, "L": true})", true,
         {"X001", 1.0f, 1.0f, false, 0}},
        {"empty threshold text", R"({"V": "", "R": "1", "L": "1"})", false, {}},
        {"empty recovery text", R"({"V": "1", "R": "", "L": "1"})", false, {}},
        {"empty level text", R"({"V": "1", "R": "1", "L": ""})", false, {}},
        {"null threshold", R"({"V": null, "R": "1", "L": "1"})", false, {}},
        {"missing recovery", R"({"V": "1", "L": "1"})", false, {}},
        {"missing level", R"({"V": "1", "R": "1"})", false, {}},
    };
    for (const Case& c : cases) {
        ThresholdMap map = {{"other", {"O001", 9.0f, 9.0f, true, 9}}};
        ReadThresholdEntry(Parse(c.member), "name", "X", "V", "R", "L", "001", map);
        ThresholdMap expected = {{"other", {"O001", 9.0f, 9.0f, true, 9}}};
        if (c.stored) expected["name"] = c.entry;
        EXPECT_EQ(map, expected) << c.what;
    }
}

TEST(ThresholdSettings, EntryReplacesAndStartsInactive)
{
    ThresholdMap map = {{"name", {"OLD001", 1.0f, 2.0f, true, 5}}};
    ReadThresholdEntry(Parse(R"({"V": "3", "R": "4", "L": "6"})"), "name", "NEW", "V", "R", "L",
                       "004", map);
    EXPECT_EQ(map, (ThresholdMap{{"name", {"NEW004", 3.0f, 4.0f, false, 6}}}));
}

TEST(ThresholdSettings, MembersSkippedWithoutUsableIdAndName)
{
    const char* members[] = {
        R"("not an object")",
        R"([1, 2])",
        R"({"SignalName": "t", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1})",
        R"({"ID": null, "SignalName": "t", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1})",
        R"({"ID": "", "SignalName": "t", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1})",
        R"({"ID": "1", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1})",
        R"({"ID": "1", "SignalName": "", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1})",
    };
    for (const char* member : members) {
        FourMaps m;
        CoutCapture out;
        m.Read(Parse(std::string(R"({"thresholdSetting": {"m": )") + member + "}}"));
        EXPECT_TRUE(m.up.empty()) << member;
        EXPECT_EQ(out.Text(), "") << member;
    }
}

TEST(ThresholdSettings, AllFourMapsWithTheirSuffixes)
{
    FourMaps m;
    m.Read(Parse(R"({"thresholdSetting": {"a": {"ID": 418101, "SignalName": "t",
        "UpValue": 1, "UpReconverValue": 2, "UpAlarmLevel": 3,
        "Up2Value": 4, "Up2ReconverValue": 5, "Up2AlarmLevel": 6,
        "LowValue": 7, "LowReconverValue": 8, "LowAlarmLevel": 9,
        "Low2Value": 10, "Low2ReconverValue": 11, "Low2AlarmLevel": 12}}})"));
    // An "ID" given as a number gives alarm ids that begin with its decimal text.
    EXPECT_EQ(m.up, (ThresholdMap{{"t", {"418101001", 1.0f, 2.0f, false, 3}}}));
    EXPECT_EQ(m.up2, (ThresholdMap{{"t", {"418101002", 4.0f, 5.0f, false, 6}}}));
    EXPECT_EQ(m.low, (ThresholdMap{{"t", {"418101003", 7.0f, 8.0f, false, 9}}}));
    EXPECT_EQ(m.low2, (ThresholdMap{{"t", {"418101004", 10.0f, 11.0f, false, 12}}}));
}

TEST(ThresholdSettings, LaterMemberWithTheSameNameReplacesOnlyCompleteThresholds)
{
    // Members are visited in ascending member name: "a" before "b".
    FourMaps m;
    m.Read(Parse(R"({"thresholdSetting": {
        "b": {"ID": "B", "SignalName": "t",
              "UpValue": 10, "UpReconverValue": 9, "UpAlarmLevel": 2,
              "LowValue": "", "LowReconverValue": 0, "LowAlarmLevel": 1},
        "a": {"ID": "A", "SignalName": "t",
              "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1,
              "LowValue": 0, "LowReconverValue": 1, "LowAlarmLevel": 1}}})"));
    EXPECT_EQ(m.up, (ThresholdMap{{"t", {"B001", 10.0f, 9.0f, false, 2}}}));
    EXPECT_EQ(m.low, (ThresholdMap{{"t", {"A003", 0.0f, 1.0f, false, 1}}}));
}

TEST(ThresholdSettings, EveryReadingStartsFromEmptyMaps)
{
    FourMaps m;
    m.Read(Parse(R"({"thresholdSetting": {
        "a": {"ID": "A", "SignalName": "ta", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1,
              "Low2Value": 1, "Low2ReconverValue": 1, "Low2AlarmLevel": 1},
        "b": {"ID": "B", "SignalName": "tb", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}}})"));
    ASSERT_EQ(m.up.size(), 2u);
    std::get<3>(m.up["tb"]) = true;  // an alarm raised meanwhile
    m.Read(Parse(R"({"thresholdSetting": {
        "b": {"ID": "B", "SignalName": "tb", "UpValue": 2, "UpReconverValue": 1, "UpAlarmLevel": 1}}})"));
    EXPECT_EQ(m.up, (ThresholdMap{{"tb", {"B001", 2.0f, 1.0f, false, 1}}}));
    EXPECT_TRUE(m.low2.empty());

    for (const char* config : {R"({})", R"({"thresholdSetting": null})",
                               R"({"thresholdSetting": [1]})", R"({"thresholdSetting": "x"})"}) {
        m.up["left"] = ThresholdEntry{"L001", 1.0f, 1.0f, false, 1};
        m.Read(Parse(config));
        EXPECT_TRUE(m.up.empty()) << config;
    }
}

TEST(ThresholdSettings, TextOfAnArrayRaisesAndKeepsWhatWasStored)
{
    FourMaps m;
    const Json::Value config = Parse(R"({"thresholdSetting": {
        "a": {"ID": "A", "SignalName": "ta", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "b": {"ID": "B", "SignalName": "tb", "UpValue": [1], "UpReconverValue": 1, "UpAlarmLevel": 1}}})");
    EXPECT_THROW(m.Read(config), Json::LogicError);
    EXPECT_EQ(m.up, (ThresholdMap{{"ta", {"A001", 1.0f, 1.0f, false, 1}}}));
}

TEST(ThresholdSettings, AKeyWithoutTextIsNotReadWhenTheThresholdIsIncomplete)
{
    // Each case makes the first upper threshold incomplete while one of its keys holds a value
    // that has no text; the member's other thresholds are still read, and nothing raises.
    const struct {
        const char* what;
        const char* up_keys;
    } cases[] = {
        {"array threshold, recovery missing", R"("UpValue": [1], "UpAlarmLevel": 2)"},
        {"array threshold, recovery null", R"("UpValue": [1], "UpReconverValue": null, "UpAlarmLevel": 2)"},
        {"object recovery, level missing", R"("UpValue": 1, "UpReconverValue": {"a": 1})"},
        {"array level, threshold missing", R"("UpReconverValue": 1, "UpAlarmLevel": [2])"},
        {"empty threshold before an array recovery", R"("UpValue": "", "UpReconverValue": [1], "UpAlarmLevel": 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FourMaps m;
        const Json::Value config = Parse(std::string(R"({"thresholdSetting": {"a": {
            "ID": "A", "SignalName": "ta", )") + c.up_keys + R"(,
            "LowValue": 5, "LowReconverValue": 7, "LowAlarmLevel": 3}}})");
        EXPECT_NO_THROW(m.Read(config));
        EXPECT_TRUE(m.up.empty());
        EXPECT_EQ(m.low, (ThresholdMap{{"ta", {"A003", 5.0f, 7.0f, false, 3}}}));
    }
}

TEST(MobileSignals, ExampleConfigurationMember)
{
    MobileMaps m;
    CoutCapture out;
    m.Read(Parse(kExampleConfig));
    EXPECT_EQ(m.names, (TextMap{{"s1", "temperature"}}));
    EXPECT_EQ(m.ids, (TextMap{{"s1", ";0418101;;"}}));
    const Lines expected = {"here 1",
                            "here 2",
                            "here s1",
                            "7 NMAlarmID is missing",
                            "7 SignalNumber is missing",
                            "mobile:s1:;0418101;; level:0 value:0"};
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_TRUE(out.EveryLineFlushed());
}

TEST(MobileSignals, MembersAndTheirLines)
{
    struct Case {
        const char* what;
        const char* setting;  // the "thresholdSetting" value, or nullptr for none
        Lines lines;
        TextMap ids;
        TextMap names;
    };
    const Case cases[] = {
        {"not given", nullptr, {"here 1"}, {}, {}},
        {"null", "null", {"here 1"}, {}, {}},
        {"an array counts as not given", R"([{"ID": "1"}])", {"here 1"}, {}, {}},
        {"a string counts as not given", R"("s1")", {"here 1"}, {}, {}},
        {"an empty object", "{}", {"here 1", "here 2"}, {}, {}},
        {"a member that is not an object", R"({"x": 5, "y": [1]})",
         {"here 1", "here 2", "here x", "here y"}, {}, {}},
        {"a member without any id key", R"({"m": {}})",
         {"here 1", "here 2", "here m", "7 NMAlarmID is missing", "7 ID is missing",
          "7 SignalNumber is missing", "mobile:m:;;; level:0 value:0"},
         {{"m", ";;;"}}, {}},
        {"all keys, numbers read as text",
         R"({"m": {"NMAlarmID": "N-1", "ID": 418101, "SignalNumber": 2, "SignalName": "t"}})",
         {"here 1", "here 2", "here m", "mobile:m:N-1;418101;2; level:0 value:0"},
         {{"m", "N-1;418101;2;"}}, {{"m", "t"}}},
        {"null keys count as missing",
         R"({"m": {"NMAlarmID": null, "ID": "i", "SignalNumber": "", "SignalName": null}})",
         {"here 1", "here 2", "here m", "7 NMAlarmID is missing", "mobile:m:;i;; level:0 value:0"},
         {{"m", ";i;;"}}, {}},
        {"members in ascending name order", R"({"b": {"ID": "2"}, "a": {"ID": "1"}})",
         {"here 1", "here 2", "here a", "7 NMAlarmID is missing", "7 SignalNumber is missing",
          "mobile:a:;1;; level:0 value:0", "here b", "7 NMAlarmID is missing",
          "7 SignalNumber is missing", "mobile:b:;2;; level:0 value:0"},
         {{"a", ";1;;"}, {"b", ";2;;"}}, {}},
    };
    for (const Case& c : cases) {
        Json::Value config(Json::objectValue);
        if (c.setting) config["thresholdSetting"] = Parse(c.setting);
        MobileMaps m;
        CoutCapture out;
        m.Read(config);
        EXPECT_EQ(out.Lines(), c.lines) << c.what;
        EXPECT_TRUE(out.EveryLineFlushed()) << c.what;
        EXPECT_EQ(m.ids, c.ids) << c.what;
        EXPECT_EQ(m.names, c.names) << c.what;
    }
}

TEST(MobileSignals, HostLevelsAndValuesInTheLine)
{
    MobileMaps m;
    m.levels["a"] = -3;
    m.values["a"] = 3.14159265f;
    m.values["b"] = 1234567.0f;
    m.levels["unrelated"] = 1;
    CoutCapture out;
    m.Read(Parse(R"({"thresholdSetting": {"a": {"NMAlarmID": "n", "ID": "i", "SignalNumber": "s"},
                                          "b": {"NMAlarmID": "n", "ID": "i", "SignalNumber": "s"},
                                          "c": {"NMAlarmID": "n", "ID": "i", "SignalNumber": "s"}}})"),
           4294967295u);
    const Lines expected = {"here 1",
                            "here 2",
                            "here a",
                            "mobile:a:n;i;s; level:-3 value:3.14159",
                            "here b",
                            "mobile:b:n;i;s; level:0 value:1.23457e+06",
                            "here c",
                            "mobile:c:n;i;s; level:0 value:0"};
    EXPECT_EQ(out.Lines(), expected);
    // Looking a signal up adds it to the host's maps with 0.
    EXPECT_EQ(m.levels, (std::map<std::string, int>{{"a", -3}, {"b", 0}, {"c", 0}, {"unrelated", 1}}));
    EXPECT_EQ(m.values, (std::map<std::string, float>{{"a", 3.14159265f}, {"b", 1234567.0f}, {"c", 0.0f}}));
}

TEST(MobileSignals, MissingKeyLinesCarryTheDataIdInUnsignedDecimal)
{
    MobileMaps m;
    CoutCapture out;
    m.Read(Parse(R"({"thresholdSetting": {"m": {"ID": "i", "SignalNumber": "s"}}})"), 4294967295u);
    EXPECT_EQ(out.Lines()[3], "4294967295 NMAlarmID is missing");
}

TEST(MobileSignals, SecondReadingKeepsEarlierKeys)
{
    MobileMaps m;
    CoutCapture out;
    m.Read(Parse(R"({"thresholdSetting": {"a": {"ID": "1", "SignalName": "first a"},
                                          "b": {"ID": "2", "SignalName": "first b"}}})"));
    m.Read(Parse(R"({"thresholdSetting": {"b": {"ID": "3"}}})"));
    EXPECT_EQ(m.ids, (TextMap{{"a", ";1;;"}, {"b", ";3;;"}}));
    EXPECT_EQ(m.names, (TextMap{{"a", "first a"}, {"b", "first b"}}));
}

TEST(MobileSignals, TextOfAnObjectRaisesAndKeepsWhatWasStored)
{
    MobileMaps m;
    CoutCapture out;
    EXPECT_THROW(m.Read(Parse(R"({"thresholdSetting": {"a": {"ID": "1", "SignalName": "n"},
                                                        "b": {"SignalName": {"x": 1}}}})")),
                 Json::LogicError);
    EXPECT_EQ(m.ids, (TextMap{{"a", ";1;;"}}));
    EXPECT_EQ(m.names, (TextMap{{"a", "n"}}));
}
