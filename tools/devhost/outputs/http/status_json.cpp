/*
 * Builds the whole status document as one JsonCpp tree and writes it out as a single line.
 * StatusJson takes the devices, then the chart points, then the schedule from the board; each
 * device yields an entry in "devices" and a series in "charts" under its id. A figure that is not
 * there is written as null instead of being left out, so the keys of a device entry stay the same.
 */
#include "outputs/http/status_json.h"

#include <json/value.h>
#include <json/writer.h>

#include "happenings/failure_text.h"
#include "outputs/http/alarm_routes.h"
#include "text/time_text.h"

namespace {

// Gives each point as a [time in ms, value] pair, in the order received; no points give an empty
// array.
Json::Value Series(const std::vector<ChartPoint>& points)
{
    Json::Value list(Json::arrayValue);
    for (const ChartPoint& p : points) {
        Json::Value pair(Json::arrayValue);
        pair.append(static_cast<Json::Int64>(p.t_ms));
        pair.append(p.value);
        list.append(pair);
    }
    return list;
}

// Since when the device has been in its state, when that is not ok: a stale one since its last
// poll started (or its driving began), a failing or never reached one since its first failed
// poll after the last round. Nothing for an ok device, or one that has not polled yet.
std::optional<std::chrono::system_clock::time_point> Since(const DeviceSnapshot& d,
                                                           std::chrono::system_clock::time_point now)
{
    // Stale is tested before health, so a stale device gets a time even when its health is Ok:
    // with 90 s since its last poll at 12:00:00, that is 11:58:30.
    if (d.stale)
        return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(d.since_poll);
    if (d.health == DeviceHealth::Ok) return std::nullopt;
    return d.failing_since;
}

}  // namespace

std::string StatusJson(const NorthSources& s, const StatusQuery& q)
{
    const std::vector<DeviceSnapshot> devices = s.board->Snapshot();
    const ChartsCopy chart_points = s.board->Charts(q.since_ms, q.values_of, q.values_since_ms);
    Json::Value root;
    root["host"] = s.host_name;
    // Read once, so that the time at the top and the times of stale devices, which are counted
    // back from it, agree.
    const auto now = std::chrono::system_clock::now();
    root["time"] = LocalTimeText(now);
    root["time_ms"] = static_cast<Json::Int64>(EpochMs(now));
    const ScheduleView schedule = s.board->Schedule();
    root["schedule"] = !schedule.known ? Json::Value() : schedule.behind ? "behind" : "on_time";
    root["late_devices"] = static_cast<Json::UInt64>(schedule.late_devices);
    root["alarms"] = AlarmsStatusJson(s.alarms);
    // These references stay good while more members are added to root, as JsonCpp keeps an
    // object's members in a std::map.
    Json::Value& list = root["devices"] = Json::Value(Json::arrayValue);
    Json::Value& charts = root["charts"] = Json::Value(Json::objectValue);
    for (const DeviceSnapshot& d : devices) {
        Json::Value j;
        j["data_id"] = d.data_id;
        j["type"] = d.type;
        j["address"] = d.ip + ":" + std::to_string(d.port);
        j["mode"] = d.mode ? Json::Value(*d.mode) : Json::Value();
        j["state"] = StateName(d);
        const auto since = Since(d, now);
        j["since"] = since ? Json::Value(OffsetTimeText(*since)) : Json::Value();
        j["since_ms"] = since ? Json::Value(static_cast<Json::Int64>(EpochMs(*since))) : Json::Value();
        j["in_call"] = d.in_call;
        j["polls"] = static_cast<Json::UInt64>(d.stats.calls());
        j["rounds"] = static_cast<Json::UInt64>(d.stats.completed());
        // Calls that did not complete a round: 10 calls with 8 completed are 2 failures.
        j["failures"] = static_cast<Json::UInt64>(d.stats.calls() - d.stats.completed());
        j["failures_in_a_row"] = static_cast<Json::UInt64>(d.failures_in_a_row);
        j["last_round"] = d.last_round_at ? Json::Value(LocalTimeText(*d.last_round_at))
                                          : Json::Value();
        j["round_ms"] = d.last_round_ms ? Json::Value(*d.last_round_ms) : Json::Value();
        const auto median = d.stats.MedianRoundMs();
        j["median_round_ms"] = median ? Json::Value(*median) : Json::Value();
        j["last_reason"] = d.last_failure ? Json::Value(FailureCause(*d.last_failure)) : Json::Value();
        j["last_stamp"] = d.last_stamp ? Json::Value(*d.last_stamp) : Json::Value();
        Json::Value& values = j["values"] = Json::Value(Json::objectValue);
        for (const SignalRef sv : d.values) values[sv.name] = sv.value;
        // Every named signal in its configured order, with its unit and its newest value (null
        // before the first round).
        Json::Value& signals = j["signals"] = Json::Value(Json::arrayValue);
        for (const SignalDefinition& def : d.signals->definitions()) {
            Json::Value sj;
            sj["name"] = def.name;
            sj["unit"] = def.unit;
            // isMember comes first because operator[] on a missing name would add it to "values"
            // as null.
            sj["value"] = values.isMember(def.name) ? values[def.name] : Json::Value();
            signals.append(sj);
        }
        // append stores a copy of j, so values and signals, which refer into j, must be filled by
        // now.
        list.append(j);

        const auto points = chart_points.round_ms.find(d.data_id);
        charts[std::to_string(d.data_id)]["round_ms"] =
            points == chart_points.round_ms.end() ? Json::Value(Json::arrayValue)
                                                  : Series(points->second);
    }
    // Naming the member creates it, so it is null when no device's values were asked for.
    Json::Value& values_chart = root["values_chart"];
    if (q.values_of) {
        values_chart["device"] = *q.values_of;
        Json::Value& signals = values_chart["signals"] = Json::Value(Json::objectValue);
        for (const auto& v : chart_points.values) signals[v.first] = Series(v.second);
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    // Fifteen significant digits write 0.1 as 0.1, where 17 would give 0.10000000000000001.
    b["precision"] = 15;
    return Json::writeString(b, root);
}
