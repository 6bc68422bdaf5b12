// Round completion: the order of the host calls, the checks of each device mode, the rule
// queue and the batch flag.
#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KRVTime.h"
#include "mirelo214k_2.h"
#include "recorder.h"

namespace {

// The 7-byte stamp follows the 1312 bytes of id and registers and ends the record.
constexpr std::size_t kRecordSize = 1319;
constexpr std::size_t kStampOffset = 1312;

// The driver's own GenJsonData leaves json_data_ alone; this one hands the values a test
// prepared to the checks, as a device that decodes its record would.
class ValueDevice : public mirelo214k_2 {
public:
    // RoundDone calls this in modes 1 and 5. With set_values off, json_data_ stays as it was, null
    // on a new device. set_batch_flag raises the batch flag from inside the round, which a test
    // cannot do from outside once RoundDone is running.
    void GenJsonData() override
    {
        ++gen_calls;
        if (set_values) json_data_ = values;
        if (set_batch_flag) batch_check_result_ = true;
    }

    Json::Value values;
    bool set_values = true;
    bool set_batch_flag = false;
    int gen_calls = 0;
};

struct RoundFixture : ::testing::Test {
    // Init must succeed before a test body runs; the ASSERT in SetUp makes gtest skip the body
    // otherwise.
    void SetUp() override { ASSERT_EQ(d.Init(host.controller, 1, DeviceConfig(1001)), 1); }

    // Drops the entries recorded by SetUp's Init and keeps the order of the rest, so a test can
    // compare the exact sequence of a round's calls.
    std::vector<std::string> OpsAfterInit() const
    {
        std::vector<std::string> ops = host.recorder->Ops();
        ops.erase(std::remove(ops.begin(), ops.end(), "Init"), ops.end());
        return ops;
    }

    // Declared before the device and so destroyed after it: the recorder and controller outlive
    // the device that was initialised with them.
    RecordingHost host;
    ValueDevice d;
};

using Ops = std::vector<std::string>;

}  // namespace

TEST_F(RoundFixture, StampsSendsAndSavesTheRecordInEveryMode)
{
    // Modes 1 and 5 run checks, 2 and 3 do not, and 42 has no checks of its own. With no signals
    // or thresholds defined, the host calls are the same for each.
    for (int mode : {1, 2, 3, 5, 42}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Removes the Init entries and the calls of the previous mode, so the full list of calls
        // can be compared below.
        host.recorder->Clear();
        d.b_mode_ = mode;
        d.gen_calls = 0;
        // The pattern depends on the mode, so a record kept from the previous pass cannot match.
        // The stamp bytes are left out because RoundDone writes them.
        for (std::size_t i = 0; i < kStampOffset; ++i)
            d.RecordBytes()[i] = static_cast<unsigned char>(i * 7 + mode);

        d.RoundDone();

        EXPECT_TRUE(d.data_ready_);
        EXPECT_EQ(d.round_state_, 1);
        // The stamp in the record and last_round_time_ must be the same time. The next line rules
        // out a match between two unset times.
        EXPECT_EQ(decode_ttime(d.RecordBytes() + kStampOffset), d.last_round_time_.load());
        EXPECT_FALSE(d.last_round_time_.load().is_special());
        const std::vector<unsigned char> record(d.RecordBytes(), d.RecordBytes() + kRecordSize);

        EXPECT_EQ(host.recorder->Ops(),
                  (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
        const auto sent = host.recorder->CallsOf("SendSP");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].i1, 5156);
        EXPECT_EQ(sent[0].i2, 1319);
        EXPECT_FALSE(sent[0].flag);
        EXPECT_EQ(sent[0].bytes, record) << "the record goes out already stamped";
        const auto saved = host.recorder->CallsOf("SaveDeviceHistory");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].i1, 1319);
        EXPECT_EQ(saved[0].bytes, record);
        EXPECT_EQ(d.gen_calls, (mode == 1 || mode == 5) ? 1 : 0);
    }
}

