// The host device framework: the classes a device plug-in derives from.
//
// A plug-in's device class derives from KRVSocketDevice and overrides the operations below;
// the host drives it through them. What every operation is for, who calls it, when, on which
// thread and what the host does with the result is said at each one. In short, for one device:
//
//   create()  ->  Init  ->  InitSetting  ->  LoadFromCache (once, when a stored record exists)
//     ->  RefreshStatus, again and again, once per period; DeviceIoControl and Get_Value
//         between the polls  ->  delete
//
// Threads. The host calls a device on threads of its own; a plug-in starts none. Distinct
// devices are called on distinct threads at the same time, so devices share nothing (no
// static or global state in a plug-in). devhost never overlaps two calls of one device: set-up,
// restore and every turn (a RefreshStatus, then the turn's commands and queries) run one after
// the other, though not always on the same thread. A site controller may call DeviceIoControl
// and Get_Value from another thread while RefreshStatus runs: whatever those two touch must
// then be atomic or locked (as the host members poll_busy_, data_ready_ and last_round_time_
// are). Set-up, LoadFromCache and the destructor never overlap another call of the device.
//
// Exceptions. The host catches whatever a call raises: devhost reports it (an "error" event),
// does not drive a device whose Init or InitSetting raised, and polls a device whose
// RefreshStatus raised again at its next turn. A query's exception text is its answer.
//
// Records. A device hands the result of each complete poll (a round) to the host as one
// record: raw bytes under a data type number of the plug-in's choosing, through SendSP, and
// keeps it through SaveDeviceHistory. Bytes 0-3 of a record hold the device's data id
// (unsigned 32-bit, little-endian): a host restoring records compares them with the device's
// data id so that no device restores another's record (devhost does so for the record layouts
// it knows). The rest of the layout is the plug-in's.
//
// Descriptors. libmodbus waits for its socket with select(), which cannot take a descriptor
// numbered FD_SETSIZE (1024) or above: FD_SET on it aborts the process (glibc's checked
// FD_SET, which Debian's libmodbus uses; unchecked, it writes past the set). A plug-in cannot
// rule that out alone when several threads open descriptors at once (mirelo214k_2 looks at the
// next free descriptor before its connect, but another thread may take it meanwhile). A host
// that polls devices on several threads must do one of two things:
//   - keep the soft descriptor limit (RLIMIT_NOFILE) at 1024 or below, so that no descriptor
//     can be numbered 1024 or more: a socket beyond it fails (EMFILE) and the poll fails
//     like a refused connect; or
//   - keep device sockets below 1024 itself, as devhost does: it refuses, inside libmodbus's
//     connect, a socket numbered 1024 or more, and bounds the device sockets open at once
//     (--max-sockets).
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
    // The value query: the current value of the variable `name` (index: the device's data id,
    // as devhost passes it) as text. Called by the host between polls (devhost: once per
    // --query NAME after each poll call, on the poll's thread); a controller may call it while
    // a poll runs. A device that has no value to give raises std::out_of_range, whose whole
    // text is the answer: devhost reports it as the "error" of the "query" event.
    // This default answers every query with "数据未就绪", the controller's text for "data not
    // ready" (no round completed yet). The other two answers of the controller's convention:
    // "数据已超时", "data timed out" (the last round is too old), and "不支持变量", "variable
    // not supported". Hosts and operators match these texts byte for byte, so a plug-in uses
    // them as they are.
    virtual std::string Get_Value(unsigned int /*index*/, const std::string& /*name*/) const
    {
        throw std::out_of_range("数据未就绪");
    }
    // The same restore as below, from a text holding the record's bytes.
    virtual bool LoadFromCache(const std::string& bytes)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    // The restore: the host gives back the newest record the device saved (SaveDeviceHistory),
    // so that it has its last values before its first poll. Called once, after InitSetting and
    // before the first RefreshStatus, on the host's start thread, and only when a stored record
    // exists (devhost: in its --history). `bytes` is valid during the call only. True: taken;
    // false: refused (devhost reports it and the device starts from nothing). A device may
    // complete a round with the record (mirelo214k_2 does: it is sent and saved again, and
    // devhost marks what is saved then as a restore).
    virtual bool LoadFromCache(const unsigned char* bytes, int len) = 0;
    // The device's data id (data_id_, set by Init from "data_id"): the host files events,
    // history and restores under it. Any thread, any time after Init.
    virtual uint32_t DataId() const { return data_id_; }
    // The device type the device serves (device_type_, which the device's constructor sets):
    // the host matches a configured device's "type" against it. devhost asks a device made by
    // create() at load time, then deletes that device without any other call.
    virtual const std::string& DeviceType() const { return device_type_; }
    // A control command: `command` with `in_len` input bytes at `in`; the answer goes into
    // `out`, `out_len` bytes large, and `out_bytes` says how many were written. Both buffers
    // are the caller's and valid during the call only. Called by the host between polls
    // (devhost: every --command after the first poll call, on the poll's thread; out holds 256
    // bytes); a controller may send one while a poll runs. The result goes back to whoever
    // sent the command (devhost: the "command" event, with out_bytes bytes of out). A device
    // passes the commands it accepts on to KRVVDevice::DeviceIoControl, the host's own handling,
    // and returns its result.
    virtual int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                                int& out_bytes) = 0;
    // Completes a round. Called by the device itself (from RefreshStatus, LoadFromCache), not
    // by the host: it is where a device stamps its record, hands it over (SendSP), runs its
    // checks and saves it (SaveDeviceHistory). KRVVDevice's version only reports the call.
    virtual void RoundDone() = 0;
    // Whether the device's history goes to the controller's database (use_controller_db_, set
    // by the host's InitSetting from "use_controller_db"). Read by the host.
    virtual bool UseControllerDb() { return use_controller_db_; }
    // The host deletes the device through this, after its last call has returned and with no
    // other call under way; a device closes what it still holds (a connection, a context).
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
    // The host's own versions: nothing restored (false); a command reported and answered 0;
    // a round reported.
    bool LoadFromCache(const unsigned char* bytes, int len) override;
    int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                        int& out_bytes) override;
    void RoundDone() override;

    // The host's per-round reset. A device calls it once per completed round, right after
    // SendSP; the host's version reports the call to the observer (devhost makes no event).
    virtual void Reset();
    // Set-up of a child device of a gateway device, under `parent`, in place of Init. Not
    // called by devhost, which drives no child devices; the host's version keeps the parent
    // and returns 1.
    virtual int InitV(KRVVDevice* parent, unsigned int number, const Json::Value& config);
    // Set-up, the first call after create(): `controller` (held weakly; the host services
    // report through its observer), `number` (the device's place in the configuration, from 0)
    // and `config`, the device's JSON object from the configuration. On the host's start
    // thread, before any other call. The result: 1 when the device can be driven, 0 when its
    // entry cannot be used (devhost: the "init" event; devhost check counts it an error). A
    // device calls its base's Init first (KRVSocketDevice::Init reads "data_id", "ip", "port").
    virtual int Init(std::weak_ptr<KRVController> controller, unsigned int number,
                     const Json::Value& config);
    // The device's settings, right after Init, with the same JSON object: a device reads its
    // own keys, then calls KRVVDevice::InitSetting for the host's ("use_controller_db") and
    // returns that result, 0 when the host refused part of the settings (devhost drives the
    // device anyway). An exception means the device has no settings to work with: devhost
    // does not drive it. A controller may apply settings again later, but never while the
    // device completes a round.
    virtual int InitSetting(const Json::Value& config);
    // Whether the device serves device type `type` (the host's version: type == device_type_).
    virtual bool IsSupportDevice(const std::string& type) const;
    // The child devices of a gateway device: none here. Not called by devhost.
    virtual std::shared_ptr<KRVVDevice> GetChildVDevice(unsigned int /*data_id*/)
    {
        return std::shared_ptr<KRVVDevice>();
    }
    virtual std::vector<std::shared_ptr<KRVVDevice>> GetAllChildVDevices()
    {
        return std::vector<std::shared_ptr<KRVVDevice>>();
    }
    // Host service: takes the record of a completed round, `len` bytes at `data` under
    // `data_type`; `flag` is passed on as it is. The device calls it once per round, from
    // RefreshStatus (or LoadFromCache), on the thread of that call; the bytes need to stay
    // valid during the call only. The host counts a poll call as a completed round only when
    // SendSP is called during the call (devhost: "completed" of the "poll" event, and a
    // "record" event with the bytes). SaveDeviceHistory files the record under the data type
    // of the device's last SendSP. Result 0, of no meaning.
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag);
    // Host services for devices with delayed data, digital outputs, digital and analog inputs
    // and for the values of another data type. This host has none of these: each reports the
    // call and answers 0 or nothing. A polled device does not need them.
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual std::string Get_SP_Value(unsigned int data_type, const std::string& name);

    // Host services that are not virtual. A device calls them during its own calls, on the
    // thread of that call; every one is reported to the controller's observer. Results are of
    // no meaning unless said.
    // Keeps the record in the device's history (devhost: its SQLite history, a "history"
    // event once it is committed). Once per round, after SendSP, with the same bytes.
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    // The host's threshold check of one value (devhost: a "threshold" event).
    int CheckThreshold(const std::string& alarm_id, const std::string& signal_name,
                       const float& value, int flag);
    // The state of one alarm: raised (active) or cleared, with its level and message (devhost:
    // a "threshold_state" event).
    int CheckThresholdBool(int level, const std::string& signal_name, const std::string& alarm_id,
                           const std::string& value_text, const std::string& message, bool active,
                           unsigned short flag);
    // An analog value for the report (devhost: an "ao_report" event). Answers true.
    bool CheckAOReport(const std::string& signal_id, float value);
    // Checks the queued rules at once; true when any fires (devhost: a "batch_check" event).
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

    // Bytes received on the device's socket (`handle`, from StartSocket), for a host that
    // reads that socket: it calls process with each piece received, on its reading thread.
    // The host's version passes them on to process_data and returns its result. devhost reads
    // no device socket and never calls process, process_data or OnConnected: it drives devices
    // by RefreshStatus alone, and a device reads its own link there.
    virtual int process(int handle, unsigned char* data, int len);
    // The device's handling of received bytes (see process); the result goes back to the
    // host. A device that reads its own link answers 1 and ignores them, as mirelo214k_2 does.
    virtual int process_data(int handle, unsigned char* data, int len) = 0;
    // Called by StartSocket once its connection stands, on the thread that called StartSocket,
    // with the new socket; the host's version keeps it in socket_handle_.
    virtual void OnConnected(int handle);
    // The poll: at most one round per call (connect, read, release the link, complete the
    // round through RoundDone). Called by the host only, once per period (devhost: --period-ms,
    // on one of its worker threads, each device at a phase of its own within the period).
    // devhost never overlaps two calls of one device: a turn whose call is still running is
    // skipped; successive calls may come on different threads. The call counts as a completed
    // round only when SendSP is called during it (devhost: "completed" of the "poll" event);
    // otherwise it counts as a failed poll, with the reason devhost saw on the link. The
    // result is not used. A call that waits long on its link is moved to a thread of its own,
    // so that it holds up no other device.
    virtual int RefreshStatus();
    // Host service: connects to `ip`:`port` over TCP (blocking), closes the socket held
    // before, calls OnConnected with the new one and returns it; -1 when it fails.
    virtual int StartSocket(const std::string& ip, unsigned short port);
    // Host service: closes `handle`; socket_handle_ is cleared when it is that one.
    virtual int CloseSocket(int handle);
    // Host service: sends on socket_handle_, or on `handle`: the number of bytes sent, or -1.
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

    // The socket of StartSocket, or -1. Closed by the host's destructor when still open.
    int socket_handle_ = -1;
    // The field device's address and port, set by Init from "ip" and "port".
    std::string device_ip_;
    uint16_t device_port_ = 0;
    // The Modbus unit id: 0 from the host; the device sets the one it uses.
    uint8_t unit_id_ = 0;
    // Non-zero while a poll is under way; the device's own marker. Atomic: a control command
    // on another thread may write it.
    std::atomic<int32_t> poll_busy_{0};
};
