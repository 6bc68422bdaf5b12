// devhost's own knowledge of each device, in one place: what the observer learns from its host
// calls (records handed over, the last stamp), what the driving code learns from its polls
// (calls, rounds, round times, health and the last failure). The summary, and any output that
// shows devices (metrics, a status page), read it through Snapshot; nothing else keeps a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "happenings/happening.h"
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
    DeviceHealth health = DeviceHealth::NeverReached;
    RoundStats stats;
    uint64_t records_sent = 0;
    uint64_t history_failures = 0;
    uint64_t failures_in_a_row = 0;  // polls since the last completed round
    std::optional<PollFailure> last_failure;
    std::optional<std::string> last_stamp;
    std::optional<std::chrono::system_clock::time_point> last_round_at;
    bool in_call = false;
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
    mutable std::mutex mutex_;
    std::optional<std::string> last_stamp_;
    RoundStats stats_;
    DeviceHealth health_ = DeviceHealth::NeverReached;
    uint64_t failures_in_a_row_ = 0;
    std::optional<PollFailure> last_failure_;
    std::optional<std::chrono::system_clock::time_point> last_round_at_;
};

// Every device devhost was configured with and created, in configuration order. Devices are
// added during set-up only; the board outlives every reader.
class DeviceBoard {
public:
    DeviceState& Add(const DeviceEntry& entry);
    std::vector<DeviceSnapshot> Snapshot() const;
    std::size_t size() const;
    // The one device inside a plug-in call now, if exactly one is.
    std::optional<uint32_t> OneDeviceInCall() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceState>> devices_;
    CallsUnderWay calls_;
};
