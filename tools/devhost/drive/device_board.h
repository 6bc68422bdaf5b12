// devhost's own knowledge of each device, in one place: what the observer learns from its host
// calls (records handed over, the last stamp), what the driving code learns from its polls
// (calls, rounds, round times, health and the last failure). The summary, and any output that
// shows devices (metrics, a status page), read it through Snapshot; nothing else keeps a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "happenings/happening.h"
#include "drive/duration_histogram.h"
#include "drive/round_stats.h"

enum class DeviceHealth {
    NeverReached,  // no round completed yet
    Ok,            // the last poll completed a round
    Failing,       // the last poll did not complete, after earlier ones did (or never did)
};

const char* HealthName(DeviceHealth h);

// A copy of one device's state at one moment.
struct DeviceSnapshot {
    uint32_t data_id = 0;
    std::string type;
    std::string ip;
    uint16_t port = 0;
    std::optional<std::string> mode;  // "b_mode" of its "appSetting", as written
    DeviceHealth health = DeviceHealth::NeverReached;
    RoundStats stats;
    uint64_t records_sent = 0;
    uint64_t history_failures = 0;
    uint64_t failures_in_a_row = 0;  // polls since the last completed round
    std::optional<PollFailure> last_failure;
    std::optional<std::string> last_stamp;
    std::optional<std::chrono::system_clock::time_point> last_round_at;
    // When the polls began to fail: the first failed poll after the last completed one (or
    // since the start); nothing while the last poll completed.
    std::optional<std::chrono::system_clock::time_point> failing_since;
    // The device's named signals (names and units), as DeviceState::signals; never null.
    std::shared_ptr<const SignalMap> signals;
    bool in_call = false;
    // Set by the board (DeviceBoard::Snapshot, SnapshotOf): the device is driven and its last
    // poll started longer ago than the board's stale limit (or none started within it).
    bool stale = false;
    // How long ago its last poll started (or, before its first, its driving began); set with
    // stale.
    std::chrono::steady_clock::duration since_poll{};
};

// The state every output reports: "stale" when the device is, else its health's name.
const char* StateName(const DeviceSnapshot& s);
// "stale: last poll started 2.1 s ago", for a stale device.
std::string StaleText(const DeviceSnapshot& s);

// How the schedule keeps up, as the schedule watch last saw it; on the board so that every
// output reads it where it reads the devices.
struct ScheduleView {
    bool known = false;   // false until the watch has looked once
    bool behind = false;  // devices started late by more than a period
    std::size_t late_devices = 0;
    std::size_t devices = 0;
    double worst_late_ms = 0.0;  // of the starts since the look before
    DurationHistogram lateness;  // start time minus due time, of every call so far
};

// What a poll changed in a device's health, for the one line that says so.
struct HealthChange {
    DeviceHealth before = DeviceHealth::NeverReached;
    DeviceHealth after = DeviceHealth::NeverReached;
    uint64_t failed_polls = 0;  // on recovery: how many polls failed before it
    bool started_failing = false;  // the first failed poll after a completed one, or at start
    bool recovered = false;        // the first completed poll after failed ones
    bool changed() const { return before != after; }
};

// Which devices are inside a plug-in call, kept as they enter and leave so that the question
// "is exactly one in a call, and which" (asked for every line a plug-in writes) costs the same
// for ten devices as for ten thousand: the count of devices in a call and the XOR of their data
// ids, in one atomic word. While the count is one, the XOR is that device's id.
class CallsUnderWay {
public:
    void Enter(uint32_t data_id) { Change(data_id, +1); }
    void Leave(uint32_t data_id) { Change(data_id, -1); }
    std::optional<uint32_t> TheOnlyOne() const
    {
        const uint64_t w = word_.load(std::memory_order_acquire);
        if ((w >> 32) != 1) return std::nullopt;
        return static_cast<uint32_t>(w);
    }

private:
    void Change(uint32_t data_id, int step)
    {
        uint64_t w = word_.load(std::memory_order_relaxed);
        uint64_t next = 0;
        do {
            const uint64_t count = (w >> 32) + static_cast<uint64_t>(static_cast<int64_t>(step));
            next = (count << 32) | (static_cast<uint32_t>(w) ^ data_id);
        } while (!word_.compare_exchange_weak(w, next, std::memory_order_acq_rel,
                                              std::memory_order_relaxed));
    }
    std::atomic<uint64_t> word_{0};
};

class DeviceState {
public:
    explicit DeviceState(const DeviceEntry& entry, CallsUnderWay* calls = nullptr);

    const uint32_t data_id;
    // The device's named signals, decoded from every record it sends; never null.
    const std::shared_ptr<const SignalMap> signals;

