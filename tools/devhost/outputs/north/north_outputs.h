// devhost's north-bound outputs for one run, in one place: the MQTT output (--mqtt) and the HTTP
// listener (--http), which reads the device board. Built in two steps, as the run's outputs must be in
// place before any device is set up, while the listener reads the board the devices come with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/config.h"
#include "drive/device_board.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_writer.h"
#include "app/options.h"

class AlarmOutput;
class ControlDesk;

class NorthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The machine's host name ("localhost" when it has none).
std::string MachineHostName();

// The HTTP listener of a run, while it lasts; it reads the board, so it must go before it.
class NorthServing;
struct NorthServingDeleter {
    void operator()(NorthServing* s) const;
};
using NorthServingPtr = std::unique_ptr<NorthServing, NorthServingDeleter>;

class NorthOutputs {
public:
    // Adds the MQTT output to fan_out, as the options ask. Throws NorthError for
    // options this build cannot serve or a credentials file it cannot use.
    // config: the devices' signals (units, ranges) for what MQTT publishes of them.
    NorthOutputs(const RunOptions& options, const std::string& host_name, const HostConfig& config,
                 FanOut& fan_out);
    ~NorthOutputs();

    NorthOutputs(const NorthOutputs&) = delete;
    NorthOutputs& operator=(const NorthOutputs&) = delete;

    // Starts the listener, when --http was given (null otherwise), and has the board keep what
    // it reads (values, charts): before any device is added. The caller keeps it no longer than board,
    // history and this object. Throws NorthError when the address cannot be used.
    NorthServingPtr Serve(const HostConfig& config, DeviceBoard& board,
                          const HistoryWriter& history);

    // The alarms, over MQTT (retained changes on fan_out, acknowledgements) and HTTP; before
    // Serve.
    void UseAlarms(std::shared_ptr<AlarmOutput> alarms, FanOut& fan_out);

    // The event log's drop counter, for the metrics; before Serve.
    void CountEventDrops(std::function<uint64_t()> dropped);

    // Commands and queries reach the devices through desk: the HTTP routes (with Serve) and, with
    // --mqtt-commands, the MQTT subscription (at once). Before Serve; desk outlives this object
    // and is closed before it goes. Throws NorthError when the MQTT client cannot be made.
    void TakeCommands(ControlDesk& desk, std::chrono::milliseconds period);

    // The summary's line for MQTT, when it was on.
    std::optional<std::string> SummaryLine() const;
    // MQTT messages made and never delivered (dropped, or left at the end); 0 without MQTT.
    // Read after the fan-out is closed.
    uint64_t MqttUndelivered() const;

private:
    struct Parts;
    const RunOptions& options_;
    const std::string host_name_;
    std::unique_ptr<Parts> parts_;
};
