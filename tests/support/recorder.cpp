/*
 * Turns host callbacks into RecordedCall entries that a test reads back afterwards. A callback
 * starts its entry with Make, which sets the operation name and device, puts its own arguments
 * into the generic fields and hands the entry to Add. The field an argument lands in depends on
 * the callback, so read an entry by its op. The list is shared by the callbacks and the readers
 * and is touched only under mutex_; entries stand in the order in which Add got the lock.
 */
#include "recorder.h"

#include <utility>

std::vector<RecordedCall> Recorder::Calls() const
{
    // The result is copied before the lock is released, so the caller holds a snapshot that later
    // callbacks do not change.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<RecordedCall> Recorder::CallsOf(const std::string& op) const
{
    std::vector<RecordedCall> out;
    // Filters a snapshot. Calls() takes the mutex itself, so holding it here too would lock a
    // non-recursive mutex twice.
    for (const RecordedCall& c : Calls())
        if (c.op == op) out.push_back(c);
    return out;
}

std::vector<std::string> Recorder::Ops() const
{
    std::vector<std::string> ops;
    for (const RecordedCall& c : Calls()) ops.push_back(c.op);
    return ops;
}

void Recorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Fields a callback leaves alone keep their defaults, so a zero or empty field can simply mean
// that the operation has no such argument.
RecordedCall Recorder::Make(const std::string& op, const KRVVDevice& d)
{
    RecordedCall c;
    c.op = op;
    c.device = d.DataId();
    return c;
}

void Recorder::Add(RecordedCall c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
}

void Recorder::OnInit(const KRVVDevice& d, unsigned int number, const Json::Value& config,
                      int result)
{
    RecordedCall c = Make("Init", d);
    c.i1 = static_cast<int>(number);
    // Kept as text, so tests compare against the styled form, line breaks included.
    c.s1 = config.toStyledString();
    c.result = result;
    Add(std::move(c));
}

void Recorder::OnInitSetting(const KRVVDevice& d, const Json::Value& config, int result)
{
    RecordedCall c = Make("InitSetting", d);
    c.s1 = config.toStyledString();
    c.result = result;
    Add(std::move(c));
}

void Recorder::OnError(const KRVVDevice& d, const std::string& during, const std::string& message)
{
    RecordedCall c = Make("Error", d);
    c.s1 = during;
    c.s2 = message;
    Add(std::move(c));
}

void Recorder::OnSendSP(const KRVVDevice& d, int data_type, const unsigned char* data,
                        unsigned int len, bool flag)
{
    RecordedCall c = Make("SendSP", d);
    c.i1 = data_type;
    c.i2 = static_cast<int>(len);
    c.flag = flag;
    // The bytes are copied, so the entry does not depend on the caller's buffer after the callback
    // returns.
    c.bytes.assign(data, data + len);
    Add(std::move(c));
}

void Recorder::OnReset(const KRVVDevice& d)
{
    Add(Make("Reset", d));
}

void Recorder::OnSaveDeviceHistory(const KRVVDevice& d, const unsigned char* data,
                                   unsigned int len)
{
    RecordedCall c = Make("SaveDeviceHistory", d);
    c.i1 = static_cast<int>(len);
    c.bytes.assign(data, data + len);
    Add(std::move(c));
}

void Recorder::OnCheckThreshold(const KRVVDevice& d, const std::string& alarm_id,
                                const std::string& signal_name, float value, int flag)
{
    RecordedCall c = Make("CheckThreshold", d);
    c.s1 = alarm_id;
    c.s2 = signal_name;
    c.value = value;
    c.i1 = flag;
    Add(std::move(c));
}

// The signal name goes to s1 and the alarm id to s2, the reverse of OnCheckThreshold.
void Recorder::OnCheckThresholdBool(const KRVVDevice& d, int level, const std::string& signal_name,
                                    const std::string& alarm_id, const std::string& value_text,
                                    const std::string& message, bool active, unsigned short flag)
{
    RecordedCall c = Make("CheckThresholdBool", d);
    c.i1 = level;
    c.s1 = signal_name;
    c.s2 = alarm_id;
    c.s3 = value_text;
    c.s4 = message;
    c.flag = active;
    c.i2 = flag;
    Add(std::move(c));
}

void Recorder::OnCheckAOReport(const KRVVDevice& d, const std::string& signal_id, float value)
{
    RecordedCall c = Make("CheckAOReport", d);
    c.s1 = signal_id;
    c.value = value;
    Add(std::move(c));
}

void Recorder::OnDoBatchCheckThreshold(const KRVVDevice& d, const std::vector<rule_value>& rules,
                                       bool result)
{
    RecordedCall c = Make("DoBatchCheckThreshold", d);
    // Only the number of rules is kept, not their contents.
    c.i1 = static_cast<int>(rules.size());
    c.result = result ? 1 : 0;
    Add(std::move(c));
}

void Recorder::OnDeviceIoControl(const KRVVDevice& d, int command, const void* in, int in_len,
                                 const void* out, int out_len, int out_bytes, int result)
{
    RecordedCall c = Make("DeviceIoControl", d);
    c.i1 = command;
    c.i2 = out_bytes;
    c.result = result;
    // The explicit length keeps zero bytes inside a binary request.
    if (in != nullptr && in_len > 0)
        c.s1.assign(static_cast<const char*>(in), static_cast<std::size_t>(in_len));
    // Output is copied only if its reported size fits the buffer: with out_len 4 and out_bytes 8,
    // i2 is 8 but bytes stays empty.
    if (out != nullptr && out_bytes > 0 && out_bytes <= out_len)
        c.bytes.assign(static_cast<const unsigned char*>(out),
                       static_cast<const unsigned char*>(out) + out_bytes);
    Add(std::move(c));
}

void Recorder::OnHostCall(const KRVVDevice& d, const std::string& operation)
{
    RecordedCall c = Make("HostCall", d);
    c.s1 = operation;
    Add(std::move(c));
}

Json::Value DeviceConfig(uint32_t data_id, const std::string& ip, int port)
{
    Json::Value v(Json::objectValue);
    v["data_id"] = data_id;
    v["ip"] = ip;
    v["port"] = port;
    return v;
}
