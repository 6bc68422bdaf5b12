// The host observer of devhost: turns every host service call of every device into an event,
// stores saved records in the history, and keeps per device what the scheduler and the
// summary need to know (records handed over, the last stamp). Called from the worker threads
// of all devices at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "HostObserver.h"
#include "event_sink.h"

class HistoryStore;

// What the observer learns of one device. A device's calls never overlap, so only the atomics
// are shared with other threads while it runs; the stamp has a lock for the summary's sake.
struct DeviceLedger {
    explicit DeviceLedger(uint32_t id) : data_id(id) {}

    const uint32_t data_id;
    std::atomic<uint64_t> records_sent{0};      // SendSP calls: one per completed round
    std::atomic<uint64_t> history_failures{0};  // records that could not be stored
    std::atomic<int32_t> last_data_type{0};

    std::optional<std::string> LastStamp() const;
    void SetLastStamp(std::optional<std::string> stamp);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_stamp_;
};

class EventWriter : public HostObserver {
public:
    // history may be null: records are then reported but not stored.
    EventWriter(EventSink& sink, HistoryStore* history);

    // Calls of a device that is not tracked are reported under its DataId() and counted nowhere.
    void Track(const KRVVDevice& device, DeviceLedger& ledger);
    void Untrack(const KRVVDevice& device);

    // An event of devhost's own (poll, command, query, ...).
    void Emit(const std::string& name, uint32_t device, Json::Value fields);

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
    DeviceLedger* LedgerOf(const KRVVDevice& d) const;
    uint32_t IdOf(const KRVVDevice& d) const;
    // Never lets an exception reach the plug-in's code that called the host service.
    void EmitSafely(const std::string& name, uint32_t device, Json::Value fields) noexcept;

    EventSink& sink_;
    HistoryStore* history_;
    mutable std::mutex devices_mutex_;
    std::map<const KRVVDevice*, DeviceLedger*> devices_;
};
