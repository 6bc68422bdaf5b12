// The texts devhost publishes over MQTT, made without the connection: a round's values (JSON or
// one bare number a signal), a device's status and meta, and Home Assistant's discovery config.
// Numbers are written in their shortest form that reads back as the same double, as the events
// and metrics write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "happenings/happening.h"
#include "happenings/signal_map.h"

// What the MQTT output knows of a device from the configuration.
struct MqttDevice {
    std::string type;
    std::string ip;
    uint16_t port = 0;
    std::shared_ptr<const SignalMap> signals = std::make_shared<SignalMap>();
};

// "good", "stale" (the device was stale when the round came) or "out_of_range" (outside its
// signal's "min" and "max").
const char* ValueQuality(const SignalDefinition* definition, double value, bool stale);

// The shortest decimal that reads back as v; "null" for a value JSON cannot carry (NaN, inf).
void AppendShortest(std::string& out, double v);
std::string ShortestText(double v);

// "+01:00": the zone's offset from UTC at t, as the events' times end.
std::string UtcOffsetText(std::chrono::system_clock::time_point t);

// A device's parts of the values payload that never change, worked out once.
struct ValuesShape {
    std::vector<std::string> quoted_names;  // JSON strings, in the configured order
    std::vector<const SignalDefinition*> definitions;  // by the same index; null: not configured
};
ValuesShape ShapeOf(const MqttDevice& device, const SignalValues& values);

// PREFIX<id>/values: {"device", "round", "t", "stamp", "values": {...}, "quality": {...}}, or
// "registers" for a record without named signals, or "data_type" and "hex" for one devhost
// cannot read.
std::string ValuesPayload(const Happening& h, const RoundRecord& r, uint64_t round,
                          const ValuesShape& shape, bool stale);

// A device's status: what it is now, why, since when, and which host says so.
enum class StatusState { NeverReached, Ok, Failing, Stale, Offline };
const char* StatusStateName(StatusState s);
struct MqttStatus {
    StatusState state = StatusState::NeverReached;
    std::string reason;  // a JSON object, "{}" when there is nothing to say
    std::string since;   // local time with the UTC offset
};
std::string StatusPayload(const MqttStatus& s, const std::string& host);
// {"step", "text", "error", and for a read "read_index" and "address"}; "text" is the
// failure's text as devhost says it everywhere (FailureCause).
std::string FailureReasonJson(const PollDone& p);

// PREFIX<id>/meta: {"device", "type", "host", "signals": {"voltage": {"unit", "type",
// "register", "kind", "min", "max"}}}.
std::string MetaPayload(uint32_t id, const MqttDevice& device, const std::string& host);

// Home Assistant's device_class for a unit, when the unit tells it; empty otherwise.
std::string DeviceClassOfUnit(const std::string& unit);

// One discovery config: the topic under the discovery prefix and its retained payload.
struct DiscoveryConfig {
    std::string topic;
    std::string payload;
};
struct DiscoveryContext {
    std::string discovery_prefix;  // "homeassistant"
    std::string prefix;            // the devhost topics' prefix, "devhost/"
    std::string host_topic;        // "devhost/_host/a"
    bool flat = false;             // --mqtt-layout flat: a state topic per signal
};
DiscoveryConfig DiscoveryFor(const DiscoveryContext& c, uint32_t id, const MqttDevice& device,
                             const SignalDefinition& signal);
