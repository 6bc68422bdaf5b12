// GET /status.json: what the status page shows, as one JSON object: the host, the active alarms,
// one entry per device (address, mode, state and since when, last round, round time, failures,
// last reason, every named signal with its unit and newest value) and chart points: every
// device's round times, and the named values of one device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "outputs/north/north_sources.h"

// Which chart points to give: those later than a time (wall time, ms since the epoch), so a page
// that has the older ones asks only for what is new.
struct StatusQuery {
    int64_t since_ms = 0;                // round times
    std::optional<uint32_t> values_of;   // the device whose value charts to give; none: none
    int64_t values_since_ms = 0;
};

std::string StatusJson(const NorthSources& sources, const StatusQuery& query = StatusQuery());
