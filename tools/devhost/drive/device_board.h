// devhost's own knowledge of each device, in one place: what the observer learns from its host
// calls (records handed over, the last stamp, the newest named values), what the driving code
// learns from its polls (calls, rounds, round times, health, failures by reason and the last
// one), and, for the status page, the charts of the last minutes. The summary, the status
// lines and the HTTP threads (metrics, /status.json) read it through Snapshot and Charts;
// nothing else keeps a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "happenings/happening.h"
#include "drive/device_charts.h"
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
    // For the HTTP listener (/metrics, /status.json), kept by a board that serves it only:
    // failed polls by the step that failed ("connect", "read", ..., "unknown"),
    std::map<std::string, uint64_t> failures_by_reason;
    std::optional<double> last_round_ms;  // the time of the last poll that completed a round,
    SignalValues values;                  // the newest record's values, shared with its round
};

// The state every output reports: "stale" when the device is, else its health's name.
const char* StateName(const DeviceSnapshot& s);
// "stale: last poll started 2.1 s ago", for a stale device.
std::string StaleText(const DeviceSnapshot& s);

// What became of the records the devices saved, over all devices.
struct HistoryView {
    uint64_t records_stored = 0;
    uint64_t records_not_stored = 0;
    uint64_t bytes_stored = 0;  // record bytes, before the store's own compression
};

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
    // http_figures: keep what the HTTP listener reads (the newest values, failures by reason,
    // the last round time, the charts of the last minutes).
    explicit DeviceState(const DeviceEntry& entry, CallsUnderWay* calls = nullptr,
                         bool http_figures = false);

    const uint32_t data_id;
    // The device's named signals, decoded from every record it sends; never null.
    const std::shared_ptr<const SignalMap> signals;

    // Written by the observer during the device's own calls; read by anyone.
    std::atomic<uint64_t> records_sent{0};      // SendSP calls: one per completed round
    std::atomic<uint64_t> history_failures{0};  // records that could not be stored
    std::atomic<uint64_t> records_stored{0};    // polled records the history stored
    std::atomic<uint64_t> restores_stored{0};   // records saved by a restore, stored
    std::atomic<int32_t> last_data_type{0};
    std::atomic<uint64_t> history_bytes_stored{0};   // of the records stored, polled or restored
    std::atomic<uint64_t> saves_without_history{0};  // records saved while there is no history
    // Set while the device is given its stored record back (LoadFromCache): what it saves then
    // is a restore, not a polled record.
    std::atomic<bool> restoring{false};
    bool in_call() const { return in_call_.load(); }
    const std::string& type() const { return type_; }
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

    // Whether anything reads the newest values (the HTTP listener): when not, a round's values
    // need not be decoded for the board's sake.
    bool keeps_http_figures() const { return http_ != nullptr; }
    // For each record the device sends, at wall time at: its stamp and its named values.
    void RecordRound(std::optional<std::string> stamp, SignalValues values,
                     std::chrono::system_clock::time_point at);
    // The chart points later than since_ms: the round times into round_ms, the named values
    // (later than values_since_ms) into values when it is given.
    void ChartsAfter(int64_t since_ms, std::vector<ChartPoint>& round_ms,
                     std::map<std::string, std::vector<ChartPoint>>* values,
                     int64_t values_since_ms) const;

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
    // Made at the first failure: most devices never fail, and an empty one would take 88 bytes.
    std::unique_ptr<PollFailure> last_failure_;
    std::optional<std::chrono::system_clock::time_point> last_round_at_;
    std::optional<std::chrono::system_clock::time_point> failing_since_;
    // Made for a board that serves HTTP only: thousands of devices without a listener should
    // not pay for what nothing reads (a deque costs its first block even when empty).
    struct HttpFigures {
        std::map<std::string, uint64_t> failures_by_reason;
        std::optional<double> last_round_ms;
        SignalValues values;
        ChartSeries round_ms;
        std::vector<ChartSeries> value_charts;  // by signal index, as values
    };
    std::unique_ptr<HttpFigures> http_;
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

    // Before the first Add: the devices added keep what the HTTP listener reads.
    void KeepHttpFigures() { http_figures_ = true; }
    DeviceState& Add(const DeviceEntry& entry);
    // Room for this many devices in all, before they are added.
    void Reserve(std::size_t devices);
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

    // The chart points later than since_ms of every device; the values of values_of only.
    ChartsCopy Charts(int64_t since_ms, std::optional<uint32_t> values_of,
                      int64_t values_since_ms) const;
    // What became of the records saved, summed over the devices.
    HistoryView History() const;

private:
    // Needs nothing locked but the device's own atomics.
    bool Stale(const DeviceState& d, Clock::time_point now, Clock::duration& since) const;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceState>> devices_;
    std::vector<std::unique_ptr<DeviceState>> removed_;
    CallsUnderWay calls_;
    bool http_figures_ = false;
    mutable std::mutex clock_mutex_;  // of now_ and schedule_
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    std::atomic<int64_t> driving_since_ns_{0};  // 0: not driving yet
    std::atomic<int64_t> stale_after_ns_{0};
    ScheduleView schedule_;
};
