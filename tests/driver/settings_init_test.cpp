// The device's settings step as the host calls it: data id, mode, the mode's readings, and the
// host's own settings step last.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "mirelo214k_2.h"
#include "recorder.h"
#include "settings_test_support.h"

namespace {

using Lines = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// A device set up by the host with data id 7 and a recording observer.
struct Device {
    // Declared before the device, so it is destroyed after it and the controller passed to Init()
    // outlives the device.
    RecordingHost host;
    mirelo214k_2 d;
    // The default id of 7 is what ties these tests to files named ini/7.ini.
    explicit Device(uint32_t data_id = 7)
    {
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(d.Init(host.controller, 1, DeviceConfig(data_id)), 1);
        // Drops what Init() recorded, so that HostSteps() counts only calls made by the test
        // itself.
        host.recorder->Clear();
    }
    // Whether the host's settings step ran, and with which configuration.
    std::vector<RecordedCall> HostSteps() const { return host.recorder->CallsOf("InitSetting"); }
};

}  // namespace

TEST(InitSetting, ModeFromAppSetting)
{
    struct Case {
        const char* config;
        int32_t mode;
        Lines lines;
    };
    // The mode starts at 9 (loads nothing), so an unchanged mode shows.
    const Case cases[] = {
        {R"({"appSetting": {"b_mode": "5"}})", 5, {"InitSetting 7 b_mode_:5"}},
        {R"({"appSetting": {"b_mode": 5}})", 5, {"InitSetting 7 b_mode_:5"}},
        {R"({"appSetting": {"b_mode": "abc"}})", 0, {"InitSetting 7 b_mode_:0"}},
        {R"({"appSetting": {"b_mode": ""}})", 0, {"InitSetting 7 b_mode_:0"}},
        {R"({"appSetting": {"b_mode": " -3x"}})", -3, {"InitSetting 7 b_mode_:-3"}},
        {R"({"appSetting": {"b_mode": "99999999999"}})", INT32_MAX,
         {"InitSetting 7 b_mode_:2147483647"}},
        {R"({"appSetting": {"b_mode": 3.9}})", 3, {"InitSetting 7 b_mode_:3", "here 1"}},
        {R"({"appSetting": {"b_mode": "1"}})", 1,
         {"InitSetting 7 b_mode_:1", "data_id:7 model:mirelo214k_2 b ini not found",
          "parse ini/yaml filename:"}},
        {R"({"appSetting": {"b_mode": null}})", 9, {}},
        {R"({"appSetting": {"mode": 5}})", 9, {}},
        {R"({"appSetting": null})", 9, {}},
        {R"({"appSetting": [{"b_mode": 5}]})", 9, {}},
        {R"({"appSetting": "b_mode"})", 9, {}},
        {R"({"b_mode": 5})", 9, {}},
        {R"({})", 9, {}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        Device dev;
        // Set after the device has been initialised, since it starts out in mode 1.
        dev.d.b_mode_ = 9;
        const Json::Value config = Parse(c.config);
        CoutCapture out;
        EXPECT_EQ(dev.d.InitSetting(config), 1) << c.config;
        EXPECT_EQ(dev.d.b_mode_, c.mode) << c.config;
        EXPECT_EQ(out.Lines(), c.lines) << c.config;
        EXPECT_TRUE(out.EveryLineFlushed()) << c.config;
        ASSERT_EQ(dev.HostSteps().size(), 1u) << c.config;
        // The host's step receives the complete configuration, not just the part read here.
        EXPECT_EQ(dev.HostSteps()[0].s1, config.toStyledString()) << c.config;
    }
}

TEST(InitSetting, WritesTheDataIdIntoTheRecordOnEveryCall)
{
    ScratchDir dir;
    Device dev(0x01020304u);
    // The fill makes untouched bytes visible: the id takes four bytes, lowest first, so 0x01020304
    // is stored as 04 03 02 01 and the fifth byte must still be 0xAA.
    std::memset(dev.d.RecordBytes(), 0xAA, sizeof dev.d.data_);
    CoutCapture out;
    dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 0}})"));
    const unsigned char* r = dev.d.RecordBytes();
    EXPECT_EQ(std::vector<unsigned char>(r, r + 5),
              (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01, 0xAA}));
    // 0x01020304 in decimal.
    EXPECT_EQ(out.Lines(), (Lines{"InitSetting 16909060 b_mode_:0"}));

    // Again without any "appSetting": the field is written all the same.
    std::memset(dev.d.RecordBytes(), 0, 4);
    dev.d.InitSetting(Parse("{}"));
    EXPECT_EQ(std::vector<unsigned char>(r, r + 4),
              (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01}));
}

