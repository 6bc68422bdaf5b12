/*
 * Keeps the state of each device's alarms and turns polls into alarm changes. AlarmOutput takes
 * batches of happenings, holds a round's values until the poll is reported done, and then lets
 * AlarmBook judge them; the resulting changes go to the journal, if there is one, and to the
 * fan-out. Each device has its own mutex, while a separate one in AlarmOutput covers handing
 * changes on. Device locks are released before changes are handed on, because the fan-out brings
 * them back to Take.
 */
#include "happenings/alarm_book.h"

#include <cmath>

#include "happenings/fan_out.h"
#include "outputs/history/history_sink.h"
#include "text/time_text.h"

AlarmBook::AlarmBook(const std::vector<DeviceEntry>& devices)
{
    for (const DeviceEntry& e : devices) {
        Device d;
        const auto& definitions = e.signals->definitions();
        d.signals = definitions.size();
        for (std::size_t i = 0; i < definitions.size(); ++i)
            for (const AlarmLimit& l : definitions[i].alarms) {
                Alarm a;
                a.limit = l;
                // The position among the definitions is kept because a round's values are looked
                // up by the same index.
                a.signal_index = i;
                a.signal = definitions[i].name;
                d.alarms.push_back(std::move(a));
            }
        if (e.comm_loss_after) {
            d.comm_loss_after = e.comm_loss_after;
            // The communication alarm is added after the signal alarms and keeps an empty signal
            // name. LoseComm relies on it being last, and RoundLocked knows it by the empty name.
            Alarm a;
            a.limit.name = kCommLossAlarm;
            a.limit.level = "major";
            a.limit.limit = *e.comm_loss_after;
            a.limit.clear = 0;
            d.alarms.push_back(std::move(a));
        }
        // A device without alarms gets no entry, so Of returns null for it and the calls on it do
        // nothing. No method here adds or removes entries later, which is why Of can search the
        // map without a lock.
        if (!d.alarms.empty()) devices_[e.data_id] = std::move(d);
    }
}

const char* AlarmBook::StateOf(const Alarm& a)
{
    if (a.active) return a.acknowledged ? kActiveAcknowledged : kActiveUnacknowledged;
    return a.acknowledged ? kCleared : kClearedUnacknowledged;
}

AlarmView AlarmBook::ViewOf(uint32_t device, const Alarm& a)
{
    AlarmView v;
    v.device = device;
    v.alarm = a.limit.name;
    v.signal = a.signal;
    v.level = a.limit.level;
    v.state = StateOf(a);
    v.value = a.value;
    v.limit = a.limit.limit;
    if (!a.signal.empty()) v.clear = a.limit.clear;
    v.since = a.since;
    v.raised = a.raised;
    return v;
}

// The state and the times are copied from the alarm, so the caller must update it first. The limit
// is passed in because raising and clearing a signal alarm go by different ones.
AlarmBook::Change AlarmBook::Made(uint32_t device, const Alarm& a, const char* change,
                                  const std::string& by, std::optional<double> limit) const
{
    Change c;
    c.device = device;
    AlarmChanged& b = c.body;
    b.alarm = a.limit.name;
    b.signal = a.signal;
    b.value = a.value;
    b.limit = limit;
    b.level = a.limit.level;
    b.state = StateOf(a);
    b.change = change;
    b.by = by;
    b.since = a.since;
    b.raised = a.raised;
    return c;
}

AlarmBook::Device* AlarmBook::Of(uint32_t device)
{
    const auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : &it->second;
}

const AlarmBook::Device* AlarmBook::Of(uint32_t device) const
{
    const auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : &it->second;
}

std::vector<AlarmBook::Change> AlarmBook::Round(uint32_t device,
                                                const std::vector<SignalValue>& values,
                                                Clock::time_point at)
{
    Device* d = Of(device);
    if (d == nullptr) return {};
    std::lock_guard<std::mutex> lock(*d->mutex);
    return RoundLocked(device, *d, values, at);
}

