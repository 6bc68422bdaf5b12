// What devhost sees happen to its devices, as typed values: the plug-in's host calls, devhost's own
// poll calls, commands and queries, and what the history made of a record. The observer and the
// driving code make them; every output (event log, history, MQTT, ...) reads them. What needs
// decoding (the record's layout, its stamp, named values) is decoded once, by the observer, not
// in each output; what only one output needs (hex text, JSON) is left to that output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "happenings/record_layout.h"
#include "happenings/signal_values.h"

class SignalMap;

// Why a poll call did not complete a round.
struct PollFailure {
    std::string step;       // "connect", "read", "plug-in" (the call raised or gave up itself)
    uint32_t read_index = 0;    // 1..436 for "read"
    uint16_t address = 0;       // the first register of that read
    std::string error;      // "Connection refused", "Illegal data address", ...
    double ms = 0.0;        // time spent in the call
};

struct PollDone {
    uint64_t call = 0;  // 1, 2, ... per device
    bool completed = false;
    double ms = 0.0;
    int64_t begin_us = 0;  // steady clock, from devhost's start
    int64_t end_us = 0;
    std::optional<PollFailure> failure;  // set when not completed and the reason is known
};

// SendSP: a completed round's record. The bytes are the one copy devhost makes of what the
// plug-in handed over, shared by every output that takes the round. The observer decodes the
// layout, the stamp and the values once; an output formats from those, and reads a register,
// when it shows them, through Register(), never with offsets of its own.
struct RoundRecord {
    int32_t data_type = 0;
    bool flag = false;
    std::shared_ptr<const std::vector<unsigned char>> bytes;  // never null
    // A mirelo214k_2 record: its registers can be read with Register().
    bool known = false;
    std::optional<std::string> stamp;  // the record's own stamp, local ISO time
    // The device's named signals, in their configured order; names and units are the map's.
    SignalValues values;

    // Register r (kFirstRegister..kLastRegister) of a known record, as the record holds it.
    uint16_t Register(uint16_t r) const { return RegisterIn(bytes->data(), r); }
};

// What became of a record the device saved (SaveDeviceHistory).
struct HistoryResult {
    uint32_t length = 0;
    bool stored = false;  // durable in the history file
};

struct ThresholdCheck {
    std::string alarm_id;
    std::string signal_name;
    float value = 0.0f;
    int flag = 0;
};

struct ThresholdState {
    int level = 0;
    std::string signal;
    std::string alarm_id;
    std::string value;
    std::string message;
    bool active = false;
    unsigned short flag = 0;
};

struct AoReport {
    std::string signal_id;
    float value = 0.0f;
};

struct BatchCheck {
    uint64_t rules = 0;
    bool result = false;
};

struct CommandDone {
    int32_t code = 0;
    std::string payload;
    int result = 0;
    int out_bytes = 0;
    std::vector<unsigned char> out;  // the bytes of out that out_bytes covers
    std::string source;              // who asked: "http", "mqtt" or "cli"
};

struct QueryDone {
    std::string name;
    std::optional<std::string> value;
    std::optional<std::string> error;  // the driver's text, as it gave it
    std::string source;                // who asked: "http", "mqtt" or "cli"
};

struct CacheRestored {
    uint64_t length = 0;
    std::string saved_at;
    int64_t history_id = 0;
};

struct InitDone {
    unsigned int number = 0;
    int result = 0;
};

struct InitSettingDone {
    int result = 0;
};

// A device was set up (Init and InitSetting done) and is going to be driven: what it is, and
// the names and units of its signals, once, so that records need carry values only.
struct DeviceSetUp {
    std::string type;
    std::string ip;
    uint16_t port = 0;
    std::vector<std::string> signals;                         // in their configured order
    std::vector<std::pair<std::string, std::string>> units;  // signals that have a unit
    // The definitions themselves, for outputs that describe the device (null: none known).
    std::shared_ptr<const SignalMap> signal_map;
};

// A line the plug-in wrote to standard output, byte for byte without its newline, and the
// device whose call was running then, when exactly one was.
struct PluginLine {
    std::string line;
    bool device_known = false;  // Happening::device is the device's id only then
};

// A plug-in call raised, or a host service refused its input.
struct ErrorReport {
    std::string during;
    std::string message;
};

// The schedule watch saw a device's last poll start longer ago than its stale limit, or saw it
// poll again after that.
struct DeviceStale {
    bool stale = false;
    double since_poll_s = 0.0;  // how long ago its last poll started, when stale
};

// The schedule fell behind (devices started late by more than a period) or caught up. Of the
// host, not of one device.
struct ScheduleChange {
    bool behind = false;
    uint64_t late_devices = 0;
    uint64_t devices = 0;
    double worst_late_ms = 0.0;  // the latest start since the watch looked before
    unsigned threads = 0;        // shared threads
    unsigned cores = 0;          // online processors
};

// A reload took the device off the schedule, after the call it was in: removed from the
// configuration, or changed there (then a new one of the same data id is set up next). Its
// history stays.
struct DeviceRemoved {
    bool replaced = false;
};

// The configuration was read again and applied. Of the host, not of one device.
struct ConfigReloaded {
    std::vector<uint32_t> added;
    std::vector<uint32_t> removed;
    std::vector<uint32_t> replaced;  // changed: each goes after its call, and comes back set up anew
    uint64_t unchanged = 0;
};

// An alarm of the device changed its state: raised, cleared or acknowledged. Made by the alarm
// book (happenings/alarm_book.h).
struct AlarmChanged {
    std::string alarm;
    std::string signal;           // empty for the communication alarm
    std::optional<double> value;  // the signal's value (failed polls in a row for comm_loss)
    std::optional<double> limit;  // the limit crossed, or the clear value passed
    std::string level;
    std::string state;   // "active_unacknowledged", "active_acknowledged",
                         // "cleared_unacknowledged", "cleared"
    std::string change;  // "raised", "cleared", "acknowledged"
    std::string by;      // who acknowledged: "http", "mqtt"; empty otherwise
    std::string since;   // when it came into this state, local ISO time
    std::string raised;  // when it was last raised, local ISO time
};

using HappeningBody =
    std::variant<PollDone, RoundRecord, HistoryResult, ThresholdCheck, ThresholdState, AoReport,
                 BatchCheck, CommandDone, QueryDone, CacheRestored, InitDone, InitSettingDone,
                 DeviceSetUp, PluginLine, ErrorReport, DeviceStale, ScheduleChange,
                 DeviceRemoved, ConfigReloaded, AlarmChanged>;

struct Happening {
    uint32_t device = 0;  // the data id
    std::chrono::system_clock::time_point at;
    HappeningBody body;
};

inline Happening MakeHappening(uint32_t device, HappeningBody body)
{
    return Happening{device, std::chrono::system_clock::now(), std::move(body)};
}