TEST_F(RoundFixture, ModesWithoutChecksLeaveDefinitionsAndValuesAlone)
{
    d.ai_signals_["temp"] = {"010101001", "Temperature"};
    // The value 45 is above the limit of 40, so a check that ran by mistake would have something
    // to act on. Element 3 of the entry is the flag that must stay false.
    d.up_thresholds_["temp"] = ThresholdEntry{"T001", 40.0f, 38.0f, false, 1};
    d.values["temp"] = 45.0;
    for (int mode : {2, 3, 0, -1, 42}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        host.recorder->Clear();
        d.b_mode_ = mode;
        d.RoundDone();
        EXPECT_EQ(d.gen_calls, 0);
        // Null shows that the values were not touched at all, since even a lookup by key through
        // the non-const operator[] would turn json_data_ into an object.
        EXPECT_TRUE(d.json_data_.isNull());
        EXPECT_FALSE(std::get<3>(d.up_thresholds_["temp"]));
        EXPECT_EQ(host.recorder->Ops(),
                  (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    }
}

TEST_F(RoundFixture, ModeOneChecksEachSignalUnderItsAlarmIdAndReportsUnderItsSignalId)
{
    d.b_mode_ = 1;
    // The alarm id is the signal id with its fourth character changed from 1 to 6: 010101001
    // becomes 010601001. Thresholds are checked under the alarm id and reports are made under the
    // signal id.
    d.ai_signals_["temp"] = {"010101001", "Temperature"};
    d.ai_signals_["hum"] = {"010102001", "Humidity"};
    d.ai_signals_["zzz"] = {"010103001", "Missing"};
    d.values["temp"] = 25.5;
    d.values["hum"] = 60;
    KRVVDevice::BAOSetting report;
    report.absolute_on = true;
    report.absolute_delta = 1.0f;
    report.last_report_value = 0.0f;
    report.last_report_time = 0;
    // Settings stored under the alarm id must still lead to a report for temp, and the round then
    // has to keep them under the signal id with the reported value 25.5. Humidity has no settings
    // under either id, so it gets a threshold check but no report.
    d.bao_settings_["010601001"] = report;  // temp: settings under the alarm id only

    d.RoundDone();

    // Keys in ascending order: hum, temp, zzz (no value: no call).
    EXPECT_EQ(OpsAfterInit(), (Ops{"SendSP", "Reset", "CheckThreshold", "CheckThreshold",
                                   "CheckAOReport", "DoBatchCheckThreshold",
                                   "SaveDeviceHistory"}));
    const auto checks = host.recorder->CallsOf("CheckThreshold");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].s1, "010602001");
    EXPECT_EQ(checks[0].s2, "Humidity");
    // The value was set as the integer 60 and reaches the host as a float.
    EXPECT_EQ(checks[0].value, 60.0f);
    EXPECT_EQ(checks[0].i1, 1);
    EXPECT_EQ(checks[1].s1, "010601001");
    EXPECT_EQ(checks[1].s2, "Temperature");
    EXPECT_EQ(checks[1].value, 25.5f);
    EXPECT_EQ(checks[1].i1, 1);
    const auto reports = host.recorder->CallsOf("CheckAOReport");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].s1, "010101001");
    EXPECT_EQ(reports[0].value, 25.5f);
    EXPECT_EQ(d.bao_settings_.count("010101001"), 1u);
    EXPECT_EQ(d.bao_settings_.at("010101001").last_report_value, 25.5f);
    EXPECT_EQ(d.ai_signals_.at("temp").first, "010101001") << "the signal id stays as it was";
    // Looking up a missing key through jsoncpp's non-const operator[] adds it with a null value.
    // The signal without a value therefore leaves a member behind, though no check is made for it.
    EXPECT_TRUE(d.json_data_.isMember("zzz"));
    EXPECT_TRUE(d.json_data_["zzz"].isNull());
}

