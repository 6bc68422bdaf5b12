// A host observer that records every service call, for tests to inspect.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostObserver.h"
#include "KRVController.h"
#include "KRVDevice.h"

struct RecordedCall {
    std::string op;            // "SendSP", "Reset", "SaveDeviceHistory", "CheckThreshold", ...
    uint32_t device = 0;       // DataId() of the calling device
    std::string s1, s2, s3, s4;  // string arguments in order (ids, names, texts)
    float value = 0.0f;        // float argument
    int i1 = 0, i2 = 0;        // integer arguments in order (data type, level, command, flag)
    bool flag = false;         // bool argument
    int result = 0;            // the host's result, where it has one
    std::vector<unsigned char> bytes;  // record or payload bytes
};

class Recorder : public HostObserver {
public:
    std::vector<RecordedCall> Calls() const;
    std::vector<RecordedCall> CallsOf(const std::string& op) const;
    std::vector<std::string> Ops() const;  // the op names in call order
    void Clear();

    void OnInit(const KRVVDevice& d, unsigned int number, const Json::Value& config,
                int result) override;
    void OnInitSetting(const KRVVDevice& d, const Json::Value& config, int result) override;
    void OnError(const KRVVDevice& d, const std::string& during,
                 const std::string& message) override;
    void OnSendSP(const KRVVDevice& d, int data_type, const unsigned char* data, unsigned int len,
                  bool flag) override;
    void OnReset(const KRVVDevice& d) override;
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
    void OnDeviceIoControl(const KRVVDevice& d, int command, const void* in, int in_len,
                           const void* out, int out_len, int out_bytes, int result) override;
    void OnHostCall(const KRVVDevice& d, const std::string& operation) override;

private:
    static RecordedCall Make(const std::string& op, const KRVVDevice& d);
    void Add(RecordedCall c);
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
};

// A controller with a Recorder installed.
struct RecordingHost {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<KRVController> controller = std::make_shared<KRVController>(recorder);
};

// A device configuration for Init: {"data_id": id, "ip": ip, "port": port}.
Json::Value DeviceConfig(uint32_t data_id, const std::string& ip = "127.0.0.1", int port = 502);
