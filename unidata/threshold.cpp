#include "threshold.h"

#include <chrono>
#include <cmath>

#include <boost/lexical_cast.hpp>

std::string ValueText(float value)
{
    return boost::lexical_cast<std::string>(value);
}

std::string ModeOneAlarmId(const std::string& signal_id)
{
    std::string alarm_id = signal_id;
    if (alarm_id.size() > 3) alarm_id[3] = '6';
    if (alarm_id.size() > 8) alarm_id[8] = '1';
    return alarm_id;
}

bool NextAlarmActive(bool active, float value, float threshold, float recovery, bool upper)
{
    if (!active) return upper ? value >= threshold : value <= threshold;
    return upper ? !(value <= recovery) : !(value >= recovery);
}

std::string AlarmMessage(float value, float threshold, bool upper)
{
    return "当前值" + ValueText(value) + (upper ? "高于阈值:" : "低于阈值:") + ValueText(threshold);
}

namespace {

bool AbsoluteChange(const KRVVDevice::BAOSetting& s, float value)
{
    const float upper = s.last_report_value + s.absolute_delta;
    const float lower = s.last_report_value - s.absolute_delta;
    return value > upper || value < lower;
}

// The bounds are a percentage of the last value's magnitude, so that a negative last value
// gets an upper bound above it and a lower bound below it, as a positive one does.
bool RelativeChange(const KRVVDevice::BAOSetting& s, float value)
{
    const float last = s.last_report_value;
    float upper;
    float lower;
    if (last >= 0.0f) {
        upper = last * (s.percent_delta + 100.0f) / 100.0f;
        lower = last * (100.0f - s.percent_delta) / 100.0f;
    } else {
        const float margin = std::fabs(last) * s.percent_delta / 100.0f;
        upper = last + margin;
        lower = last - margin;
    }
    return value > upper || value < lower;
}

// Present-day epoch seconds need 31 bits, more than a float holds exactly, so the elapsed time
// is counted in integers and only the period, which may be fractional, in double.
bool PeriodPassed(const KRVVDevice::BAOSetting& s, int64_t now_seconds)
{
    const int64_t elapsed = now_seconds - static_cast<int64_t>(s.last_report_time);
    return static_cast<double>(elapsed) > static_cast<double>(s.period_minutes) * 60.0;
}

}  // namespace

bool ReportDue(const KRVVDevice::BAOSetting& s, float value, int64_t now_seconds)
{
    if (s.absolute_on && AbsoluteChange(s, value)) return true;
    if (s.percent_on && RelativeChange(s, value)) return true;
    if (s.period_on && PeriodPassed(s, now_seconds)) return true;
    return false;
}

int64_t EpochSecondsNow()
{
    using std::chrono::system_clock;
    return std::chrono::duration_cast<std::chrono::seconds>(
               system_clock::now().time_since_epoch())
        .count();
}
