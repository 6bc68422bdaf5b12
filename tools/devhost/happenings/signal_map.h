// Named signals: which registers of a device's record make up a value a person can read, how
// they are combined (type, word order) and scaled, and in which unit. A map is read from the
// configuration once, with every offset into the record worked out then, so that decoding a
// record is a few loads and multiplications per signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "happenings/alarm_limit.h"

// One named signal's value, name and all, for a reader that keeps no map (the dump command).
struct SignalValue {
    std::string name;
    double value = 0.0;
};

enum class SignalType { U16, S16, U32, S32, F32 };
enum class WordOrder {
    LowFirst,   // the record's own order: the named register holds the low word
    HighFirst,  // the named register holds the high word (most Modbus devices)
};

const char* SignalTypeName(SignalType t);

struct SignalDefinition {
    std::string name;
    uint16_t reg = 0;  // the first register
    SignalType type = SignalType::U16;
    WordOrder word_order = WordOrder::LowFirst;
    double scale = 1.0;
    double offset = 0.0;
    std::string unit;  // empty: none given
    bool word_order_given = false;  // false: a 32-bit value read low word first, unasked
    // The range the value should stay in, when the configuration gives one: outside it a
    // value is published as "out_of_range".
    std::optional<double> min;
    std::optional<double> max;
    bool counter = false;  // "kind": "counter": only grows (an energy register, a run count)
    std::vector<AlarmLimit> alarms;  // its "alarms": limits the alarm book watches
};

// A definition that cannot be used. index is the signal's place in its list; key the member
// at fault (empty: the signal object as a whole).
class SignalDefinitionError : public std::runtime_error {
public:
    SignalDefinitionError(Json::ArrayIndex index, std::string key, const std::string& message)
        : std::runtime_error(message), index(index), key(std::move(key))
    {
    }
    // One of the signal's "alarms" at fault: its place in that list, and its member at fault.
    SignalDefinitionError(Json::ArrayIndex index, const AlarmLimitError& e)
        : std::runtime_error("alarms[" + std::to_string(e.index) + "]: " + e.what()),
          index(index),
          key("alarms"),
          alarm(e.index),
          alarm_key(e.key)
    {
    }
    Json::ArrayIndex index;
    std::string key;
    std::optional<Json::ArrayIndex> alarm;
    std::string alarm_key;
};

class SignalMap {
public:
    // list: the JSON list of signal objects. Throws SignalDefinitionError, or std::invalid_argument
    // when list is not a list at all.
    static SignalMap FromJson(const Json::Value& list);

    const std::vector<SignalDefinition>& definitions() const { return definitions_; }
    bool empty() const { return definitions_.empty(); }

    // The values of a known mirelo214k_2 record (1319 bytes), in definition order: by index,
    // as a round carries them (the names are the definitions').
    std::vector<double> Values(const unsigned char* record) const;
    // The same with a copy of each name.
    std::vector<SignalValue> Decode(const unsigned char* record) const;

private:
    struct Compiled {
        std::size_t first = 0;   // record offset of the word the value starts with
        std::size_t second = 0;  // the other word of a 32-bit value
        bool first_is_high = false;
        // How the scale is applied. A scale of 1/k with a whole k divides by k, offset included:
        // (2301 + 100 * 10) / 10 is the double nearest 330.1, where 2301 * 0.1 + 100 is not; a
        // whole scale multiplies exactly. Any other scale, or an offset with a fraction,
        // multiplies and then rounds to 15 digits, which costs more.
        enum class Scaling { None, Divide, Multiply, Round } scaling = Scaling::None;
        double divisor = 1.0;
    };
    std::vector<SignalDefinition> definitions_;
    std::vector<Compiled> compiled_;
};

// The map of a device without named signals: one for all of them, not one each.
const std::shared_ptr<const SignalMap>& NoSignals();