// Replaces whatever was held before; nothing is judged until RoundHeld is called.
void AlarmBook::Hold(uint32_t device, const SignalValues& values)
{
    Device* d = Of(device);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> lock(*d->mutex);
    d->held = values;
}

void AlarmBook::Drop(uint32_t device)
{
    Device* d = Of(device);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> lock(*d->mutex);
    d->held = SignalValues();
}

std::vector<AlarmBook::Change> AlarmBook::RoundHeld(uint32_t device, Clock::time_point at)
{
    Device* d = Of(device);
    if (d == nullptr) return {};
    std::lock_guard<std::mutex> lock(*d->mutex);
    const SignalValues values = std::move(d->held);
    // A moved-from object has no state to rely on, so it is set to empty. The same values then
    // cannot be counted for a second round.
    d->held = SignalValues();
    return RoundLocked(device, *d, values, at);
}

// The caller must hold the device's mutex. Both ways in, with values given directly or held
// earlier, end here.
template <class Values>
std::vector<AlarmBook::Change> AlarmBook::RoundLocked(uint32_t device, Device& d,
                                                      const Values& values, Clock::time_point at)
{
    std::vector<Change> changes;
    d.failed_in_a_row = 0;
    // Values are read by index, so they are used only if there is one for each signal. An empty or
    // partial set leaves the signal alarms and their counts as they are, but still ends a loss of
    // communication.
    const bool decoded = values.size() == d.signals;
    std::string now;  // made once, and only when something changes
    auto when = [&] {
        if (now.empty()) now = LocalTimeText(at);
        return now;
    };
    for (Alarm& a : d.alarms) {
        if (a.signal.empty()) {
            // The communication alarm: a completed round is the device talking again.
            if (!a.active) continue;
            a.active = false;
            a.value = 0;
            a.since = when();
            changes.push_back(Made(device, a, "cleared", "", a.limit.limit));
            continue;
        }
        if (!decoded) continue;
        const double v = values[a.signal_index].value;
        // A float register that holds no number says nothing of the limit either way.
        if (std::isnan(v)) continue;
        // An active alarm waits for values back inside its limit, an inactive one for values
        // beyond it, so two different thresholds can keep a value near the limit from switching it
        // to and fro.
        const bool towards = a.active ? a.limit.Inside(v) : a.limit.Beyond(v);
        // The rounds must follow each other. With delay_rounds 3, two rounds beyond the limit and
        // one that is not bring the count to 1, 2, 0, and three more are needed.
        a.count = towards ? a.count + 1 : 0;
        if (a.count < a.limit.delay_rounds) continue;
        // The count starts again from zero because from now on it measures the opposite direction.
        a.count = 0;
        a.value = v;
        a.since = when();
        if (!a.active) {
            a.active = true;
            // Each new raise asks for a new acknowledgement. raised keeps the time of this moment,
            // while since moves on with every later change of state.
            a.acknowledged = false;
            a.raised = a.since;
            changes.push_back(Made(device, a, "raised", "", a.limit.limit));
        } else {
            // acknowledged is left alone, so an alarm nobody acknowledged becomes cleared but
            // unacknowledged and stays open.
            a.active = false;
            changes.push_back(Made(device, a, "cleared", "", a.limit.clear));
        }
    }
    return changes;
}

// Call it with the device's mutex held and only if comm_loss_after is set, as otherwise the last
// alarm is not the communication alarm. An alarm already active yields no change, so repeated
// failures raise it once.
std::vector<AlarmBook::Change> AlarmBook::LoseComm(uint32_t device, Device& d, double value,
                                                   Clock::time_point at)
{
    std::vector<Change> changes;
    Alarm& a = d.alarms.back();
    if (a.active) return changes;
    a.active = true;
    a.acknowledged = false;
    a.count = 0;
    a.value = value;
    a.since = a.raised = LocalTimeText(at);
    changes.push_back(Made(device, a, "raised", "", a.limit.limit));
    return changes;
}

