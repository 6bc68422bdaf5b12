/*
 * Turns rounds, device statuses, signal descriptions and discovery entries into the JSON text of
 * MQTT messages. Values and statuses are appended straight to a string, while failure reasons,
 * meta and discovery build a JSON tree that Compact writes out. ShapeOf runs ahead of
 * ValuesPayload and hands it quoted names and definitions by position, so a shape belongs to one
 * fixed order of signals. FailureReasonJson yields finished JSON, the form in which StatusPayload
 * takes its reason. No changeable state is kept between calls.
 */
#include "outputs/mqtt/mqtt_payloads.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <json/value.h>
#include <json/writer.h>

#include "happenings/failure_text.h"
#include "text/time_text.h"

namespace {

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    // An empty indentation makes jsoncpp write everything on one line.
    b["indentation"] = "";
    // jsoncpp's 17 digits would show 0.1 as 0.10000000000000001; the numbers written here come
    // from the configuration, as people write them, which 15 digits always hold.
    b["precisionType"] = "significant";
    b["precision"] = 15;
    return Json::writeString(b, v);
}

void AppendUnsigned(std::string& out, uint64_t n)
{
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room. It writes no
    // terminating zero; r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// The result includes the surrounding quotes, so callers add none.
std::string Quoted(const std::string& s)
{
    return Json::valueToQuotedString(s.c_str());
}

// [a-zA-Z0-9_-]: what Home Assistant takes in a discovery topic's ids.
std::string IdText(const std::string& s)
{
    // Works byte by byte and keeps the length: "Grid.Power" becomes "Grid_Power", and a character
    // of two UTF-8 bytes becomes two underscores in the C locale.
    std::string out;
    for (const char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return out;
}

}  // namespace

// Staleness outranks the range check. Both limits are inclusive: with min 0 and max 100, a value
// of 100 is still good. The comparisons are negated so that NaN, which fails every comparison,
// counts as out of range when a limit is set. A null d means no limits are known.
const char* ValueQuality(const SignalDefinition* d, double value, bool stale)
{
    if (stale) return "stale";
    if (d != nullptr && ((d->min && !(value >= *d->min)) || (d->max && !(value <= *d->max))))
        return "out_of_range";
    return "good";
}

void AppendShortest(std::string& out, double v)
{
    // JSON has no NaN or infinity, so these become null and the message stays parseable.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // Without a precision, to_chars gives the fewest digits that read back as the same double: 0.1
    // stays "0.1".
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string ShortestText(double v)
{
    std::string out;
    AppendShortest(out, v);
    return out;
}

std::string UtcOffsetText(std::chrono::system_clock::time_point t)
{
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    const long offset_minutes = tm.tm_gmtoff / 60;
    // The sign is printed on its own because dividing would lose it for offsets under an hour. For
    // example -12600 s is -210 minutes, then 210, printed as "-03:30".
    const long minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char text[16];
    // The remainder by 100 holds the hours to two digits, so the text always fits the buffer.
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                  (minutes / 60) % 100, minutes % 60);
    return text;
}

// Does the name lookup and quoting once, so that later rounds need neither. The shape keeps
// pointers to the device's definitions and must not outlive them.
ValuesShape ShapeOf(const MqttDevice& device, const SignalValues& values)
{
    ValuesShape shape;
    for (const SignalRef v : values) {
        shape.quoted_names.push_back(Quoted(v.name));
        const SignalDefinition* found = nullptr;
        for (const SignalDefinition& d : device.signals->definitions())
            if (d.name == v.name) found = &d;
        // A null goes in for a name without a definition, which keeps both lists in step with
        // values. If names repeat among the definitions, the last one wins.
        shape.definitions.push_back(found);
    }
    return shape;
}

// Picks one of three bodies: named values when there are any, else the registers of a known
// record, else the raw bytes. In the last case r.bytes must be set, as it is dereferenced
// unchecked.
std::string ValuesPayload(const Happening& h, const RoundRecord& r, uint64_t round,
                          const ValuesShape& shape, bool stale)
{
    // One look at the zone for both times.
    const std::string t = OffsetTimeText(h.at);
    // The last six characters of t are taken as the zone offset, the length of "+02:00", and
    // appended to the record's own stamp.
    const std::string offset = t.size() >= 6 ? t.substr(t.size() - 6) : std::string();
    std::string out;
    const bool registers = r.values.empty() && r.known;
    out.reserve(registers ? 9000 : 128 + 48 * r.values.size());
    out += "{\"device\":";
    AppendUnsigned(out, h.device);
    out += ",\"round\":";
    AppendUnsigned(out, round);
    out += ",\"t\":\"";
    out += t;
    out += "\",\"stamp\":";
    if (r.stamp)
        out += Quoted(*r.stamp + offset);
    else
        out += "null";
    if (registers) {
        // 654 registers: written straight into the text, which costs the poll thread a small
        // part of what building a JSON tree of them would.
        out += ",\"registers\":{";
        // The counter is wider than a 16-bit register address, so it could not wrap even if the
        // last address were 65535.
        for (uint32_t a = kFirstRegister; a <= kLastRegister; ++a) {
            if (a != kFirstRegister) out += ',';
            out += '"';
            AppendUnsigned(out, a);
            out += "\":";
            AppendUnsigned(out, r.Register(static_cast<uint16_t>(a)));
        }
        out += "}}";
        return out;
    }
    if (!r.values.empty()) {
        // Only the counts are compared, so the caller must pass a shape made from the same signals
        // in the same order. With a differing count, such as an empty shape, names are quoted
        // afresh and no limits apply: quality is then "good" or "stale".
        const bool shaped = shape.quoted_names.size() == r.values.size();
        out += ",\"values\":{";
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            if (i != 0) out += ',';
            out += shaped ? shape.quoted_names[i] : Quoted(r.values[i].name);
            out += ':';
            AppendShortest(out, r.values[i].value);
        }
        out += "},\"quality\":{";
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            if (i != 0) out += ',';
            out += shaped ? shape.quoted_names[i] : Quoted(r.values[i].name);
            out += ":\"";
            out += ValueQuality(shaped ? shape.definitions[i] : nullptr, r.values[i].value, stale);
            out += '"';
        }
        out += "}}";
        return out;
    }
    // A record devhost cannot read: its bytes, so nothing is lost.
    static const char kDigits[] = "0123456789abcdef";
    out += ",\"data_type\":";
    out += std::to_string(r.data_type);
    out += ",\"hex\":\"";
    // Unsigned bytes keep the shift from giving a negative index. The high half comes first, so 10
    // is written as "0a".
    for (unsigned char c : *r.bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    out += "\"}";
    return out;
}

