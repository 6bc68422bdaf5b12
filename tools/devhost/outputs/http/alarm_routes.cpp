/*
 * Turns the alarm book's views into JSON and metrics text, and registers the routes that serve
 * them. AlarmJson gives the one form an alarm has in the status list, in both GET answers and in
 * the answer to an acknowledgement. The routes keep references and read the book anew at each
 * request. The two routes for a single device check the id's form first (400), then that the run
 * has the device (404), and only then turn to the alarms.
 */
#include "outputs/http/alarm_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <json/writer.h>

namespace {

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    // Fifteen digits print 0.1 as 0.1; the library's default of 17 would show 0.10000000000000001.
    b["precision"] = 15;
    return Json::writeString(b, v);
}

Json::Value Number(const std::optional<double>& v)
{
    // JSON has no NaN or infinity, so these become null, just as a missing value does.
    return v && std::isfinite(*v) ? Json::Value(*v) : Json::Value();
}

Json::Value Text(const std::string& s)
{
    return s.empty() ? Json::Value() : Json::Value(s);
}

std::optional<uint32_t> DeviceOf(const HttpRequest& r)
{
    const std::string id = r.Param("id");
    uint32_t n = 0;
    const auto res = std::from_chars(id.data(), id.data() + id.size(), n);
    // from_chars stops at the first character it cannot use, so the end is compared too: "12"
    // gives 12, while "12x", "-1", an empty id and 4294967296 (one beyond 32 bits) give nothing.
    if (res.ec != std::errc() || res.ptr != id.data() + id.size() || id.empty()) return std::nullopt;
    return n;
}

HttpResponse Json200(const Json::Value& v)
{
    return HttpResponse{200, "application/json", Compact(v), {{"Cache-Control", "no-store"}}};
}

// Escapes a label value for the Prometheus text format. A bare quote would end the value early and
// a bare line feed would cut the sample in two, so a"b becomes a\"b and a line feed becomes a
// backslash and an n.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

Json::Value AlarmJson(const AlarmView& a)
{
    Json::Value v;
    v["device"] = a.device;
    v["alarm"] = a.alarm;
    v["signal"] = Text(a.signal);
    v["level"] = a.level;
    v["state"] = a.state;
    v["active"] = a.active();
    v["value"] = Number(a.value);
    v["limit"] = Number(a.limit);
    v["clear"] = Number(a.clear);
    v["since"] = Text(a.since);
    v["raised"] = Text(a.raised);
    return v;
}

Json::Value AlarmsStatusJson(const AlarmBook* book)
{
    Json::Value list(Json::arrayValue);
    if (book == nullptr) return list;
    std::vector<AlarmView> open;
    for (AlarmView& a : book->Alarms())
        if (a.state != kCleared) open.push_back(std::move(a));
    // Being active outweighs the level: an active alarm of the mildest level comes before an
    // inactive one of the worst. The sort is stable, so alarms equal in both keep the book's
    // order.
    std::stable_sort(open.begin(), open.end(), [](const AlarmView& x, const AlarmView& y) {
        if (x.active() != y.active()) return x.active();
        return AlarmLevelRank(x.level) < AlarmLevelRank(y.level);
    });
    for (const AlarmView& a : open) list.append(AlarmJson(a));
    return list;
}

std::string AlarmMetricsText(const AlarmBook* book)
{
    if (book == nullptr) return "";
    // With a book but no alarms these two lines still go out, so the metric is declared without
    // samples.
    std::string out =
        "# HELP devhost_alarm_active 1 while the alarm is active (acknowledged or not), else 0.\n"
        "# TYPE devhost_alarm_active gauge\n";
    for (const AlarmView& a : book->Alarms())
        out += "devhost_alarm_active{device=\"" + std::to_string(a.device) + "\",alarm=\"" +
               Escaped(a.alarm) + "\",level=\"" + Escaped(a.level) + "\"} " +
               (a.active() ? "1" : "0") + "\n";
    return out;
}

void AddAlarmRoutes(HttpRoutes& routes, AlarmOutput& alarms, const std::set<uint32_t>& devices)
{
    routes.Get("/api/alarms", [&alarms](const HttpRequest&) {
        Json::Value v;
        // The array is put in place before the loop, so a book without alarms answers with an
        // empty list and not with null.
        Json::Value& list = v["alarms"] = Json::Value(Json::arrayValue);
        for (const AlarmView& a : alarms.book().Alarms()) list.append(AlarmJson(a));
        return Json200(v);
    });
    routes.Get("/api/devices/{id}/alarms", [&alarms, &devices](const HttpRequest& r) {
        const auto id = DeviceOf(r);
        if (!id) return JsonError(400, "the device id must be a data id (a whole number)");
        if (devices.count(*id) == 0) return JsonError(404, "no device " + r.Param("id"));
        Json::Value v;
        v["device"] = *id;
        Json::Value& list = v["alarms"] = Json::Value(Json::arrayValue);
        for (const AlarmView& a : alarms.book().Alarms(*id)) list.append(AlarmJson(a));
        return Json200(v);
    });
    routes.Add("POST", "/api/devices/{id}/alarms/{name}/ack",
               [&alarms, &devices](const HttpRequest& r) {
                   const auto id = DeviceOf(r);
                   if (!id)
                       return JsonError(400, "the device id must be a data id (a whole number)");
                   if (devices.count(*id) == 0) return JsonError(404, "no device " + r.Param("id"));
                   std::optional<AlarmView> view;
                   const AlarmBook::Ack result = alarms.Acknowledge(*id, r.Param("name"), "http", &view);
                   // The view is tested as well because it is dereferenced below: a result that
                   // came without one also ends in the 404.
                   if (result == AlarmBook::Ack::UnknownDevice ||
                       result == AlarmBook::Ack::UnknownAlarm || !view)
                       return JsonError(404, "device " + std::to_string(*id) + " has no alarm \"" +
                                                 r.Param("name") + "\"");
                   Json::Value v;
                   // Acknowledging what needs none is no error: two operators may both press.
                   v["acknowledged"] = result == AlarmBook::Ack::Acknowledged;
                   v["alarm"] = AlarmJson(*view);
                   return Json200(v);
               });
}
