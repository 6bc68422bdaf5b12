// UniDataDevice: turns a host device class into a device that holds one packed data record,
// sends it to the host as data type N after every completed round, and runs the per-signal
// checks of its device mode.
//
// The template stays thin: everything that does not depend on the record type lives in plain
// functions (settings.h, threshold.h) that are tested on their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "KRVDevice.h"
#include "byte_order.h"

// Alarm id, threshold, recovery value, alarm active, alarm level.
using ThresholdEntry = std::tuple<std::string, float, float, bool, int32_t>;
using ThresholdMap = std::map<std::string, ThresholdEntry>;

template <typename Data, typename Base, int N>
class UniDataDevice : public Base {
public:
    UniDataDevice()
    {
        std::memset(&data_, 0, sizeof data_);
        b_mode_ = 1;
    }

    using Base::LoadFromCache;
    bool LoadFromCache(const unsigned char* bytes, int len) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& config) override;

    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    // Mode-5 check of one threshold map against json_data_ (upper: the Up maps).
    void CheckSignalThresholdMap(ThresholdMap& map, bool upper);
    // Mode-1 report decision: true when a report for signal_id was sent.
    using Base::CheckAOReport;
    bool CheckAOReport(const std::string& alarm_id, const std::string& signal_id, float value);

    unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&data_); }
    const unsigned char* RecordBytes() const
    {
        return reinterpret_cast<const unsigned char*>(&data_);
    }

    Data data_;
    int32_t b_mode_ = 1;
    std::map<std::string, std::string> mobile_signal_ids_;
    std::map<std::string, std::string> mobile_signal_names_;
    std::map<std::string, std::string> alarm_signals_;
    ThresholdMap up_thresholds_;
    ThresholdMap up2_thresholds_;
    ThresholdMap low_thresholds_;
    ThresholdMap low2_thresholds_;
    std::mutex data_mutex_;
    Json::Value json_data_;
    std::map<std::string, std::pair<std::string, std::string>> ai_signals_;
};

#include "UniDataDevice_settings.inl"
#include "UniDataDevice_round.inl"