TEST(InitSetting, ReturnsTheHostStepsResult)
{
    for (const char* config : {R"({"use_controller_db": true, "appSetting": {"b_mode": 0}})",
                               R"({"use_controller_db": "x", "appSetting": {"b_mode": 0}})"}) {
        ScratchDir dir;
        Device dev;
        CoutCapture out;
        const int result = dev.d.InitSetting(Parse(config));
        const auto steps = dev.HostSteps();
        ASSERT_EQ(steps.size(), 1u) << config;
        // Compared with the recorded result instead of a constant, so the test holds whatever the
        // host's step answers for the configuration.
        EXPECT_EQ(result, steps[0].result) << config;
        // Nothing may be recorded after the host's step.
        EXPECT_EQ(dev.host.recorder->Ops().back(), "InitSetting") << config;
    }
    ScratchDir dir;
    Device dev;
    CoutCapture out;
    // A fixed value guards against both sides of the comparison above being wrong together. The
    // device is still in its starting mode 1 here, and the absent definition file does not alter
    // the result.
    EXPECT_EQ(dev.d.InitSetting(Parse(R"({"use_controller_db": "x"})")), 0);
}

TEST(InitSetting, ModeOneWithoutAnyFile)
{
    ScratchDir dir;
    Device dev;
    // The rest of the test relies on mode 1 being the starting mode, as its configuration names
    // none.
    ASSERT_EQ(dev.d.b_mode_, 1);
    CoutCapture out;
    EXPECT_EQ(dev.d.InitSetting(Parse(R"({"thresholdSetting": {}})")), 1);
    // The "InitSetting 7 b_mode_:" line is missing because no mode was read.
    EXPECT_EQ(out.Lines(), (Lines{"data_id:7 model:mirelo214k_2 b ini not found",
                                  "parse ini/yaml filename:"}));
    EXPECT_TRUE(out.EveryLineFlushed());
    EXPECT_TRUE(dev.d.ai_signals_.empty());
    EXPECT_EQ(dev.HostSteps().size(), 1u);
}

TEST(InitSetting, ModeOneReadsTheFileNamedByTheDeviceType)
{
    ScratchDir dir;
    dir.Write("ini/mirelo214k_2.ini", kExampleFile);
    // A decoy: its name matches the id, but the main directory is searched first, so none of its
    // entries may show up below.
    dir.Write("ini/varevi/7.ini", "[AI]\nother=999999999,x\n[ALARM]\nb=c\n");
    Device dev;
    CoutCapture out;
    dev.d.InitSetting(Parse("{}"));
    EXPECT_EQ(out.Lines(), (Lines{"parse ini/yaml filename:./ini/mirelo214k_2.ini", "AI 7",
                                  "first:signal_a second:010101001 name:Voltage phase A",
                                  "first:signal_b second:010102001 name:Voltage phase B"}));
    EXPECT_EQ(dev.d.alarm_signals_, (TextMap{{"alarm_a", "010601001"}}));
    EXPECT_EQ(dev.d.ai_signals_.size(), 2u);
}

TEST(InitSetting, ModeOneSecondCallKeepsEarlierKeys)
{
    ScratchDir dir;
    dir.Write("ini/7.ini", kExampleFile);
    Device dev;
    CoutCapture out;
    dev.d.InitSetting(Parse("{}"));
    dir.Write("ini/7.ini", "[AI]\nsignal_b=020202002,B2\n[ALARM]\nalarm_b=x\n");
    dev.d.InitSetting(Parse("{}"));
    // signal_b takes its new value; signal_a and alarm_a stay although the second file no longer
    // has them.
    const AiSignalMap expected = {{"signal_a", {"010101001", "Voltage phase A"}},
                                  {"signal_b", {"020202002", "B2"}}};
    EXPECT_EQ(dev.d.ai_signals_, expected);
    EXPECT_EQ(dev.d.alarm_signals_, (TextMap{{"alarm_a", "010601001"}, {"alarm_b", "x"}}));
}

