/*
 * Receives what the plug-ins' host service calls report and passes it on three ways: happenings to
 * the fan-out, saved records to the history, and each round's figures to the tracked DeviceState.
 * Plain reports go through PublishSafely; OnSendSP and OnSaveDeviceHistory do more and have their
 * own try blocks. These two are linked: the data type a round leaves in the state is the one a
 * later save is recorded with. devices_mutex_ guards the device map, not the states it points to.
 */
#include "plugin_host/devhost_observer.h"

#include <chrono>
#include <exception>

#include "KRVDevice.h"
#include "drive/device_board.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_sink.h"
#include "happenings/record_layout.h"
#include "text/time_text.h"

DevhostObserver::DevhostObserver(FanOut& fan_out, HistorySink* history)
    : fan_out_(fan_out), history_(history)
{
}

// Keeps only the addresses, so both objects stay the caller's. Tracking a device again replaces
// its state.
void DevhostObserver::Track(const KRVVDevice& device, DeviceState& state)
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_[&device] = &state;
}

void DevhostObserver::Untrack(const KRVVDevice& device)
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    devices_.erase(&device);
}

// The lock ends with the lookup and the caller goes on using the pointer: a state must outlive the
// calls still under way, not just its entry in the map.
DeviceState* DevhostObserver::StateOf(const KRVVDevice& d) const
{
    std::lock_guard<std::mutex> lock(devices_mutex_);
    const auto it = devices_.find(&d);
    return it == devices_.end() ? nullptr : it->second;
}

uint32_t DevhostObserver::IdOf(const KRVVDevice& d) const
{
    // The configured id: DataId() is still 0 while Init reports on a device it refused.
    if (const DeviceState* s = StateOf(d)) return s->data_id;
    return d.DataId();
}

void DevhostObserver::PublishSafely(const KRVVDevice& d, HappeningBody body) noexcept
{
    // Looking up the id, making the happening and publishing it all happen inside the try, because
    // an exception leaving a noexcept function would end the process.
    try {
        fan_out_.Publish(MakeHappening(IdOf(d), std::move(body)));
    } catch (...) {
        // A happening that cannot be made is lost; the device's call goes on.
    }
}

void DevhostObserver::OnInit(const KRVVDevice& d, unsigned int number,
                             const Json::Value& /*config*/, int result)
{
    PublishSafely(d, InitDone{number, result});
}

void DevhostObserver::OnInitSetting(const KRVVDevice& d, const Json::Value& /*config*/,
                                    int result)
{
    PublishSafely(d, InitSettingDone{result});
}

void DevhostObserver::OnError(const KRVVDevice& d, const std::string& during,
                              const std::string& message)
{
    PublishSafely(d, ErrorReport{during, message});
}

void DevhostObserver::OnSendSP(const KRVVDevice& d, int data_type, const unsigned char* data,
                               unsigned int len, bool flag)
{
    try {
        // The round is decoded here, once: its layout, its stamp and its named values. The
        // board and every output read that, and share the one copy of the bytes.
        const auto at = std::chrono::system_clock::now();
        // A record of unknown layout is still passed on with its type, flag and bytes; it just
        // gets no stamp or values from the data.
        RoundRecord r;
        r.data_type = data_type;
        r.flag = flag;
        DeviceState* s = StateOf(d);
        // Must be settled before the stamp and the signal values are read: both take bytes from
        // fixed places in data, which only a record of the known type and length has.
        r.known = data != nullptr && IsMirelo214k2Record(data_type, len);
        if (r.known) r.stamp = StampText(data + kMirelo214k2StampOffset);
        const bool outputs = !fan_out_.empty();
        // The values are for the outputs and the HTTP listener only: without either, nothing
        // reads them.
        if (r.known && s != nullptr && !s->signals->empty() && (outputs || s->keeps_http_figures()))
            r.values = SignalValues(
                s->signals,
                std::make_shared<const std::vector<double>>(s->signals->Values(data)));
        // The state is brought up to date before the check for outputs, so the board follows the
        // rounds even when nothing is published. It also has to come before r is moved into the
        // happening, since it reads r.stamp and r.values.
        if (s != nullptr) {
            s->last_data_type = data_type;
            s->RecordRound(r.stamp, r.values, at);
            ++s->records_sent;
        }
        if (!outputs) return;
        // The bytes are copied only once an output is there to read them. Null data gives an empty
        // vector, whatever len says.
        r.bytes = std::make_shared<const std::vector<unsigned char>>(
            data != nullptr ? data : nullptr, data != nullptr ? data + len : nullptr);
        fan_out_.Publish(Happening{s != nullptr ? s->data_id : d.DataId(), at, std::move(r)});
    } catch (...) {
    }
}

void DevhostObserver::OnSaveDeviceHistory(const KRVVDevice& d, const unsigned char* data,
                                          unsigned int len)
{
    try {
        DeviceState* s = StateOf(d);
        const uint32_t id = IdOf(d);
        // Nothing can be stored without a history or without data: the save is counted on the
        // device's state, if it has one, and reported as not stored with its length.
        if (history_ == nullptr || data == nullptr) {
            if (s != nullptr) ++s->saves_without_history;
            PublishSafely(d, HistoryResult{len, false});
            return;
        }
        SavedRecord r;
        r.device = id;
        // The save call carries no data type, so the one of the device's last round is used; an
        // untracked device gets 0.
        r.data_type = s != nullptr ? s->last_data_type.load() : 0;
        r.saved_at = NowText();
        r.bytes.assign(data, data + len);
        r.restore = s != nullptr && s->restoring.load();
        // No result is published here on this path. An untracked device's record is handed over
        // too, with a null state.
        history_->Submit(std::move(r), s);
    } catch (...) {
    }
}

void DevhostObserver::OnCheckThreshold(const KRVVDevice& d, const std::string& alarm_id,
                                       const std::string& signal_name, float value, int flag)
{
    PublishSafely(d, ThresholdCheck{alarm_id, signal_name, value, flag});
}

void DevhostObserver::OnCheckThresholdBool(const KRVVDevice& d, int level,
                                           const std::string& signal_name,
                                           const std::string& alarm_id,
                                           const std::string& value_text,
                                           const std::string& message, bool active,
                                           unsigned short flag)
{
    PublishSafely(d, ThresholdState{level, signal_name, alarm_id, value_text, message, active, flag});
}

void DevhostObserver::OnCheckAOReport(const KRVVDevice& d, const std::string& signal_id,
                                      float value)
{
    PublishSafely(d, AoReport{signal_id, value});
}

void DevhostObserver::OnDoBatchCheckThreshold(const KRVVDevice& d,
                                              const std::vector<rule_value>& rules, bool result)
{
    // Only the number of rules and the overall result are passed on, not the rules themselves.
    PublishSafely(d, BatchCheck{static_cast<uint64_t>(rules.size()), result});
}
