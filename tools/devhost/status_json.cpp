/*
 * Builds the status page's JSON from two sources: the board's snapshots decide which devices
 * appear and in what order, and the view adds round times, values and chart points, matched by
 * data_id. Both are copied up front, one after the other, so they can differ by a moment. The
 * result is a tree under one root, written out as a single line.
 */
#include "status_json.h"

#include <json/value.h>
#include <json/writer.h>

#include "time_text.h"

namespace {

// Gives [time, value] pairs, strictly later than since_ms: with 1000, a point at 1000 is left out
// and one at 1001 is kept.
Json::Value Series(const std::deque<ChartPoint>& points, int64_t since_ms)
{
    Json::Value list(Json::arrayValue);
    for (const ChartPoint& p : points) {
        if (p.t_ms <= since_ms) continue;
        Json::Value pair(Json::arrayValue);
        pair.append(static_cast<Json::Int64>(p.t_ms));
        pair.append(p.value);
        list.append(pair);
    }
    return list;
}

// Only a failed "read" step has a block and register to name, giving for example "read 2 at
// register 400: timed out"; other steps give just the step and the error.
std::string ReasonText(const PollFailure& f)
{
    std::string text = f.step;
    if (f.step == "read")
        text += " " + std::to_string(f.read_index) + " at register " + std::to_string(f.address);
    if (!f.error.empty()) text += ": " + f.error;
    return text;
}

}  // namespace

std::string StatusJson(const NorthSources& s, int64_t since_ms)
{
    const std::vector<DeviceSnapshot> devices = s.board->Snapshot();
    const std::map<uint32_t, DeviceView> views = s.view->Devices();
    Json::Value root;
    root["host"] = s.host_name;
    root["time"] = NowText();
    root["time_ms"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // These references stay valid while root gains more members, because jsoncpp keeps members in
    // a map whose nodes do not move.
    Json::Value& list = root["devices"] = Json::Value(Json::arrayValue);
    Json::Value& charts = root["charts"] = Json::Value(Json::objectValue);
    for (const DeviceSnapshot& d : devices) {
        const auto v = views.find(d.data_id);
        // A device on the board that the view does not know yet is still listed, with a default
        // view.
        const DeviceView view = v == views.end() ? DeviceView() : v->second;
        Json::Value j;
        j["data_id"] = d.data_id;
        j["type"] = d.type;
        j["address"] = d.ip + ":" + std::to_string(d.port);
        const auto mode = s.modes.find(d.data_id);
        // A default Json::Value is written as null, so a field without data is present rather than
        // missing.
        j["mode"] = mode == s.modes.end() ? Json::Value() : Json::Value(mode->second);
        j["state"] = HealthName(d.health);
        j["in_call"] = d.in_call;
        j["polls"] = static_cast<Json::UInt64>(d.stats.calls());
        j["rounds"] = static_cast<Json::UInt64>(d.stats.completed());
        j["failures"] = static_cast<Json::UInt64>(d.stats.calls() - d.stats.completed());
        j["failures_in_a_row"] = static_cast<Json::UInt64>(d.failures_in_a_row);
        j["last_round"] = d.last_round_at ? Json::Value(LocalTimeText(*d.last_round_at))
                                          : Json::Value();
        j["round_ms"] = view.last_round_ms ? Json::Value(*view.last_round_ms) : Json::Value();
        const auto median = d.stats.MedianRoundMs();
        j["median_round_ms"] = median ? Json::Value(*median) : Json::Value();
        j["last_reason"] = d.last_failure ? Json::Value(ReasonText(*d.last_failure)) : Json::Value();
        j["last_stamp"] = d.last_stamp ? Json::Value(*d.last_stamp) : Json::Value();
        Json::Value& values = j["values"] = Json::Value(Json::objectValue);
        for (const SignalValue& sv : view.values) values[sv.name] = sv.value;
        // append copies j, so values has to be filled before this.
        list.append(j);

        // JSON keys are strings: device 7 has its charts under "7".
        Json::Value& chart = charts[std::to_string(d.data_id)];
        chart["round_ms"] = Series(view.round_ms_chart, since_ms);
        Json::Value& value_charts = chart["values"] = Json::Value(Json::objectValue);
        for (const auto& c : view.value_charts) value_charts[c.first] = Series(c.second, since_ms);
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    // With 15 significant digits 0.1 is written as 0.1; with 17 it would be 0.10000000000000001.
    b["precision"] = 15;
    return Json::writeString(b, root);
}