std::vector<AlarmBook::Change> AlarmBook::PollFailed(uint32_t device, Clock::time_point at)
{
    Device* d = Of(device);
    if (d == nullptr) return {};
    std::lock_guard<std::mutex> lock(*d->mutex);
    ++d->failed_in_a_row;
    // With comm_loss_after 3, the first two failures return nothing and the third raises the alarm
    // with the value 3. A completed round sets the count back to 0.
    if (!d->comm_loss_after || d->failed_in_a_row < *d->comm_loss_after) return {};
    return LoseComm(device, *d, static_cast<double>(d->failed_in_a_row), at);
}

std::vector<AlarmBook::Change> AlarmBook::Stale(uint32_t device, double since_poll_s,
                                                Clock::time_point at)
{
    (void)since_poll_s;
    Device* d = Of(device);
    // A stale device raises the alarm at once, without waiting for the number of failed polls.
    // comm_loss_after is set in the constructor and not changed here afterwards, so it can be read
    // before locking.
    if (d == nullptr || !d->comm_loss_after) return {};
    std::lock_guard<std::mutex> lock(*d->mutex);
    return LoseComm(device, *d, static_cast<double>(d->failed_in_a_row), at);
}

AlarmBook::Ack AlarmBook::Acknowledge(uint32_t device, const std::string& alarm,
                                      const std::string& by, Clock::time_point at,
                                      std::vector<Change>& changes)
{
    Device* d = Of(device);
    if (d == nullptr) return Ack::UnknownDevice;
    std::lock_guard<std::mutex> lock(*d->mutex);
    for (Alarm& a : d->alarms) {
        if (a.limit.name != alarm) continue;
        // Active and cleared alarms can both be acknowledged, but only once per raise; a second
        // attempt adds no change.
        if (a.acknowledged) return Ack::NothingToAcknowledge;
        a.acknowledged = true;
        a.since = LocalTimeText(at);
        changes.push_back(
            Made(device, a, "acknowledged", by, a.active ? a.limit.limit : a.limit.clear));
        return Ack::Acknowledged;
    }
    return Ack::UnknownAlarm;
}

std::size_t AlarmBook::Restore(const std::vector<AlarmChange>& last)
{
    std::size_t open = 0;
    for (const AlarmChange& c : last) {
        // Damaged entries are passed over, as are devices and alarms that are no longer
        // configured.
        if (c.damage) continue;
        Device* d = Of(c.device);
        if (d == nullptr) continue;
        std::lock_guard<std::mutex> lock(*d->mutex);
        for (Alarm& a : d->alarms) {
            if (a.limit.name != c.alarm) continue;
            // An unknown state text leaves the alarm as it was and is not counted as open.
            if (c.state == kActiveUnacknowledged || c.state == kActiveAcknowledged ||
                c.state == kClearedUnacknowledged || c.state == kCleared) {
                a.active = c.state == kActiveUnacknowledged || c.state == kActiveAcknowledged;
                a.acknowledged = c.state == kActiveAcknowledged || c.state == kCleared;
                a.count = 0;
                a.value = c.value;
                a.since = c.at;
                // Only in this state is the last change the raise itself. In the others its time
                // belongs to an acknowledgement or a clearing, so raised is not set from it.
                if (c.state == kActiveUnacknowledged) a.raised = c.at;
                if (c.state != kCleared) ++open;
            }
            break;
        }
    }
    return open;
}

std::vector<AlarmView> AlarmBook::Alarms(std::optional<uint32_t> device) const
{
    std::vector<AlarmView> views;
    for (const auto& d : devices_) {
        if (device && d.first != *device) continue;
        // Each device is locked only while its alarms are copied, so the views of two devices may
        // come from slightly different moments.
        std::lock_guard<std::mutex> lock(*d.second.mutex);
        for (const Alarm& a : d.second.alarms) views.push_back(ViewOf(d.first, a));
    }
    return views;
}