TEST(InitSetting, ExampleConfigurationInModeFive)
{
    ScratchDir dir;
    Device dev;
    CoutCapture out;
    EXPECT_EQ(dev.d.InitSetting(Parse(kExampleConfig)), 1);
    EXPECT_EQ(dev.d.b_mode_, 5);
    EXPECT_EQ(out.Lines(), (Lines{"InitSetting 7 b_mode_:5"}));
    // The entry is filed under its signal name. Its fields are the id, the limit, the recovery
    // value, a flag that starts false, and the level. The upper limit's id is the configured
    // "0418101" with "001" appended, the lower one's ends in "003".
    EXPECT_EQ(dev.d.up_thresholds_,
              (ThresholdMap{{"temperature", {"0418101001", 40.0f, 38.0f, false, 2}}}));
    EXPECT_EQ(dev.d.low_thresholds_,
              (ThresholdMap{{"temperature", {"0418101003", 5.0f, 7.0f, false, 3}}}));
    EXPECT_TRUE(dev.d.up2_thresholds_.empty());
    EXPECT_TRUE(dev.d.low2_thresholds_.empty());
    EXPECT_TRUE(dev.d.mobile_signal_ids_.empty());
    EXPECT_TRUE(dev.d.ai_signals_.empty());
}

TEST(InitSetting, ExampleConfigurationInModeThree)
{
    ScratchDir dir;
    Device dev;
    Json::Value config = Parse(kExampleConfig);
    // Replaces the example's own mode 5, so the same thresholds are read by the other mode.
    config["appSetting"]["b_mode"] = "3";
    CoutCapture out;
    EXPECT_EQ(dev.d.InitSetting(config), 1);
    // Missing optional members are logged but do not drop the entry; their places between the
    // semicolons stay empty, giving ";0418101;;".
    EXPECT_EQ(out.Lines(), (Lines{"InitSetting 7 b_mode_:3", "here 1", "here 2", "here s1",
                                  "7 NMAlarmID is missing", "7 SignalNumber is missing",
                                  "mobile:s1:;0418101;; level:0 value:0"}));
    EXPECT_TRUE(out.EveryLineFlushed());
    EXPECT_EQ(dev.d.mobile_signal_names_, (TextMap{{"s1", "temperature"}}));
    EXPECT_EQ(dev.d.mobile_signal_ids_, (TextMap{{"s1", ";0418101;;"}}));
    EXPECT_EQ(dev.d.signal_levels_, (std::map<std::string, int>{{"s1", 0}}));
    EXPECT_EQ(dev.d.signal_values_, (std::map<std::string, float>{{"s1", 0.0f}}));
    EXPECT_TRUE(dev.d.up_thresholds_.empty());
}

TEST(InitSetting, SecondCallsByMode)
{
    ScratchDir dir;
    Device dev;
    CoutCapture out;
    dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
        "a": {"ID": "A", "SignalName": "ta", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
        "b": {"ID": "B", "SignalName": "tb", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}}})"));
    ASSERT_EQ(dev.d.up_thresholds_.size(), 2u);
    // Mode 5 starts afresh on each call: "ta" from the first configuration is gone afterwards, and
    // only "tb" with its new limit of 2 remains.
    dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
        "b": {"ID": "B", "SignalName": "tb", "UpValue": 2, "UpReconverValue": 1, "UpAlarmLevel": 1}}})"));
    EXPECT_EQ(dev.d.up_thresholds_, (ThresholdMap{{"tb", {"B001", 2.0f, 1.0f, false, 1}}}));

    // A change of mode leaves the former mode's containers as they are.
    dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
        "a": {"ID": "1"}, "b": {"ID": "2"}}})"));
    EXPECT_EQ(dev.d.up_thresholds_.size(), 1u);
    // Mode 3 adds to what is there: "a" survives although this configuration lacks it, and "b"
    // changes from ";2;;" to ";3;;".
    dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
        "b": {"ID": "3"}}})"));
    EXPECT_EQ(dev.d.mobile_signal_ids_, (TextMap{{"a", ";1;;"}, {"b", ";3;;"}}));
    // Without "b_mode" the mode stays 3.
    dev.d.InitSetting(Parse(R"({"thresholdSetting": {"c": {"ID": "4"}}})"));
    EXPECT_EQ(dev.d.b_mode_, 3);
    EXPECT_EQ(dev.d.mobile_signal_ids_.size(), 3u);
    // One host step for each of the five calls above, whatever their mode.
    EXPECT_EQ(dev.HostSteps().size(), 5u);
}