TEST_F(RoundFixture, ModeOneWithNullValuesAddsNullMembersAndChecksNothing)
{
    d.b_mode_ = 1;
    // GenJsonData then leaves json_data_ null. The first lookup by key turns it into an object,
    // and each signal adds one null member.
    d.set_values = false;
    d.ai_signals_["temp"] = {"010101001", "Temperature"};
    d.ai_signals_["hum"] = {"010102001", "Humidity"};
    ASSERT_TRUE(d.json_data_.isNull());

    d.RoundDone();

    EXPECT_EQ(d.gen_calls, 1);
    ASSERT_TRUE(d.json_data_.isObject());
    EXPECT_EQ(d.json_data_.getMemberNames(), (std::vector<std::string>{"hum", "temp"}));
    EXPECT_TRUE(d.json_data_["hum"].isNull());
    EXPECT_TRUE(d.json_data_["temp"].isNull());
    EXPECT_EQ(OpsAfterInit(),
              (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
}

TEST_F(RoundFixture, ModeFiveChecksTheFourMapsInOrder)
{
    d.b_mode_ = 5;
    // The maps are filled in the reverse of the expected order, so the order of the ids below must
    // come from RoundDone itself. The value 20 crosses none of the four limits: the check is
    // called for each entry, whether it fires or not.
    d.low2_thresholds_["temp"] = ThresholdEntry{"T004", 0.0f, 2.0f, false, 4};
    d.low_thresholds_["temp"] = ThresholdEntry{"T003", 5.0f, 7.0f, false, 3};
    d.up2_thresholds_["temp"] = ThresholdEntry{"T002", 50.0f, 48.0f, false, 2};
    d.up_thresholds_["temp"] = ThresholdEntry{"T001", 40.0f, 38.0f, false, 1};
    d.values["temp"] = 20;

    d.RoundDone();

    EXPECT_EQ(OpsAfterInit(), (Ops{"SendSP", "Reset", "CheckThresholdBool", "CheckThresholdBool",
                                   "CheckThresholdBool", "CheckThresholdBool",
                                   "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    std::vector<std::string> ids;
    // s2 of a CheckThresholdBool call holds the threshold's id, which tells the four otherwise
    // equal calls apart.
    for (const auto& c : host.recorder->CallsOf("CheckThresholdBool")) ids.push_back(c.s2);
    EXPECT_EQ(ids, (std::vector<std::string>{"T001", "T002", "T003", "T004"}));
}

TEST_F(RoundFixture, ModeFiveWithEmptyMapsChecksNothing)
{
    d.b_mode_ = 5;
    d.values["temp"] = 20;
    d.RoundDone();
    EXPECT_EQ(d.gen_calls, 1);
    EXPECT_EQ(OpsAfterInit(),
              (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
}

TEST_F(RoundFixture, CountsPassesAndEmptiesTheRuleQueue)
{
    // Mode 2 runs no checks of its own, which leaves the rule queue as the one thing that varies
    // here.
    d.b_mode_ = 2;
    d.rule_values_ = {rule_value{"r1", "s1", 1.0f, 2.0f, true},
                      rule_value{"r2", "s2", 1.0f, 2.0f, true},
                      rule_value{"r3", "s3", 1.0f, 2.0f, true}};
    ::testing::internal::CaptureStdout();
    d.RoundDone();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "rvSize is 3\n");
    const auto batch = host.recorder->CallsOf("DoBatchCheckThreshold");
    ASSERT_EQ(batch.size(), 1u);
    // The host must be given the size from before the queue is emptied, so clearing it any earlier
    // would pass 0 instead of 3.
    EXPECT_EQ(batch[0].i1, 3);
    EXPECT_TRUE(d.rule_values_.empty());

    ::testing::internal::CaptureStdout();
    // Nothing has been queued since, so a count other than 0 would mean that rules of the last
    // round are evaluated twice.
    d.RoundDone();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rvSize is 0\n");
}

TEST_F(RoundFixture, BatchFlagHoldsTheOutcomeOfThisRoundOnly)
{
    // The two numbers are compared with each other: 3.0 against 2.0 fires, 1.0 against 2.0 does
    // not.
    const rule_value firing{"r1", "s1", 3.0f, 2.0f, true};
    const rule_value quiet{"r2", "s2", 1.0f, 2.0f, true};
    const struct {
        const char* what;
        bool before;
        bool rule_fires;
        bool set_during_checks;
        bool after;
    } cases[] = {
        {"a rule fires", false, true, false, true},
        {"no rule fires", false, false, false, false},
        {"an earlier true does not survive", true, false, false, false},
        {"set during the checks of this round", false, false, true, true},
    };
    d.b_mode_ = 5;
    for (const auto& c : cases) {
        d.batch_check_result_ = c.before;
        d.set_batch_flag = c.set_during_checks;
        // Queued again for each case because the completed round before it emptied the queue.
        d.rule_values_ = {c.rule_fires ? firing : quiet};
        d.RoundDone();
        EXPECT_EQ(d.batch_check_result_, c.after) << c.what;
    }
}

TEST_F(RoundFixture, AnExceptionInTheChecksSkipsTheRestAndReleasesTheLock)
{
    d.b_mode_ = 1;
    d.ai_signals_["temp"] = {"010101001", "Temperature"};
    d.values["temp"] = "42";  // a text cannot be read as a float
    d.rule_values_ = {rule_value{"r1", "s1", 1.0f, 2.0f, true}};

    // The exception has to reach the caller; a round that swallowed it would go on to the batch
    // check and the history.
    EXPECT_THROW(d.RoundDone(), Json::LogicError);

    EXPECT_TRUE(d.data_mutex_.try_lock()) << "the mutex is released on the way out";
    // The probe above took the mutex itself, so it has to be given back.
    d.data_mutex_.unlock();
    // SendSP and Reset come before the checks and have already happened, as has setting the ready
    // flag. The batch check and the history come after them, so a round that fails here is sent to
    // the host but not saved.
    EXPECT_EQ(OpsAfterInit(), (Ops{"SendSP", "Reset"}));
    EXPECT_EQ(d.rule_values_.size(), 1u) << "the queue is emptied only by a complete round";
    EXPECT_TRUE(d.data_ready_);
}