const char* StatusStateName(StatusState s)
{
    switch (s) {
        case StatusState::NeverReached: return "never_reached";
        case StatusState::Ok: return "ok";
        case StatusState::Failing: return "failing";
        case StatusState::Stale: return "stale";
        case StatusState::Offline: return "offline";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new state is left out.
    return "unknown";
}

std::string StatusPayload(const MqttStatus& s, const std::string& host)
{
    std::string out = "{\"state\":\"";
    out += StatusStateName(s.state);
    out += "\",\"reason\":";
    // The reason goes in unquoted and must already be valid JSON; an empty one becomes an empty
    // object.
    out += s.reason.empty() ? "{}" : s.reason;
    out += ",\"since\":";
    out += Quoted(s.since);
    out += ",\"host\":";
    out += Quoted(host);
    out += '}';
    return out;
}

std::string FailureReasonJson(const PollDone& p)
{
    Json::Value v(Json::objectValue);
    // The text is present even without failure details; the read position is added only when the
    // failing step was a read.
    v["text"] = FailureCause(p);
    if (p.failure) {
        v["step"] = p.failure->step;
        v["error"] = p.failure->error;
        if (p.failure->step == "read") {
            v["read_index"] = p.failure->read_index;
            v["address"] = p.failure->address;
        }
    }
    return Compact(v);
}

std::string MetaPayload(uint32_t id, const MqttDevice& device, const std::string& host)
{
    Json::Value v;
    v["device"] = id;
    v["type"] = device.type;
    v["host"] = host;
    Json::Value& signals = v["signals"];
    // Set to an object explicitly, so a device without signals gives {} instead of null.
    signals = Json::Value(Json::objectValue);
    for (const SignalDefinition& d : device.signals->definitions()) {
        Json::Value s;
        if (!d.unit.empty()) s["unit"] = d.unit;
        s["type"] = SignalTypeName(d.type);
        s["register"] = d.reg;
        s["kind"] = d.counter ? "counter" : "gauge";
        if (d.min) s["min"] = *d.min;
        if (d.max) s["max"] = *d.max;
        signals[d.name] = s;
    }
    return Compact(v);
}

// Matches exactly, case included, and returns an empty string for a unit not listed.
std::string DeviceClassOfUnit(const std::string& unit)
{
    // The temperature literals are split because C and F are hex digits and would otherwise be
    // read as part of the escape before them.
    static const std::pair<const char*, const char*> kClasses[] = {
        {"V", "voltage"},        {"mV", "voltage"},         {"kV", "voltage"},
        {"A", "current"},        {"mA", "current"},         {"W", "power"},
        {"kW", "power"},         {"MW", "power"},           {"Wh", "energy"},
        {"kWh", "energy"},       {"MWh", "energy"},         {"Hz", "frequency"},
        {"kHz", "frequency"},    {"\xc2\xb0" "C", "temperature"}, {"\xc2\xb0" "F", "temperature"},
        {"K", "temperature"},    {"VA", "apparent_power"},  {"var", "reactive_power"},
        {"Pa", "pressure"},      {"hPa", "pressure"},       {"kPa", "pressure"},
        {"bar", "pressure"},     {"mbar", "pressure"},      {"psi", "pressure"},
    };
    for (const auto& c : kClasses)
        if (unit == c.first) return c.second;
    return "";
}

// For id 7 and signal "Grid.Power", the node is "devhost_7" and the object "Grid_Power", giving a
// topic that ends in "/sensor/devhost_7/Grid_Power/config". State topic and template keep the
// unaltered name, since that is what the values are published under.
DiscoveryConfig DiscoveryFor(const DiscoveryContext& c, uint32_t id, const MqttDevice& device,
                             const SignalDefinition& signal)
{
    const std::string node = "devhost_" + std::to_string(id);
    const std::string object = IdText(signal.name);
    const std::string device_topic = c.prefix + std::to_string(id);
    Json::Value v;
    v["name"] = signal.name;
    v["unique_id"] = node + "_" + object;
    v["object_id"] = node + "_" + object;
    if (c.flat) {
        v["state_topic"] = device_topic + "/" + signal.name;
    } else {
        v["state_topic"] = device_topic + "/values";
        // The name is looked up as a quoted key, so dots or spaces in it do no harm.
        v["value_template"] = "{{ value_json['values'][" + Quoted(signal.name) + "] }}";
    }
    if (!signal.unit.empty()) v["unit_of_measurement"] = signal.unit;
    const std::string device_class = DeviceClassOfUnit(signal.unit);
    if (!device_class.empty()) v["device_class"] = device_class;
    // Home Assistant takes energy as a total only; a meter's running count only grows.
    v["state_class"] = signal.counter              ? "total_increasing"
                       : device_class == "energy" ? "total"
                                                  : "measurement";
    Json::Value& d = v["device"];
    d["identifiers"].append(node);
    d["name"] = device.type + " " + std::to_string(id);
    d["model"] = device.type;
    d["manufacturer"] = "devhost";
    Json::Value host;
    host["topic"] = c.host_topic;
    host["payload_available"] = "online";
    host["payload_not_available"] = "offline";
    Json::Value status;
    status["topic"] = device_topic + "/status";
    // Any state but "ok", so also stale or failing, shows the signal as unavailable.
    status["value_template"] = "{{ 'online' if value_json.state == 'ok' else 'offline' }}";
    v["availability"].append(host);
    v["availability"].append(status);
    // With "all", host and device must both be online for the signal to count as available.
    v["availability_mode"] = "all";
    return DiscoveryConfig{c.discovery_prefix + "/sensor/" + node + "/" + object + "/config",
                           Compact(v)};
}