TEST(InitSetting, ReadingErrorsLeaveBeforeTheHostStepAndKeepWhatWasStored)
{
    struct Case {
        const char* what;
        const char* file;  // ini/7.ini, or nullptr
        const char* config;
        const char* error;  // "ini", "path" or "json"
    };
    // The rows with a definition file name no mode and so run in the starting mode 1. The JSON
    // rows fail because an array or an object has no text form, be it a limit, an id or the mode
    // itself.
    const Case cases[] = {
        {"malformed definition file", "[AI]\ns=010101001,n\ns=010101002,m\n[ALARM]\na=b\n",
         R"({})", "ini"},
        {"definition file without ALARM", "[AI]\ns=010101001,n\n", R"({})", "path"},
        {"definition file with section ai", "[ai]\ns=010101001,n\n[ALARM]\na=b\n", R"({})",
         "path"},
        {"mode 5 threshold as an array", nullptr, R"({"appSetting": {"b_mode": 5},
         "thresholdSetting": {
            "a": {"ID": "A", "SignalName": "s", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
            "b": {"ID": "B", "SignalName": "t", "UpValue": [1], "UpReconverValue": 1, "UpAlarmLevel": 1}}})",
         "json"},
        {"mode 3 id as an object", nullptr, R"({"appSetting": {"b_mode": 3},
         "thresholdSetting": {"a": {"ID": "1"}, "b": {"ID": {"x": 1}}}})", "json"},
        {"b_mode as an array", nullptr, R"({"appSetting": {"b_mode": [5]}})", "json"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        if (c.file) dir.Write("ini/7.ini", c.file);
        Device dev;
        CoutCapture out;
        const Json::Value config = Parse(c.config);
        const std::string kind = c.error;
        // EXPECT_THROW needs the exception type at compile time, so the table's word has to be
        // turned into a branch.
        if (kind == "ini")
            EXPECT_THROW(dev.d.InitSetting(config), boost::property_tree::ini_parser_error)
                << c.what;
        else if (kind == "path")
            EXPECT_THROW(dev.d.InitSetting(config), boost::property_tree::ptree_bad_path)
                << c.what;
        else
            EXPECT_THROW(dev.d.InitSetting(config), Json::LogicError) << c.what;
        // The exception leaves InitSetting() before the host's step, so the host does not see a
        // configuration that could not be read.
        EXPECT_TRUE(dev.HostSteps().empty()) << c.what;
        // The data id went into the record before anything was read.
        EXPECT_EQ(load_le32(dev.d.RecordBytes()), 7u) << c.what;
    }
}

TEST(InitSetting, WhatWasStoredBeforeAnErrorStaysStored)
{
    {
        ScratchDir dir;
        dir.Write("ini/7.ini", "[AI]\ns=010101001,n\n");
        Device dev;
        CoutCapture out;
        EXPECT_THROW(dev.d.InitSetting(Parse("{}")), boost::property_tree::ptree_bad_path);
        // The AI entries are stored before the ALARM section is looked up, and nothing takes them
        // back when that lookup throws.
        EXPECT_EQ(dev.d.ai_signals_, (AiSignalMap{{"s", {"010101001", "n"}}}));
        EXPECT_TRUE(dev.d.alarm_signals_.empty());
        // The summary belongs after a successful read only.
        EXPECT_EQ(out.Lines(), (Lines{"parse ini/yaml filename:./ini/7.ini"}));
    }
    {
        ScratchDir dir;
        Device dev;
        CoutCapture out;
        // JsonCpp visits members in name order, so "a" is complete before "b" fails on its array.
        EXPECT_THROW(dev.d.InitSetting(Parse(R"({"appSetting": {"b_mode": 5},
            "thresholdSetting": {
            "a": {"ID": "A", "SignalName": "s", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
            "b": {"ID": "B", "SignalName": "t", "UpValue": [1], "UpReconverValue": 1, "UpAlarmLevel": 1}}})")),
                     Json::LogicError);
        // The mode, too, keeps its new value after the error, so a later call without "b_mode"
        // would run in mode 5.
        EXPECT_EQ(dev.d.b_mode_, 5);
        EXPECT_EQ(dev.d.up_thresholds_, (ThresholdMap{{"s", {"A001", 1.0f, 1.0f, false, 1}}}));
    }
}
