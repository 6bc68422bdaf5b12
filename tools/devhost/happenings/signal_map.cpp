/*
 * Turns the configured JSON list of signals into a checked SignalMap, then reads numbers out of
 * raw records with it. FromJson passes each entry through ReadOne, which throws at the first fault
 * it meets, and then works out byte offsets and a way of scaling for it. Values walks the
 * definitions and these compiled entries side by side, joins one or two registers into a raw
 * number and scales it; Decode adds the names. Neither checks the record's length, so the caller
 * must pass a full known record.
 */
#include "happenings/signal_map.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <json/writer.h>

#include "byte_order.h"
#include "happenings/record_layout.h"

namespace {

// ReadOne refuses a key that is not in this set, so a new member has to be added here and to the
// list in its error message.
const std::set<std::string> kSignalKeys = {"name",  "register", "type", "word_order", "scale",
                                           "offset", "unit",    "min",  "max",        "kind",
                                           "alarms"};

// True for the types that span two registers: ReadOne then keeps the last register from starting
// one, and FromJson works out a second offset.
bool IsWide(SignalType t)
{
    return t == SignalType::U32 || t == SignalType::S32 || t == SignalType::F32;
}

// The match is exact: "U16" or a number falls through to the final error, which quotes the value
// as JSON.
SignalType TypeOf(const Json::Value& v, Json::ArrayIndex i)
{
    static const std::pair<const char*, SignalType> kTypes[] = {
        {"u16", SignalType::U16}, {"s16", SignalType::S16}, {"u32", SignalType::U32},
        {"s32", SignalType::S32}, {"f32", SignalType::F32}};
    if (v.isNull())
        throw SignalDefinitionError(i, "type",
                                    "\"type\" is missing: one of u16, s16, u32, s32, f32");
    if (v.isString())
        for (const auto& t : kTypes)
            if (v.asString() == t.first) return t.second;
    // Without indentation the quoted value stays on one line, even when it is an object or a list.
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    throw SignalDefinitionError(i, "type",
                                "unknown \"type\" " + Json::writeString(compact, v) +
                                    ": one of u16, s16, u32, s32, f32");
}

// A member that is absent and one that is an explicit null both arrive here as null, and both give
// the value of absent.
double NumberOf(const Json::Value& v, Json::ArrayIndex i, const char* key, double absent)
{
    if (v.isNull()) return absent;
    if (!v.isNumeric() || v.isBool())
        throw SignalDefinitionError(i, key, std::string("\"") + key +
                                                "\" has the wrong type: it must be a number");
    const double d = v.asDouble();
    if (!std::isfinite(d))
        throw SignalDefinitionError(i, key, std::string("\"") + key + "\" must be finite");
    return d;
}

// Builds one definition, or throws with the signal's index and the key at fault. The type is read
// before the register and the word order because the checks on both depend on whether it is a
// 32-bit type.
SignalDefinition ReadOne(const Json::Value& s, Json::ArrayIndex i)
{
    if (!s.isObject())
        throw SignalDefinitionError(i, "", "a signal must be a JSON object with \"name\", "
                                           "\"register\" and \"type\"");
    // Refusing unknown keys keeps a misspelt optional member, such as "ofset", from silently
    // leaving its default in force.
    for (const std::string& key : s.getMemberNames())
        if (!kSignalKeys.count(key))
            throw SignalDefinitionError(i, key,
                                        "unknown key \"" + key +
                                            "\" in a signal (known: \"name\", \"register\", "
                                            "\"type\", \"word_order\", \"scale\", \"offset\", "
                                            "\"unit\", \"min\", \"max\", \"kind\", \"alarms\")");
    SignalDefinition d;
    const Json::Value& name = s["name"];
    if (name.isNull()) throw SignalDefinitionError(i, "name", "\"name\" is missing");
    if (!name.isString() || name.asString().empty())
        throw SignalDefinitionError(i, "name", "\"name\" must be a non-empty text");
    d.name = name.asString();

    d.type = TypeOf(s["type"], i);

    const Json::Value& reg = s["register"];
    const std::string range = "a register from " + std::to_string(kFirstRegister) + " to " +
                              std::to_string(kLastRegister);
    if (reg.isNull()) throw SignalDefinitionError(i, "register", "\"register\" is missing: " + range);
    if (!reg.isIntegral() || reg.isBool())
        throw SignalDefinitionError(i, "register",
                                    "\"register\" has the wrong type: it must be a whole "
                                    "number, " + range);
    const int64_t r = reg.asInt64();
    // The range is checked on the 64-bit number, before the cast to uint16_t below: 65537 would
    // otherwise wrap to 1.
    if (r < kFirstRegister || r > kLastRegister)
        throw SignalDefinitionError(i, "register",
                                    "\"register\" " + std::to_string(r) +
                                        " is outside the record: " + range);
    // A 32-bit value also takes register r + 1, so it may start no later than kLastRegister - 1.
    // FromJson relies on this when it computes the second offset.
    if (IsWide(d.type) && r == kLastRegister)
        throw SignalDefinitionError(
            i, "register",
            std::string("\"register\" ") + std::to_string(r) + " cannot start a 32-bit " +
                SignalTypeName(d.type) + ": it is the last register, its pair would be " +
                std::to_string(r + 1) + ", outside the record");
    d.reg = static_cast<uint16_t>(r);

    const Json::Value& order = s["word_order"];
    if (!order.isNull()) {
        if (!IsWide(d.type))
            throw SignalDefinitionError(i, "word_order",
                                        "\"word_order\" is for the 32-bit types only (u32, s32, "
                                        "f32)");
        // Set even when the order given is the default low_first, so that a stated order can be
        // told from an assumed one.
        d.word_order_given = true;
        if (order == "low_first")
            d.word_order = WordOrder::LowFirst;
        else if (order == "high_first")
            d.word_order = WordOrder::HighFirst;
        else
            throw SignalDefinitionError(i, "word_order",
                                        "\"word_order\" must be \"low_first\" or \"high_first\"");
    }
    d.scale = NumberOf(s["scale"], i, "scale", 1.0);
    d.offset = NumberOf(s["offset"], i, "offset", 0.0);
    const Json::Value& unit = s["unit"];
    if (!unit.isNull()) {
        if (!unit.isString())
            throw SignalDefinitionError(i, "unit", "\"unit\" has the wrong type: it must be a text");
        d.unit = unit.asString();
    }
    // min and max stay unset when not given, so no limit differs from a limit of 0; the 0.0 passed
    // here is never used.
    if (!s["min"].isNull()) d.min = NumberOf(s["min"], i, "min", 0.0);
    if (!s["max"].isNull()) d.max = NumberOf(s["max"], i, "max", 0.0);
    // Equal limits are accepted; the check needs both to be present.
    if (d.min && d.max && *d.min > *d.max)
        throw SignalDefinitionError(i, "max", "\"max\" is below \"min\"");
    const Json::Value& kind = s["kind"];
    if (!kind.isNull()) {
        // "gauge" is the default and changes nothing; it is accepted so that a configuration can
        // spell it out.
        if (kind == "counter")
            d.counter = true;
        else if (kind != "gauge")
            throw SignalDefinitionError(i, "kind", "\"kind\" must be \"gauge\" or \"counter\"");
    }
    // isMember, unlike the null tests above, lets an explicit null through to ReadAlarmLimits.
    if (s.isMember("alarms")) {
        try {
            d.alarms = ReadAlarmLimits(s["alarms"], d.name);
        } catch (const AlarmLimitError& e) {
            // The alarm error knows only its place in the alarms list; rethrowing it this way adds
            // the signal's index.
            throw SignalDefinitionError(i, e);
        }
    }
    return d;
}

// A float as the shortest decimal that reads back as the same float, widened: 230.1f shows as
// 230.1, not as 230.100006103515625.
double Widened(float f)
{
    // Infinities and NaN have no decimal digits to shorten, so they are widened directly.
    if (!std::isfinite(f)) return static_cast<double>(f);
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, f);
    double d = 0.0;
    if (r.ec != std::errc() || std::from_chars(text, r.ptr, d).ec != std::errc())
        return static_cast<double>(f);
    return d;
}

