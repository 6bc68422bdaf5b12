// The host observer of devhost: turns every host service call of every device into a happening
// for the outputs, hands saved records to the history, and keeps the device's state on the board
// up to date (records handed over, the last stamp). Called from the poll threads of all devices
// at once.
#pragma once

#include <map>
#include <mutex>

#include "HostObserver.h"
#include "happenings/happening.h"

class DeviceState;
class FanOut;
class HistorySink;

class DevhostObserver : public HostObserver {
public:
    // history may be null: records are then reported as not stored.
    DevhostObserver(FanOut& fan_out, HistorySink* history);

    // Calls of a device that is not tracked are reported under its DataId() and counted nowhere.
    void Track(const KRVVDevice& device, DeviceState& state);
    void Untrack(const KRVVDevice& device);

    void OnInit(const KRVVDevice& d, unsigned int number, const Json::Value& config,
                int result) override;
    void OnInitSetting(const KRVVDevice& d, const Json::Value& config, int result) override;
    void OnError(const KRVVDevice& d, const std::string& during,
                 const std::string& message) override;
    void OnSendSP(const KRVVDevice& d, int data_type, const unsigned char* data, unsigned int len,
                  bool flag) override;
    void OnSaveDeviceHistory(const KRVVDevice& d, const unsigned char* data,
                             unsigned int len) override;
    void OnCheckThreshold(const KRVVDevice& d, const std::string& alarm_id,
                          const std::string& signal_name, float value, int flag) override;
    void OnCheckThresholdBool(const KRVVDevice& d, int level, const std::string& signal_name,
                              const std::string& alarm_id, const std::string& value_text,
                              const std::string& message, bool active,
                              unsigned short flag) override;
    void OnCheckAOReport(const KRVVDevice& d, const std::string& signal_id, float value) override;
    void OnDoBatchCheckThreshold(const KRVVDevice& d, const std::vector<rule_value>& rules,
                                 bool result) override;

private:
    DeviceState* StateOf(const KRVVDevice& d) const;
    uint32_t IdOf(const KRVVDevice& d) const;
    // Never lets an exception reach the plug-in's code that called the host service.
    void PublishSafely(const KRVVDevice& d, HappeningBody body) noexcept;

    FanOut& fan_out_;
    HistorySink* history_;
    mutable std::mutex devices_mutex_;
    std::map<const KRVVDevice*, DeviceState*> devices_;
};
