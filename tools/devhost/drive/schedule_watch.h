// Looks at the schedule now and then while devices are driven, and says what the last poll of a
// device cannot say itself:
// - a device whose last poll started longer ago than the board's stale limit is stale: a
//   "stale" happening when it becomes so, another when it polls again (the board itself judges
//   every reader's snapshot; the happenings are for outputs that only hear, as MQTT);
// - the schedule is behind when devices started late by more than a period: one line on
//   standard error and a "schedule" happening when it falls behind, and when it catches up, with
//   what would help (threads while there are fewer than keep the cores busy, else cores or fewer
//   devices);
// - whether the schedule progresses, for the service watchdog: some call started since it last
//   asked, or no device is stale (with periods longer than the watchdog's, no call may be due).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "drive/device_board.h"
#include "drive/scheduler.h"
#include "happenings/fan_out.h"

// What makes one look's verdict on the schedule: behind, or on time again, said once per change.
class ScheduleJudge {
public:
    ScheduleJudge(std::chrono::milliseconds period, unsigned threads, unsigned cores);

    // A change of verdict, or nothing.
    std::optional<ScheduleChange> Look(const Scheduler::Lateness& lateness);
    bool behind() const { return behind_; }

private:
    const std::chrono::milliseconds period_;
    const unsigned threads_;
    const unsigned cores_;
    bool behind_ = false;
};

// "schedule: behind: 6 of 6 device(s) started more than a period late (worst 512.0 ms, period
// 200 ms) on 1 thread(s); more threads would help: --threads 16 (--threads auto: one per core,
// at least 16)"
std::string ScheduleChangeLine(const ScheduleChange& change, std::chrono::milliseconds period);

class ScheduleWatch {
public:
    // Looks every `every` until destroyed. board, scheduler and fan_out outlive it.
    ScheduleWatch(DeviceBoard& board, Scheduler& scheduler, FanOut& fan_out,
                  std::chrono::milliseconds period, unsigned threads, unsigned cores,
                  std::chrono::milliseconds every);
    ~ScheduleWatch();

    ScheduleWatch(const ScheduleWatch&) = delete;
    ScheduleWatch& operator=(const ScheduleWatch&) = delete;

    // Whether the schedule progressed since the last ask; for one asker (the watchdog's pinger).
    bool Progressing();

    // One look, as the thread makes it every so often.
    void LookOnce();

    // How often to look for a period: half of it, within 100 ms and 1 s.
    static std::chrono::milliseconds Every(std::chrono::milliseconds period);

private:
    void Run();

    DeviceBoard& board_;
    Scheduler& scheduler_;
    FanOut& fan_out_;
    const std::chrono::milliseconds period_;
    const std::chrono::milliseconds every_;
    ScheduleJudge judge_;
    std::map<uint32_t, bool> stale_;  // devices said to be stale, of the watch thread only
    std::atomic<uint64_t> calls_at_ask_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