// Scaling leaves binary noise (2301 * 0.1 is 230.10000000000002); fifteen significant digits
// are all a double holds for sure, and all a value shows.
double Rounded(double v)
{
    // The text buffer below is ample: the longest %.15g result has a sign, 15 digits, a point and
    // an exponent, 22 characters. snprintf and strtod follow the same C locale, so a decimal comma
    // written by one is read by the other.
    if (!std::isfinite(v)) return v;
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return std::strtod(text, nullptr);
}

}  // namespace

const char* SignalTypeName(SignalType t)
{
    switch (t) {
        case SignalType::U16: return "u16";
        case SignalType::S16: return "s16";
        case SignalType::U32: return "u32";
        case SignalType::S32: return "s32";
        case SignalType::F32: return "f32";
    }
    return "?";
}

// Checks the rules that span signals, which ReadOne cannot see, and picks the scaling once per
// signal so that Values only has to switch on it. An empty list gives an empty map.
SignalMap SignalMap::FromJson(const Json::Value& list)
{
    if (!list.isArray()) throw std::invalid_argument("must be a list of signal objects");
    SignalMap m;
    std::set<std::string> names;
    std::set<std::string> alarm_names;  // alarms are the device's: one name space for all signals
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        SignalDefinition d = ReadOne(list[i], i);
        if (!names.insert(d.name).second)
            throw SignalDefinitionError(i, "name",
                                        "duplicate signal name \"" + d.name +
                                            "\" (every signal of a device needs its own name)");
        // The error carries both indexes, that of the signal and that of the alarm within it, and
        // falls on the later of the two equal names.
        for (Json::ArrayIndex a = 0; a < d.alarms.size(); ++a)
            if (!alarm_names.insert(d.alarms[a].name).second)
                throw SignalDefinitionError(
                    i, AlarmLimitError(a, "name",
                                       "alarm name \"" + d.alarms[a].name +
                                           "\" is taken by another signal's alarm (every alarm "
                                           "of a device needs its own name)"));
        Compiled c;
        c.first = RegisterOffset(d.reg);
        // For a 16-bit type second merely repeats first, and Values does not load it.
        c.second = IsWide(d.type) ? RegisterOffset(static_cast<uint16_t>(d.reg + 1)) : c.first;
        c.first_is_high = d.word_order == WordOrder::HighFirst;
        // For a scale of 0.1 this is 10, for 0.3 it is 3.33..., which is how the scales of the
        // form 1/k are recognised below.
        const double inverse = 1.0 / d.scale;
        // An offset of 100 qualifies, 100.5 does not. The bound keeps the offset within the whole
        // numbers a double holds exactly.
        const bool whole_offset = d.offset == std::floor(d.offset) && std::fabs(d.offset) < 1e15;
        if (d.scale == 1.0 && d.offset == 0.0) {
            c.scaling = Compiled::Scaling::None;
        } else if (!whole_offset) {
            // This test comes before those on the scale, so a fractional offset leads to rounding
            // even with a scale of 1 or 0.1.
            c.scaling = Compiled::Scaling::Round;
        } else if (d.scale == std::floor(d.scale) && std::fabs(d.scale) < 1e9) {
            c.scaling = Compiled::Scaling::Multiply;
        } else if (std::fabs(inverse - std::round(inverse)) < 1e-9 * std::fabs(inverse) &&
                   std::fabs(inverse) < 1e9) {
            // The relative tolerance absorbs the error of a decimal scale held in binary, and
            // round then restores the whole k. A negative scale works too: -0.1 gives a divisor of
            // -10.
            c.scaling = Compiled::Scaling::Divide;
            c.divisor = std::round(inverse);
        } else {
            c.scaling = Compiled::Scaling::Round;
        }
        // d is moved from here, so everything taken from it has to be computed above. Both vectors
        // grow together, which keeps index i the same signal in each.
        m.definitions_.push_back(std::move(d));
        m.compiled_.push_back(c);
    }
    return m;
}

