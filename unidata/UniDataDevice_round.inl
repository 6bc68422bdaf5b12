// UniDataDevice: round completion, threshold checks and cache load.
#pragma once

#include "log_line.h"
#include "threshold.h"

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::RoundDone()
{
    this->data_ready_ = true;
    this->last_round_time_ = boost::posix_time::second_clock::local_time();
    const ttime_t stamp = get_ttime(this->last_round_time_.load());
    static_assert(sizeof(data_.round_stamp) == sizeof(ttime_t), "stamp width");
    std::memcpy(data_.round_stamp, stamp.data(), stamp.size());
    Base::SendSP(N, RecordBytes(), sizeof(Data), false);
    this->Reset();
    this->round_state_ = 1;
    this->batch_check_result_ = false;
    this->RunCheckThreshold();

    if (b_mode_ == 1) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(data_mutex_);
        for (const auto& signal : ai_signals_) {
            const std::string& key = signal.first;
            const std::string& signal_id = signal.second.first;
            const std::string& signal_name = signal.second.second;
            const std::string alarm_id = ModeOneAlarmId(signal_id);
            // The adding lookup: every signal key stays in json_data_ as a member, null until
            // a value arrives for it.
            if (json_data_[key].isNull()) continue;
            const float value = json_data_[key].asFloat();
            Base::CheckThreshold(alarm_id, signal_name, value, 1);
            CheckAOReport(alarm_id, signal_id, json_data_[key].asFloat());
        }
    } else if (b_mode_ == 5) {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(data_mutex_);
        CheckSignalThresholdMap(up_thresholds_, true);
        CheckSignalThresholdMap(up2_thresholds_, true);
        CheckSignalThresholdMap(low_thresholds_, false);
        CheckSignalThresholdMap(low2_thresholds_, false);
    }

    LogLine("rvSize is ", this->rule_values_.size());
    if (Base::DoBatchCheckThreshold(this->rule_values_) || this->batch_check_result_)
        this->batch_check_result_ = true;
    Base::SaveDeviceHistory(RecordBytes(), sizeof(Data));
    this->rule_values_.clear();
}

template <typename Data, typename Base, int N>
bool UniDataDevice<Data, Base, N>::LoadFromCache(const unsigned char* bytes, int len)
{
    if (bytes == nullptr || len != static_cast<int>(sizeof(Data))) return false;
    std::memcpy(&data_, bytes, sizeof(Data));
    this->data_ready_ = true;
    this->RoundDone();
    return true;
}

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::CheckSignalThresholdMap(ThresholdMap& map, bool upper)
{
    const Json::Value& values = json_data_;
    for (auto& entry : map) {
        const std::string& signal_name = entry.first;
        ThresholdEntry& threshold = entry.second;
        const Json::Value* member =
            values.find(signal_name.data(), signal_name.data() + signal_name.size());
        if (member == nullptr) continue;
        const Json::ValueType type = member->type();
        if (type != Json::intValue && type != Json::uintValue && type != Json::realValue)
            continue;

        const float value = member->asFloat();
        bool& active = std::get<3>(threshold);
        active = NextAlarmActive(active, value, std::get<1>(threshold), std::get<2>(threshold),
                                 upper);
        const std::string message =
            active ? AlarmMessage(value, std::get<1>(threshold), upper) : std::string();
        Base::CheckThresholdBool(std::get<4>(threshold), signal_name, std::get<0>(threshold),
                                 ValueText(value), message, active, 1);
    }
}

template <typename Data, typename Base, int N>
bool UniDataDevice<Data, Base, N>::CheckAOReport(const std::string& alarm_id,
                                                 const std::string& signal_id, float value)
{
    auto& settings = this->bao_settings_;
    auto it = settings.find(signal_id);
    if (it == settings.end()) {
        // Report settings may be configured under the alarm id; the signal id then gets its
        // own copy, whose last report evolves apart from the original.
        const auto from = settings.find(alarm_id);
        if (from == settings.end()) return false;
        const KRVVDevice::BAOSetting copy = from->second;
        it = settings.emplace(signal_id, copy).first;
    }
    KRVVDevice::BAOSetting& s = it->second;
    if (!ReportDue(s, value, EpochSecondsNow())) return false;
    s.last_report_value = value;
    s.last_report_time = static_cast<uint32_t>(EpochSecondsNow());
    Base::CheckAOReport(signal_id, value);
    return true;
}
