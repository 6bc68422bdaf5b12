// A limit on a named signal, as a signal's "alarms" list gives it: raised after delay_rounds
// completed rounds in a row beyond the limit, cleared after as many in a row past the clear value
// (on the inner side of the limit: the hysteresis).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

enum class AlarmSide {
    Above,  // raised while the value is above the limit, cleared below the clear value
    Below,  // raised while the value is below the limit, cleared above the clear value
};

struct AlarmLimit {
    std::string name;  // unique within the device; a topic level and a path segment
    AlarmSide side = AlarmSide::Above;
    double limit = 0.0;
    double clear = 0.0;  // equal to limit when no "clear_below"/"clear_above" is given
    std::string level = "major";
    uint32_t delay_rounds = 1;

    // Strict on both sides: a value on the limit itself neither raises nor clears.
    bool Beyond(double v) const { return side == AlarmSide::Above ? v > limit : v < limit; }
    bool Inside(double v) const { return side == AlarmSide::Above ? v < clear : v > clear; }
};

// The levels, worst first; an alarm's level is one of them.
const std::vector<std::string>& AlarmLevels();
// Its place in AlarmLevels (0: the worst); the count of levels for an unknown one.
std::size_t AlarmLevelRank(const std::string& level);

// The name of the communication alarm of a device with "comm_loss_after".
constexpr const char* kCommLossAlarm = "comm_loss";

// A limit that cannot be used: which of the list (index) and which of its members (key, empty:
// the limit as a whole), with the message.
class AlarmLimitError : public std::runtime_error {
public:
    AlarmLimitError(Json::ArrayIndex index, std::string key, const std::string& message)
        : std::runtime_error(message), index(index), key(std::move(key))
    {
    }
    Json::ArrayIndex index;
    std::string key;
};

// Reads a signal's "alarms" list. Throws AlarmLimitError.
std::vector<AlarmLimit> ReadAlarmLimits(const Json::Value& list, const std::string& signal);