// Values returns one number per definition, in order, so the same index finds the name.
std::vector<SignalValue> SignalMap::Decode(const unsigned char* record) const
{
    const std::vector<double> numbers = Values(record);
    std::vector<SignalValue> values;
    values.reserve(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        values.push_back(SignalValue{definitions_[i].name, numbers[i]});
    return values;
}

std::vector<double> SignalMap::Values(const unsigned char* record) const
{
    std::vector<double> values;
    values.reserve(definitions_.size());
    for (std::size_t i = 0; i < definitions_.size(); ++i) {
        const SignalDefinition& d = definitions_[i];
        const Compiled& c = compiled_[i];
        const uint16_t w0 = load_le16(record + c.first);
        double raw = 0.0;
        if (d.type == SignalType::U16) {
            raw = w0;
        } else if (d.type == SignalType::S16) {
            // The cast reads the word as two's complement: 0xFFFF becomes -1.
            raw = static_cast<int16_t>(w0);
        } else {
            const uint16_t w1 = load_le16(record + c.second);
            // With w0 = 1 and w1 = 2, high first gives 0x00010002 = 65538 and low first 0x00020001
            // = 131073. Widening to uint32_t before the shift keeps a set top bit from overflowing
            // a signed int.
            const uint32_t bits = c.first_is_high ? (uint32_t{w0} << 16 | w1)
                                                  : (uint32_t{w1} << 16 | w0);
            if (d.type == SignalType::U32) {
                raw = bits;
            } else if (d.type == SignalType::S32) {
                raw = static_cast<int32_t>(bits);
            } else {
                float f = 0.0f;
                static_assert(sizeof f == sizeof bits, "f32 is a 32-bit float");
                // Copies the bit pattern; a cast would convert the integer's numeric value
                // instead.
                std::memcpy(&f, &bits, sizeof f);
                raw = Widened(f);
            }
        }
        double v = raw;
        switch (c.scaling) {
            case Compiled::Scaling::None: break;
            // One division of whole numbers: the double nearest the decimal result.
            case Compiled::Scaling::Divide: v = (raw + d.offset * c.divisor) / c.divisor; break;
            // A scale of 10 with an offset of 5 turns 2301 into 23015.
            case Compiled::Scaling::Multiply: v = raw * d.scale + d.offset; break;
            // A scale of 0.3 turns 2301 into 690.3, with the noise of the multiplication rounded
            // away.
            case Compiled::Scaling::Round: v = Rounded(raw * d.scale + d.offset); break;
        }
        values.push_back(v);
    }
    return values;
}

// The static is built on the first call, safely even when threads race for it, and the map is
// const, so all holders can share it.
const std::shared_ptr<const SignalMap>& NoSignals()
{
    static const std::shared_ptr<const SignalMap> none = std::make_shared<const SignalMap>();
    return none;
}