    // Written by the observer during the device's own calls; read by anyone.
    std::atomic<uint64_t> records_sent{0};      // SendSP calls: one per completed round
    std::atomic<uint64_t> history_failures{0};  // records that could not be stored
    std::atomic<uint64_t> records_stored{0};    // polled records the history stored
    std::atomic<uint64_t> restores_stored{0};   // records saved by a restore, stored
    std::atomic<int32_t> last_data_type{0};
    // Set while the device is given its stored record back (LoadFromCache): what it saves then
    // is a restore, not a polled record.
    std::atomic<bool> restoring{false};
    bool in_call() const { return in_call_.load(); }
    // Around every plug-in call of the device.
    void EnterCall();
    void LeaveCall();
    // Set when the device is put on the schedule; cleared when it wants no further call. Only a
    // scheduled device can be stale.
    std::atomic<bool> scheduled{false};
    // Puts it on the schedule at `at`: a device added to a running schedule is judged stale
    // from then, not from when the driving began.
    void ScheduledAt(std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> ScheduledSince() const;

    // At the start of every poll call, with the steady clock's reading.
    void PollStarting(std::chrono::steady_clock::time_point at);
    // The start of its last poll call; nothing before the first.
    std::optional<std::chrono::steady_clock::time_point> LastPollStart() const;

    void SetLastStamp(std::optional<std::string> stamp);
    std::optional<std::string> LastStamp() const;

    // After each poll call.
    HealthChange RecordPoll(const PollDone& poll);

    DeviceSnapshot Snapshot() const;

private:
    CallsUnderWay* const calls_;  // the board's, or none
    std::atomic<bool> in_call_{false};
    const std::string type_;
    const std::string ip_;
    const uint16_t port_;
    const std::optional<std::string> mode_;
    mutable std::mutex mutex_;
    std::optional<std::string> last_stamp_;
    RoundStats stats_;
    DeviceHealth health_ = DeviceHealth::NeverReached;
    uint64_t failures_in_a_row_ = 0;
    std::optional<PollFailure> last_failure_;
    std::optional<std::chrono::system_clock::time_point> last_round_at_;
    std::optional<std::chrono::system_clock::time_point> failing_since_;
    // Steady clock, nanoseconds since its epoch; 0: no poll started yet. Read without the lock
    // by the watch that looks for stale devices.
    std::atomic<int64_t> last_poll_start_ns_{0};
    std::atomic<int64_t> scheduled_since_ns_{0};  // 0: never put on the schedule
};

// Every device devhost was configured with and created, in configuration order (a reload adds
// its new ones at the end). Devices are added at set-up and by a reload, which also removes
// them; the board outlives every reader and every device state it made: a removed one stays
// in memory (off every snapshot) until the board goes, as a record queued for it may still be
// counted into it.
//
// A device is stale when it is scheduled and its last poll started longer ago than stale_after
// (3 periods, never less than the stop grace nor 1 s): whatever its last poll said, it says
// nothing of now. The board's clock decides; tests set their own.
class DeviceBoard {
public:
    using Clock = std::chrono::steady_clock;

    DeviceState& Add(const DeviceEntry& entry);
    // It leaves every snapshot; the state itself lives on with the board.
    void Remove(const DeviceState& device);
    bool Has(uint32_t data_id) const;
    std::vector<DeviceSnapshot> Snapshot() const;
    // One device's snapshot, judged by the board's stale limit.
    DeviceSnapshot SnapshotOf(const DeviceState& device) const;
    std::size_t size() const;
    // The one device inside a plug-in call now, if exactly one is.
    std::optional<uint32_t> OneDeviceInCall() const;

    // The limit past which a scheduled device whose poll has not started is stale, counted
    // from now for devices that have not polled yet. Before this, no device is stale.
    void StartDriving(Clock::duration stale_after);
    static Clock::duration StaleAfter(std::chrono::milliseconds period,
                                      std::chrono::milliseconds stop_grace);
    // The data ids of the stale devices now, and how long ago each last started a poll.
    std::vector<std::pair<uint32_t, Clock::duration>> StaleDevices() const;

    void SetClock(std::function<Clock::time_point()> now);
    Clock::time_point Now() const;

    void SetSchedule(ScheduleView view);
    ScheduleView Schedule() const;

private:
    // Needs nothing locked but the device's own atomics.
    bool Stale(const DeviceState& d, Clock::time_point now, Clock::duration& since) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceState>> devices_;
    std::vector<std::unique_ptr<DeviceState>> removed_;
    CallsUnderWay calls_;
    mutable std::mutex clock_mutex_;  // of now_ and schedule_
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::atomic<int64_t> driving_since_ns_{0};  // 0: not driving yet
    std::atomic<int64_t> stale_after_ns_{0};
    ScheduleView schedule_;
};
