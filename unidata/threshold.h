// The record-independent parts of the per-signal checks: value texts, alarm ids, the
// hysteresis of one threshold and the analog-value report decision.
#pragma once

#include <cstdint>
#include <string>

#include "KRVDevice.h"

// A float as the host expects it in threshold states and messages: the text
// boost::lexical_cast<std::string> gives ("0.100000001", "1e+10", "inf", "-nan").
std::string ValueText(float value);

// The id under which a mode-1 signal's threshold state is reported: the signal id with its
// fourth character set to '6' and its ninth to '1'. Characters the id does not have are left
// out rather than written past its end.
std::string ModeOneAlarmId(const std::string& signal_id);

// One round of a threshold's hysteresis. An inactive alarm rises when the value reaches the
// threshold; an active one clears when the value gets back to the recovery value. Upper
// thresholds look upwards, lower ones downwards; a NaN passes neither test.
bool NextAlarmActive(bool active, float value, float threshold, float recovery, bool upper);

// The message of an active alarm: "当前值45高于阈值:40" (upper) or "当前值3低于阈值:5" (lower).
std::string AlarmMessage(float value, float threshold, bool upper);

// Whether value is to be reported again under the settings s at now_seconds (seconds since
// the epoch): by absolute change, by relative change or because the report period has passed.
bool ReportDue(const KRVVDevice::BAOSetting& s, float value, int64_t now_seconds);

// The current time in seconds since the epoch, as report times are kept.
int64_t EpochSecondsNow();
