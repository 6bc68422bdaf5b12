/*
 * Turns a signal's JSON "alarms" list into checked AlarmLimit values, stopping at the first
 * mistake with an AlarmLimitError that carries the entry's index and the key at fault.
 * ReadAlarmLimits takes each entry through unknown keys, side, limit and clear value, name, level
 * and delay. The side is settled early because it decides which keys hold the numbers and which
 * default name applies. The helpers report by throwing, so a half-read list is never returned. The
 * order of the level list is itself the ranking.
 */
#include "happenings/alarm_limit.h"

#include <cmath>
#include <cstdio>
#include <set>

namespace {

const std::set<std::string> kLimitKeys = {"name",        "above", "below",       "clear_below",
                                          "clear_above", "level", "delay_rounds"};

constexpr uint32_t kMaxDelayRounds = 100000;

[[noreturn]] void Fail(Json::ArrayIndex i, std::string key, std::string message)
{
    throw AlarmLimitError(i, std::move(key), message);
}

double Number(const Json::Value& v, Json::ArrayIndex i, const std::string& key)
{
    if (!v.isNumeric() || v.isBool())
        Fail(i, key, "\"" + key + "\" has the wrong type: it must be a number");
    const double d = v.asDouble();
    // With NaN as a limit, each comparison in Beyond and Inside would be false and the alarm could
    // never change.
    if (!std::isfinite(d)) Fail(i, key, "\"" + key + "\" must be finite");
    return d;
}

std::string Shown(double d)
{
    // 15 significant digits show 0.1 as "0.1", where 17 would give 0.10000000000000001.
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", d);
    return text;
}

// A name goes into MQTT topics and URL paths as one level: nothing that splits or matches them.
void CheckName(const std::string& name, Json::ArrayIndex i)
{
    if (name.empty() || name.size() > 64)
        Fail(i, "name", "\"name\" must be a text of 1 to 64 characters");
    // Explicit ASCII ranges, so the locale has no say and the bytes of a UTF-8 letter are refused.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok)
            Fail(i, "name",
                 "\"name\" \"" + name +
                     "\" may hold only letters, digits, '_', '-' and '.' (it is an MQTT topic "
                     "level and a URL path segment)");
    }
}

}  // namespace

const std::vector<std::string>& AlarmLevels()
{
    static const std::vector<std::string> kLevels = {"critical", "major", "minor", "warning"};
    return kLevels;
}

// A linear search; for an unknown level it gives 4, the list's size, which ReadAlarmLimits uses as
// its validity test.
std::size_t AlarmLevelRank(const std::string& level)
{
    const auto& levels = AlarmLevels();
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] == level) return i;
    return levels.size();
}

std::vector<AlarmLimit> ReadAlarmLimits(const Json::Value& list, const std::string& signal)
{
    if (!list.isArray())
        Fail(0, "", "\"alarms\" must be a list of limit objects such as {\"name\": \"high\", "
                    "\"above\": 253, \"clear_below\": 248}");
    std::vector<AlarmLimit> limits;
    // Spans this one list, so it catches duplicates within a signal only.
    std::set<std::string> names;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& a = list[i];
        if (!a.isObject())
            Fail(i, "", "a limit must be a JSON object with \"above\" or \"below\"");
        // Keys starting with "_comment" pass as notes; a misspelt key fails here instead of
        // silently leaving a default in force.
        for (const std::string& key : a.getMemberNames())
            if (key.rfind("_comment", 0) != 0 && !kLimitKeys.count(key))
                Fail(i, key,
                     "unknown key \"" + key +
                         "\" in a limit (known: \"name\", \"above\", \"below\", \"clear_below\", "
                         "\"clear_above\", \"level\", \"delay_rounds\")");
        AlarmLimit l;
        const bool above = a.isMember("above"), below = a.isMember("below");
        // Equal means both or neither. A member set to null counts as present here and is then
        // refused by Number.
        if (above == below)
            Fail(i, "", above ? "a limit has \"above\" or \"below\", not both: give each its own "
                                "limit object"
                              : "a limit needs \"above\" or \"below\"");
        l.side = above ? AlarmSide::Above : AlarmSide::Below;
        const char* limit_key = above ? "above" : "below";
        const char* clear_key = above ? "clear_below" : "clear_above";
        const char* wrong_clear = above ? "clear_above" : "clear_below";
        if (a.isMember(wrong_clear))
            Fail(i, wrong_clear,
                 std::string("\"") + wrong_clear + "\" does not go with \"" + limit_key +
                     "\": a limit " + limit_key + " clears with \"" + clear_key + "\"");
        l.limit = Number(a[limit_key], i, limit_key);
        // Without a clear key both values are the same: above 253, a value of 253.1 counts towards
        // raising, 252.9 towards clearing, and 253 towards neither.
        l.clear = a.isMember(clear_key) ? Number(a[clear_key], i, clear_key) : l.limit;
        // The clear value lies inside: a clear value beyond the limit would clear an alarm while
        // the value is still beyond it.
        if (above ? l.clear > l.limit : l.clear < l.limit)
            Fail(i, clear_key,
                 std::string("\"") + clear_key + "\" " + Shown(l.clear) + " is on the wrong side of \"" +
                     limit_key + "\" " + Shown(l.limit) + ": it must be " +
                     (above ? "at or below" : "at or above") + " the limit");
        const Json::Value& name = a["name"];
        // A missing name and an explicit null both get the default: signal "u1" with "above"
        // becomes "u1_high".
        if (name.isNull())
            l.name = signal + (above ? "_high" : "_low");
        else if (!name.isString())
            Fail(i, "name", "\"name\" has the wrong type: it must be a text");
        else
            l.name = name.asString();
        // Default names are checked too: "_high" takes 5 of the 64 characters, so a signal name
        // over 59 needs an explicit "name" here.
        CheckName(l.name, i);
        if (l.name == kCommLossAlarm)
            Fail(i, "name", std::string("\"name\" \"") + kCommLossAlarm +
                                "\" is the communication alarm's (\"comm_loss_after\")");
        // Two unnamed "above" limits on one signal both become "_high" and collide, hence the hint
        // in the message.
        if (!names.insert(l.name).second)
            Fail(i, "name", "duplicate alarm name \"" + l.name + "\"" +
                                (name.isNull() ? " (the name given to an unnamed limit)" : ""));
        const Json::Value& level = a["level"];
        if (!level.isNull()) {
            std::string known;
            for (const std::string& k : AlarmLevels()) known += (known.empty() ? "" : ", ") + k;
            if (!level.isString() || AlarmLevelRank(level.asString()) == AlarmLevels().size())
                Fail(i, "level", "\"level\" must be one of " + known);
            l.level = level.asString();
        }
        const Json::Value& delay = a["delay_rounds"];
        if (!delay.isNull()) {
            // isIntegral also accepts 3.0. The range is checked on 64 bits, before the cast to
            // uint32_t could wrap a negative number.
            if (!delay.isIntegral() || delay.isBool() || delay.asInt64() < 1 ||
                delay.asInt64() > kMaxDelayRounds)
                Fail(i, "delay_rounds", "\"delay_rounds\" must be a whole number from 1 to " +
                                            std::to_string(kMaxDelayRounds));
            l.delay_rounds = static_cast<uint32_t>(delay.asInt64());
        }
        limits.push_back(std::move(l));
    }
    return limits;
}
