/*
 * Turns the host service calls of each device into JSON events for the sink, and saved records
 * into rows of the history. Each handler collects its fields and passes them to EmitSafely under
 * the id from IdOf. A tracked device also has a ledger, found by the device's address, where
 * OnSendSP leaves the data type that OnSaveDeviceHistory stores the next record under. The map of
 * ledgers has its own lock, which is released before a ledger is used.
 */
#include "event_writer.h"

#include <exception>

#include "KRVDevice.h"
#include "hex.h"
#include "history_store.h"
#include "record_layout.h"
#include "time_text.h"

// Returns a copy made under the lock, so the caller can keep it while a worker sets the next
// stamp.
std::optional<std::string> DeviceLedger::LastStamp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_stamp_;
}

void DeviceLedger::SetLastStamp(std::optional<std::string> stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_stamp_ = std::move(stamp);
}

// Keeps the sink and the history without owning them; both have to outlive the writer.
EventWriter::EventWriter(EventSink& sink, HistoryStore* history) : sink_(sink), history_(history) {}

// Only the addresses are kept, so the device and its ledger have to live until Untrack. Tracking a
// device again replaces its ledger.
void EventWriter::Track(const KRVVDevice& device, DeviceLedger& ledger)
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_[&device] = &ledger;
}

// A handler already running may still hold the ledger's pointer, so the device's calls have to be
// over before the ledger is destroyed.
void EventWriter::Untrack(const KRVVDevice& device)
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_.erase(&device);
}

DeviceLedger* EventWriter::LedgerOf(const KRVVDevice& d) const
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    const auto it = devices_.find(&d);
    return it == devices_.end() ? nullptr : it->second;
}

uint32_t EventWriter::IdOf(const KRVVDevice& d) const
{
    // The configured id: DataId() is still 0 while Init reports on a device it refused.
    if (const DeviceLedger* l = LedgerOf(d)) return l->data_id;
    return d.DataId();
}

// Unlike EmitSafely, lets the sink's exceptions through to the caller.
void EventWriter::Emit(const std::string& name, uint32_t device, Json::Value fields)
{
    sink_.Emit(name, device, std::move(fields));
}

void EventWriter::EmitSafely(const std::string& name, uint32_t device, Json::Value fields) noexcept
{
    try {
        sink_.Emit(name, device, std::move(fields));
    } catch (...) {
        // An event that cannot be written is lost; the device's call goes on.
    }
}

void EventWriter::OnInit(const KRVVDevice& d, unsigned int number, const Json::Value& /*config*/,
                         int result)
{
    Json::Value f;
    f["number"] = number;
    f["result"] = result;
    EmitSafely("init", IdOf(d), std::move(f));
}

void EventWriter::OnInitSetting(const KRVVDevice& d, const Json::Value& /*config*/, int result)
{
    Json::Value f;
    f["result"] = result;
    EmitSafely("init_setting", IdOf(d), std::move(f));
}

void EventWriter::OnError(const KRVVDevice& d, const std::string& during,
                          const std::string& message)
{
    Json::Value f;
    f["during"] = during;
    f["message"] = message;
    EmitSafely("error", IdOf(d), std::move(f));
}

void EventWriter::OnSendSP(const KRVVDevice& d, int data_type, const unsigned char* data,
                           unsigned int len, bool flag)
{
    std::optional<std::string> stamp;
    // The layout check comes before the read at the stamp's offset, as other records need not have
    // those bytes.
    if (data != nullptr && IsMirelo214k2Record(data_type, len))
        stamp = StampText(data + kMirelo214k2StampOffset);
    // Updated before the event is written, so the count holds even if the event is lost. A record
    // without a valid stamp clears the one before it.
    if (DeviceLedger* l = LedgerOf(d)) {
        l->last_data_type = data_type;
        l->SetLastStamp(stamp);
        ++l->records_sent;
    }
    // EmitSafely guards only the writing; this also covers building the fields, such as the hex
    // text.
    try {
        Json::Value f;
        f["data_type"] = data_type;
        f["length"] = len;
        f["flag"] = flag;
        // Null data gives an empty text, while "length" still shows the length passed in.
        f["hex"] = data != nullptr ? HexText(data, len) : std::string();
        f["stamp"] = stamp ? Json::Value(*stamp) : Json::Value();
        EmitSafely("record", IdOf(d), std::move(f));
    } catch (...) {
    }
}

// Reports one "history" event whatever happens. A failed save gives an "error" event first and
// then "history" with stored false; a missing store or null data gives only the latter.
void EventWriter::OnSaveDeviceHistory(const KRVVDevice& d, const unsigned char* data,
                                      unsigned int len)
{
    DeviceLedger* l = LedgerOf(d);
    const uint32_t id = IdOf(d);
    bool stored = false;
    // Stored and committed before it is reported: whatever an event shows as saved is on disk.
    if (history_ != nullptr && data != nullptr) {
        try {
            // The call brings no data type, so the one from the device's last OnSendSP is used; it
            // is 0 for an untracked device or before the first record.
            history_->Save(id, l != nullptr ? l->last_data_type.load() : 0, NowText(), data, len);
            stored = true;
        } catch (const std::exception& e) {
            if (l != nullptr) ++l->history_failures;
            Json::Value f;
            f["during"] = "SaveDeviceHistory";
            f["message"] = e.what();
            EmitSafely("error", id, std::move(f));
        }
    }
    Json::Value f;
    f["length"] = len;
    f["stored"] = stored;
    EmitSafely("history", id, std::move(f));
}

void EventWriter::OnCheckThreshold(const KRVVDevice& d, const std::string& alarm_id,
                                   const std::string& signal_name, float value, int flag)
{
    Json::Value f;
    f["alarm_id"] = alarm_id;
    f["signal_name"] = signal_name;
    // Widened to double by jsoncpp: 0.1f prints as 0.100000001 with the sink's nine digits.
    f["value"] = value;
    f["flag"] = flag;
    EmitSafely("threshold", IdOf(d), std::move(f));
}

void EventWriter::OnCheckThresholdBool(const KRVVDevice& d, int level,
                                       const std::string& signal_name, const std::string& alarm_id,
                                       const std::string& value_text, const std::string& message,
                                       bool active, unsigned short flag)
{
    Json::Value f;
    f["level"] = level;
    f["signal"] = signal_name;
    f["alarm_id"] = alarm_id;
    // A text here, where the "threshold" event has a number under the same key.
    f["value"] = value_text;
    f["message"] = message;
    f["active"] = active;
    f["flag"] = flag;
    EmitSafely("threshold_state", IdOf(d), std::move(f));
}

void EventWriter::OnCheckAOReport(const KRVVDevice& d, const std::string& signal_id, float value)
{
    Json::Value f;
    f["signal_id"] = signal_id;
    f["value"] = value;
    EmitSafely("ao_report", IdOf(d), std::move(f));
}

void EventWriter::OnDoBatchCheckThreshold(const KRVVDevice& d, const std::vector<rule_value>& rules,
                                          bool result)
{
    Json::Value f;
    // Only the number of rules is reported, not the rules themselves.
    f["rules"] = static_cast<Json::UInt64>(rules.size());
    f["result"] = result;
    EmitSafely("batch_check", IdOf(d), std::move(f));
}
