#include "outputs/http/status_json.h"

#include <json/value.h>
#include <json/writer.h>

#include "happenings/failure_text.h"
#include "text/time_text.h"

namespace {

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

}  // namespace

std::string StatusJson(const NorthSources& s, const StatusQuery& q)
{
    const std::vector<DeviceSnapshot> devices = s.board->Snapshot();
    const ChartsCopy chart_points = s.board->Charts(q.since_ms, q.values_of, q.values_since_ms);
    Json::Value root;
    root["host"] = s.host_name;
    root["time"] = NowText();
    root["time_ms"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    const ScheduleView schedule = s.board->Schedule();
    root["schedule"] = !schedule.known ? Json::Value() : schedule.behind ? "behind" : "on_time";
    root["late_devices"] = static_cast<Json::UInt64>(schedule.late_devices);
    Json::Value& list = root["devices"] = Json::Value(Json::arrayValue);
    Json::Value& charts = root["charts"] = Json::Value(Json::objectValue);
    for (const DeviceSnapshot& d : devices) {
        Json::Value j;
        j["data_id"] = d.data_id;
        j["type"] = d.type;
        j["address"] = d.ip + ":" + std::to_string(d.port);
        const auto mode = s.modes.find(d.data_id);
        j["mode"] = mode == s.modes.end() ? Json::Value() : Json::Value(mode->second);
        j["state"] = StateName(d);
        j["in_call"] = d.in_call;
        j["polls"] = static_cast<Json::UInt64>(d.stats.calls());
        j["rounds"] = static_cast<Json::UInt64>(d.stats.completed());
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
        list.append(j);

        const auto points = chart_points.round_ms.find(d.data_id);
        charts[std::to_string(d.data_id)]["round_ms"] =
            points == chart_points.round_ms.end() ? Json::Value(Json::arrayValue)
                                                  : Series(points->second);
    }
    Json::Value& values_chart = root["values_chart"];
    if (q.values_of) {
        values_chart["device"] = *q.values_of;
        Json::Value& signals = values_chart["signals"] = Json::Value(Json::objectValue);
        for (const auto& v : chart_points.values) signals[v.first] = Series(v.second);
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 15;
    return Json::writeString(b, root);
}
