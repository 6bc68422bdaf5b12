// The host device framework: the classes a device plug-in derives from.
//
// The order of the virtual operations below is the binary interface between the host and its
// plug-ins: a plug-in built against these declarations is called through these slots. Never
// reorder, insert or remove a virtual operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "KRVApi.h"
#include "KRVController.h"
#include "KRVTime.h"

class KRVVDevice;
class HostObserver;

// One rule queued for the host's batch threshold check: the rule fires when value is above
// limit (upper) or below it (!upper).
struct KRV_API rule_value {
    std::string rule_id;
    std::string signal_id;
    float value = 0.0f;
    float limit = 0.0f;
    bool upper = true;
};

class KRV_API VDeviceInterface {
public:
    // The value query. This default answers every query with "data not ready".
    virtual std::string Get_Value(unsigned int /*index*/, const std::string& /*name*/) const
    {
        throw std::out_of_range("数据未就绪");
    }
    virtual bool LoadFromCache(const std::string& bytes)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    virtual bool LoadFromCache(const unsigned char* bytes, int len) = 0;
    virtual uint32_t DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                                int& out_bytes) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return use_controller_db_; }
    virtual ~VDeviceInterface();

    uint32_t data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};

class KRV_API KRVVDevice : public VDeviceInterface {
public:
    // Report settings of one signal for CheckAOReport.
    struct KRV_API BAOSetting {
        BAOSetting() : absolute_on(false), percent_on(false), period_on(false) {}
        bool absolute_on;
        float absolute_delta;
        bool percent_on;
        float percent_delta;
        bool period_on;
        float period_minutes;
        uint32_t last_report_time;
        float last_report_value;
    };

    KRVVDevice();
    ~KRVVDevice() override;

    KRVVDevice(const KRVVDevice&) = delete;
    KRVVDevice& operator=(const KRVVDevice&) = delete;

    using VDeviceInterface::LoadFromCache;
    bool LoadFromCache(const unsigned char* bytes, int len) override;
    int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                        int& out_bytes) override;
    void RoundDone() override;

    virtual void Reset();
    virtual int InitV(KRVVDevice* parent, unsigned int number, const Json::Value& config);
    virtual int Init(std::weak_ptr<KRVController> controller, unsigned int number,
                     const Json::Value& config);
    virtual int InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<KRVVDevice> GetChildVDevice(unsigned int /*data_id*/)
    {
        return std::shared_ptr<KRVVDevice>();
    }
    virtual std::vector<std::shared_ptr<KRVVDevice>> GetAllChildVDevices()
    {
        return std::vector<std::shared_ptr<KRVVDevice>>();
    }
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual std::string Get_SP_Value(unsigned int data_type, const std::string& name);

    // Host services that are not virtual.
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    int CheckThreshold(const std::string& alarm_id, const std::string& signal_name,
                       const float& value, int flag);
    int CheckThresholdBool(int level, const std::string& signal_name, const std::string& alarm_id,
                           const std::string& value_text, const std::string& message, bool active,
                           unsigned short flag);
    bool CheckAOReport(const std::string& signal_id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);

    // The observer of the controller given to Init, or null.
    std::shared_ptr<HostObserver> Observer() const;

    // Host members. Plain members, written by the host and by the driver. The three that a
    // control command or a value query touches from another thread are atomic.
    std::map<std::string, BAOSetting> bao_settings_;
    uint16_t round_state_ = 0;
    std::atomic<boost::posix_time::ptime> last_round_time_{boost::posix_time::ptime()};
    std::atomic<bool> data_ready_{false};
    std::vector<rule_value> rule_values_;
    bool batch_check_result_ = false;
    std::map<std::string, int> signal_levels_;
    std::map<std::string, float> signal_values_;

protected:
    // Reports a failure of a host service to the observer.
    void ReportError(const std::string& during, const std::string& message) const;

    std::weak_ptr<KRVController> controller_;
    KRVVDevice* parent_ = nullptr;
};

class KRV_API KRVSocketDevice : public KRVVDevice {
public:
    KRVSocketDevice();
    ~KRVSocketDevice() override;

    // Reads "data_id", "ip" and "port" from the configuration. Returns 1, or 0 (and reports an
    // error to the observer) when one is missing or out of range.
    int Init(std::weak_ptr<KRVController> controller, unsigned int number,
             const Json::Value& config) override;

    virtual int process(int handle, unsigned char* data, int len);
    virtual int process_data(int handle, unsigned char* data, int len) = 0;
    virtual void OnConnected(int handle);
    virtual int RefreshStatus();
    virtual int StartSocket(const std::string& ip, unsigned short port);
    virtual int CloseSocket(int handle);
    virtual int SendSocketData(const unsigned char* data, unsigned int len)
    {
        return SendSocketData(socket_handle_, data, len);
    }
    virtual int SendSocketData(int handle, const unsigned char* data, unsigned int len);
    virtual int SendSocketData(const std::vector<boost::asio::const_buffer>& buffers)
    {
        return SendSocketData(socket_handle_, buffers);
    }
    virtual int SendSocketData(int handle, const std::vector<boost::asio::const_buffer>& buffers);

    int socket_handle_ = -1;
    std::string device_ip_;
    uint16_t device_port_ = 0;
    uint8_t unit_id_ = 0;
    std::atomic<int32_t> poll_busy_{0};
};
