// One change of an alarm as the history file's alarm journal keeps it: raised, cleared or
// acknowledged, with what the alarm looked at then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct AlarmChange {
    int64_t id = 0;  // order of saving; set when read back
    uint32_t device = 0;
    std::string alarm;   // the alarm's name, e.g. "overvoltage"
    std::string signal;  // the named signal it watches
    std::optional<double> value;  // the signal's value at the change; none when there was none
    std::optional<double> limit;  // the limit crossed (or to clear at)
    std::string level;  // e.g. "major"
    std::string state;  // "active_unacknowledged", "active_acknowledged", "cleared_unacknowledged",
                        // "cleared"
    std::string at;     // host local time, ISO 8601 with milliseconds, as saved_at
    // Set when read back from a row that fails its check sum: what is wrong with it.
    std::optional<std::string> damage;
};
