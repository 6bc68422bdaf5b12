// Everything the metrics endpoint and the status page read, in one place: the device board, and
// the figures of the history writer and the MQTT output where there are those.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "drive/device_board.h"

class AlarmBook;

struct HistoryFigures {
    uint64_t queued = 0;  // handed to the writer, not yet stored
};

struct MqttView {
    bool connected = false;
    uint64_t queued = 0;
    uint64_t published = 0;
    uint64_t dropped = 0;
    uint64_t queued_bytes = 0;
};

struct NorthSources {
    std::string host_name;
    const DeviceBoard* board = nullptr;
    std::function<HistoryFigures()> history;         // empty: no writer figures
    std::function<std::optional<MqttView>()> mqtt;   // empty or nothing: no MQTT output
    std::function<uint64_t()> events_dropped;        // empty: no event log
    const AlarmBook* alarms = nullptr;               // null: no alarms configured
};
