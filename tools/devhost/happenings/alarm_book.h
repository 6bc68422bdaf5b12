// The alarms of every device: the limits of its named signals ("alarms" in its signal list) and
// its communication alarm ("comm_loss_after"), each in one of four states, as SCADA systems keep
// them: active_unacknowledged, active_acknowledged, cleared_unacknowledged, cleared.
//
// The book is judged once per completed round, from the round's decoded values, on the poll's
// thread: a few comparisons per limit, no I/O. A round that did not complete judges nothing, so a
// failing or stale device keeps its alarms as they are; it raises the communication alarm
// instead, which the next completed round clears. Every change is returned, for the outputs.
//
// AlarmOutput puts the book on the fan-out: it takes the rounds out of the happenings, hands the
// changes back to the fan-out as AlarmChanged, and to the history's alarm journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "happenings/alarm_limit.h"
#include "happenings/happening.h"
#include "outputs/history/alarm_change.h"
#include "outputs/output.h"

class FanOut;
class HistorySink;

// The state names, as events, MQTT and the API give them.
constexpr const char* kActiveUnacknowledged = "active_unacknowledged";
constexpr const char* kActiveAcknowledged = "active_acknowledged";
constexpr const char* kClearedUnacknowledged = "cleared_unacknowledged";
constexpr const char* kCleared = "cleared";

// One alarm as it is now.
struct AlarmView {
    uint32_t device = 0;
    std::string alarm;
    std::string signal;  // empty for the communication alarm
    std::string level;
    std::string state;
    std::optional<double> value;  // at its last change
    std::optional<double> limit;  // the limit it watches (comm_loss: the failed polls)
    std::optional<double> clear;  // the value it clears at
    std::string since;            // when it came into its state; empty: never changed
    std::string raised;           // when it was last raised; empty: not known
    bool active() const
    {
        return state == kActiveUnacknowledged || state == kActiveAcknowledged;
    }
};

class AlarmBook {
public:
    using Clock = std::chrono::system_clock;
    struct Change {
        uint32_t device = 0;
        AlarmChanged body;
    };
    enum class Ack { UnknownDevice, UnknownAlarm, Acknowledged, NothingToAcknowledge };

    explicit AlarmBook(const std::vector<DeviceEntry>& devices);

    // A completed round of the device; values in the order of its signals (none, or of another
    // number, when its record could not be decoded: its limits are then left as they are).
    std::vector<Change> Round(uint32_t device, const std::vector<SignalValue>& values,
                              Clock::time_point at);
    // The values of a round whose poll has not ended yet, held for RoundHeld; Drop forgets
    // them (the record was a restore, not a round).
    void Hold(uint32_t device, const SignalValues& values);
    void Drop(uint32_t device);
    // The poll completed: Round with the values held (none when none were).
    std::vector<Change> RoundHeld(uint32_t device, Clock::time_point at);
    // A poll that did not complete a round.
    std::vector<Change> PollFailed(uint32_t device, Clock::time_point at);
    // The device went stale (its poll has not come back).
    std::vector<Change> Stale(uint32_t device, double since_poll_s, Clock::time_point at);
    // by: "http", "mqtt". The change, when there is one, goes into changes.
    Ack Acknowledge(uint32_t device, const std::string& alarm, const std::string& by,
                    Clock::time_point at, std::vector<Change>& changes);

    // The journal's last change of each alarm (HistoryStore::LastAlarmStates): the states to
    // start from, so that an alarm active before a restart is active again, and not raised a
    // second time. Changes of alarms no longer configured, and damaged ones, are passed over.
    // Returns the number of alarms that are not cleared.
    std::size_t Restore(const std::vector<AlarmChange>& last);

    // Every configured alarm, by device and then in configuration order.
    std::vector<AlarmView> Alarms(std::optional<uint32_t> device = std::nullopt) const;
    std::optional<AlarmView> Find(uint32_t device, const std::string& alarm) const;
    bool HasDevice(uint32_t device) const;
    // The devices with at least one alarm.
    std::vector<uint32_t> Devices() const;
    bool empty() const { return devices_.empty(); }

private:
    struct Alarm {
        AlarmLimit limit;
        std::size_t signal_index = 0;
        std::string signal;  // empty: the communication alarm
        bool active = false;
        bool acknowledged = true;
        uint32_t count = 0;  // rounds in a row towards the other state
        std::optional<double> value;
        std::string since;
        std::string raised;
    };
    // The map of devices is made once and never changes: a device is found without a lock,
    // and its state is behind its own mutex, so that devices polled on different threads never
    // wait for each other.
    struct Device {
        std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
        SignalValues held;  // the round's own values, shared
        std::size_t signals = 0;  // the number of its signals, to know a decoded round
        std::optional<uint32_t> comm_loss_after;
        uint64_t failed_in_a_row = 0;
        std::vector<Alarm> alarms;  // the communication alarm last
    };

    static const char* StateOf(const Alarm& a);
    static AlarmView ViewOf(uint32_t device, const Alarm& a);
    Change Made(uint32_t device, const Alarm& a, const char* change, const std::string& by,
                std::optional<double> limit) const;
    std::vector<Change> LoseComm(uint32_t device, Device& d, double value, Clock::time_point at);
    // Its mutex held.
    // Values: anything with size() and [i].value (a round's values, a list in a test).
    template <class Values>
    std::vector<Change> RoundLocked(uint32_t device, Device& d, const Values& values,
                                    Clock::time_point at);
    Device* Of(uint32_t device);
    const Device* Of(uint32_t device) const;

    std::map<uint32_t, Device> devices_;  // only those with alarms
};

class AlarmOutput : public Output {
public:
    // journal may be null: no journal.
    AlarmOutput(AlarmBook& book, FanOut& fan_out, HistorySink* journal);

    void Take(const std::vector<Happening>& batch) override;
    // From now on changes go nowhere (the book still keeps them): called when the fan-out closes,
    // and before the journal goes, as an acknowledgement may still come in over MQTT or HTTP.
    void Close() override;

    // Acknowledges, and hands the change on as any other; view: the alarm after it.
    AlarmBook::Ack Acknowledge(uint32_t device, const std::string& alarm, const std::string& by,
                               std::optional<AlarmView>* view = nullptr);

    AlarmBook& book() const { return book_; }

private:
    void HandOn(const std::vector<AlarmBook::Change>& changes);

    AlarmBook& book_;
    FanOut& fan_out_;
    HistorySink* journal_;
    std::mutex hand_on_mutex_;  // of closed_, held while changes are handed on
    bool closed_ = false;
};
