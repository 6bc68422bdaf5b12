// UniDataDevice: round completion, threshold checks and cache load.
#pragma once

#include <iostream>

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
    // TODO: per-signal checks of the device mode.
    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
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
void UniDataDevice<Data, Base, N>::CheckSignalThresholdMap(ThresholdMap& /*map*/, bool /*upper*/)
{
}

template <typename Data, typename Base, int N>
bool UniDataDevice<Data, Base, N>::CheckAOReport(const std::string& /*alarm_id*/,
                                                 const std::string& /*signal_id*/,
                                                 float /*value*/)
{
    return false;
}
