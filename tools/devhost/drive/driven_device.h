// One configured device as devhost drives it: set-up, restore from history, and the turns the
// scheduler gives it (a poll call, then the commands after the first one, then the queries).
// Every exception out of the plug-in is caught here and reported as a happening.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_host/crash_note.h"
#include "KRVController.h"
#include "KRVDevice.h"
#include "app/config.h"
#include "happenings/failure_text.h"
#include "happenings/happening.h"
#include "app/options.h"
#include "drive/control_desk.h"

class DeviceState;
struct HealthChange;
class DevhostObserver;
class FanOut;
class HistoryStore;

struct DriveOptions {
    std::optional<uint64_t> rounds;  // poll calls, then the device is done
    std::vector<ControlCommand> commands;
    std::vector<std::string> queries;
    // Zero of the "begin_us"/"end_us" fields of poll events.
    std::chrono::steady_clock::time_point epoch;
    // A line on standard error when a device starts failing, recovers, and is done.
    bool health_lines = true;
    // Run at the end of every plug-in call, while the device still counts as in the call (the
    // capture of the plug-in's lines waits there until it has read what the call wrote).
    std::function<void()> call_end;
    // Where commands and queries wait for the device (the --command and --query of the command
    // line as well); null: those run directly, as in a probe.
    ControlDesk* desk = nullptr;
};

class DrivenDevice {
public:
    // The device is deleted, through its virtual destructor, with this. state and the
    // observer outlive it; entry lasts until SetUp has returned (its object goes to Init and
    // InitSetting), and nothing of it is kept but the data id: a copy for each of thousands of
    // devices would be read once.
    DrivenDevice(const DeviceEntry& entry, std::unique_ptr<KRVSocketDevice> device,
                 DeviceState& state, DevhostObserver& observer, FanOut& fan_out,
                 const DriveOptions& options);
    ~DrivenDevice();

    DrivenDevice(const DrivenDevice&) = delete;
    DrivenDevice& operator=(const DrivenDevice&) = delete;

    // Init, then InitSetting, with the device's configuration object. False when the device
    // cannot be driven; not_driven() says why.
    bool SetUp(const std::shared_ptr<KRVController>& controller, unsigned int number);

    // Gives the device its newest stored record back through LoadFromCache.
    void Restore(HistoryStore& history);

    // One scheduled turn. False when the device wants no further turn.
    bool Turn();

    // One poll call alone, and what it did.
    PollDone Poll();

    // The desk's errand: runs what waits for the device when it is between calls. False, running
    // nothing, when it is inside one.
    bool Errand();

    uint32_t data_id() const { return data_id_; }
    DeviceState& state() const { return state_; }
    uint64_t calls() const { return calls_; }
    const std::string& not_driven() const { return not_driven_; }

private:
    void ReportHealth(const HealthChange& change, const PollDone& poll);
    bool TurnEnd(bool more);
    void SendCommand(const ControlCommand& command);
    void Query(const std::string& name);
    // The call lock is held for these.
    DeskAnswer Command(int32_t code, const std::string& payload, const std::string& source);
    DeskAnswer Ask(const std::string& name, const std::string& source);
    void RunRequests(std::vector<DeskRequest>& requests);
    // Queues a request of the command line at the desk (null: runs it at once).
    void FromCommandLine(DeskRequest request);
    void ReportError(const std::string& during, const std::string& message);

    const uint32_t data_id_;
    const DeviceEntry* entry_;  // until SetUp returns
    std::unique_ptr<KRVSocketDevice> device_;
    DeviceState& state_;
    DevhostObserver& observer_;
    FanOut& fan_out_;
    const DriveOptions& options_;
    uint64_t calls_ = 0;
    std::string not_driven_;
    DeviceCrashText crash_text_;  // what a crash in one of its calls says of it
    // Held through every call of the plug-in's device and its requests: what keeps a command
    // from the desk out of a poll, InitSetting or LoadFromCache.
    std::mutex call_mutex_;
};