std::optional<AlarmView> AlarmBook::Find(uint32_t device, const std::string& alarm) const
{
    const Device* d = Of(device);
    if (d == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(*d->mutex);
    for (const Alarm& a : d->alarms)
        if (a.limit.name == alarm) return ViewOf(device, a);
    return std::nullopt;
}

bool AlarmBook::HasDevice(uint32_t device) const
{
    return Of(device) != nullptr;
}

std::vector<uint32_t> AlarmBook::Devices() const
{
    std::vector<uint32_t> ids;
    for (const auto& d : devices_) ids.push_back(d.first);
    return ids;
}

AlarmOutput::AlarmOutput(AlarmBook& book, FanOut& fan_out, HistorySink* journal)
    : book_(book), fan_out_(fan_out), journal_(journal)
{
}

void AlarmOutput::Take(const std::vector<Happening>& batch)
{
    std::vector<AlarmBook::Change> changes;
    auto add = [&changes](std::vector<AlarmBook::Change> made) {
        for (AlarmBook::Change& c : made) changes.push_back(std::move(c));
    };
    for (const Happening& h : batch) {
        // Alarm changes are this output's own product coming back; skipping them keeps it from
        // reacting to itself.
        if (std::holds_alternative<AlarmChanged>(h.body) || !book_.HasDevice(h.device)) continue;
        if (const auto* r = std::get_if<RoundRecord>(&h.body)) {
            book_.Hold(h.device, r->values);
        } else if (const auto* p = std::get_if<PollDone>(&h.body)) {
            // The held values are judged only now, when the poll is known to have completed.
            add(p->completed ? book_.RoundHeld(h.device, h.at) : book_.PollFailed(h.device, h.at));
        } else if (std::holds_alternative<CacheRestored>(h.body)) {
            // The record given back was an old one: its values are not a round's.
            book_.Drop(h.device);
        } else if (const auto* s = std::get_if<DeviceStale>(&h.body)) {
            // The end of staleness changes nothing here; the next completed round clears the
            // alarm.
            if (s->stale) add(book_.Stale(h.device, s->since_poll_s, h.at));
        }
    }
    HandOn(changes);
}

AlarmBook::Ack AlarmOutput::Acknowledge(uint32_t device, const std::string& alarm,
                                        const std::string& by, std::optional<AlarmView>* view)
{
    std::vector<AlarmBook::Change> changes;
    const AlarmBook::Ack result =
        book_.Acknowledge(device, alarm, by, AlarmBook::Clock::now(), changes);
    HandOn(changes);
    // The view is read after the change, under a new lock, and is empty if the device or the alarm
    // is unknown.
    if (view != nullptr) *view = book_.Find(device, alarm);
    return result;
}

void AlarmOutput::Close()
{
    // Waits for a HandOn in progress. Later changes still alter the book but are neither journaled
    // nor published.
    std::lock_guard<std::mutex> lock(hand_on_mutex_);
    closed_ = true;
}

void AlarmOutput::HandOn(const std::vector<AlarmBook::Change>& changes)
{
    // A batch of nothing but alarm changes ends here, before it asks for the mutex that the
    // publishing thread holds.
    if (changes.empty()) return;
    // No lock of the book is held here: the fan-out hands the changes to this output too, and
    // Take passes them by.
    std::lock_guard<std::mutex> lock(hand_on_mutex_);
    if (closed_) return;
    for (const AlarmBook::Change& c : changes) {
        if (journal_ != nullptr) {
            AlarmChange j;
            j.device = c.device;
            j.alarm = c.body.alarm;
            j.signal = c.body.signal;
            j.value = c.body.value;
            j.limit = c.body.limit;
            j.level = c.body.level;
            j.state = c.body.state;
            // Each path that makes a change sets since first, so this is the time of the change
            // itself.
            j.at = c.body.since;
            journal_->SubmitAlarm(std::move(j));
        }
        fan_out_.Publish(MakeHappening(c.device, c.body));
    }
}
