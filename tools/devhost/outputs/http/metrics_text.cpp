#include "outputs/http/metrics_text.h"

#include "outputs/http/alarm_routes.h"

#include <chrono>
#include <charconv>
#include <sstream>

#include "mirelo_version.h"
#include "outputs/http/process_figures.h"

namespace {

// The exported bounds of the round time histogram: 5 ms doubling to 10.24 s. Each is a bound of
// the board's own finer histogram, so the counts are exact.
constexpr double kRoundBucketsMs[] = {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240};
// Of the start lateness, from 1 ms: bounds of the scheduler's histogram too.
constexpr double kLatenessBucketsMs[] = {1,   2,   5,    10,   20,   40,   80,   160,
                                         320, 640, 1280, 2560, 5120, 10240, 20480};
// Every value of devhost_device_state's "state" label.
constexpr const char* kStates[] = {"ok", "failing", "never_reached", "stale"};
// The steps a poll can fail at, each a devhost_poll_failures_total series from the start, so
// that a rate() over them is 0 rather than empty until the first failure: the link's
// ("connect", "read", "flush"), the plug-in's own ("plug-in": it raised or gave up) and
// "unknown". A step not among them still gets its series once it is seen.
constexpr const char* kFailureReasons[] = {"connect", "read", "flush", "plug-in", "unknown"};

// The shortest text that reads back as the same double.
std::string Number(double v)
{
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A label value with \, " and newlines escaped.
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

class Exposition {
public:
    void Family(const char* name, const char* type, const char* help)
    {
        out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    void Sample(const std::string& name, const std::string& labels, const std::string& value)
    {
        out_ << name;
        if (!labels.empty()) out_ << '{' << labels << '}';
        out_ << ' ' << value << '\n';
    }
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

std::string DeviceLabel(uint32_t id)
{
    return "device=\"" + std::to_string(id) + "\"";
}

// The label state="..." of a device's state: StateName's words, with '_' for the space.
std::string StateLabel(const DeviceSnapshot& d)
{
    std::string state = StateName(d);
    for (char& c : state)
        if (c == ' ') c = '_';
    return state;
}

// A histogram family's samples from one of devhost's histograms, at the given bounds (ms; each
// a bound of the histogram's own buckets, so the counts are exact), in seconds.
template <std::size_t N>
void Histogram(Exposition& e, const std::string& name, const std::string& labels,
               const DurationHistogram& h, const double (&bounds_ms)[N])
{
    const std::string sep = labels.empty() ? "" : ",";
    for (double ms : bounds_ms)
        e.Sample(name + "_bucket", labels + sep + "le=\"" + Number(ms / 1000.0) + "\"",
                 std::to_string(h.CountAtMost(ms)));
    e.Sample(name + "_bucket", labels + sep + "le=\"+Inf\"", std::to_string(h.count()));
    e.Sample(name + "_sum", labels, Number(h.sum_ms() / 1000.0));
    e.Sample(name + "_count", labels, std::to_string(h.count()));
}

void ProcessFamilies(Exposition& e)
{
    const std::optional<ProcessFigures> p = ReadProcessFigures();
    if (!p) return;
    e.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    e.Sample("process_cpu_seconds_total", "", Number(p->cpu_seconds));
    e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.Sample("process_resident_memory_bytes", "", std::to_string(p->resident_bytes));
    e.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    e.Sample("process_virtual_memory_bytes", "", std::to_string(p->virtual_bytes));
    e.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.Sample("process_open_fds", "", std::to_string(p->open_fds));
    if (p->max_fds) {
        e.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        e.Sample("process_max_fds", "", std::to_string(*p->max_fds));
    }
    e.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    e.Sample("process_start_time_seconds", "", Number(p->start_time_seconds));
}

}  // namespace

std::string MetricsText(const NorthSources& s)
{
    const std::vector<DeviceSnapshot> devices = s.board->Snapshot();
    Exposition e;

    e.Family("devhost_build_info", "gauge", "Always 1; the labels say which devhost this is.");
    e.Sample("devhost_build_info", "version=\"" + Escaped(MIRELO_VERSION) + "\"", "1");

    // Every per-device counter has a series for every device from the start, at 0 until the
    // first call, so that rate() and increase() have a start to count from.
    e.Family("devhost_polls_total", "counter", "Poll calls (RefreshStatus) made.");
    for (const DeviceSnapshot& d : devices)
        e.Sample("devhost_polls_total", DeviceLabel(d.data_id), std::to_string(d.stats.calls()));
    e.Family("devhost_rounds_total", "counter", "Poll calls that completed a round.");
    for (const DeviceSnapshot& d : devices)
        e.Sample("devhost_rounds_total", DeviceLabel(d.data_id),
                 std::to_string(d.stats.completed()));
    e.Family("devhost_poll_failures_total", "counter",
             "Poll calls that did not complete a round, by the step that failed.");
    for (const DeviceSnapshot& d : devices) {
        std::map<std::string, uint64_t> by_reason = d.failures_by_reason;
        for (const char* reason : kFailureReasons) by_reason.emplace(reason, 0);
        for (const auto& r : by_reason)
            e.Sample("devhost_poll_failures_total",
                     DeviceLabel(d.data_id) + ",reason=\"" + Escaped(r.first) + "\"",
                     std::to_string(r.second));
    }
    e.Family("devhost_round_duration_seconds", "histogram",
             "Time of the poll calls that completed a round, in seconds.");
    for (const DeviceSnapshot& d : devices)
        Histogram(e, "devhost_round_duration_seconds", DeviceLabel(d.data_id), d.stats.rounds(),
                  kRoundBucketsMs);
    e.Family("devhost_up", "gauge",
             "1 when the device's last poll completed a round and is not stale, else 0.");
    for (const DeviceSnapshot& d : devices)
        e.Sample("devhost_up", DeviceLabel(d.data_id),
                 d.health == DeviceHealth::Ok && !d.stale ? "1" : "0");
    e.Family("devhost_device_state", "gauge",
             "1 for the device's state now (ok, failing, never_reached, or stale: its last poll "
             "started longer ago than its stale limit), 0 for the others.");
    for (const DeviceSnapshot& d : devices) {
        const std::string now = StateLabel(d);
        for (const char* state : kStates)
            e.Sample("devhost_device_state",
                     DeviceLabel(d.data_id) + ",state=\"" + state + "\"",
                     now == state ? "1" : "0");
    }
    e.Family("devhost_last_round_timestamp_seconds", "gauge",
             "When the device last completed a round (Unix time, seconds).");
    for (const DeviceSnapshot& d : devices)
        if (d.last_round_at)
            e.Sample("devhost_last_round_timestamp_seconds", DeviceLabel(d.data_id),
                     Number(std::chrono::duration<double>(d.last_round_at->time_since_epoch())
                                .count()));
    // A value is given only while it says something of now: while its device is ok (its last
    // poll completed the round the value is from) and not stale. Otherwise the series is left
    // out, and a graph shows a gap where it would show the last value as a flat healthy line.
    e.Family("devhost_signal_value", "gauge",
             "Named signals of the device's newest record, in the signal's unit (label unit); "
             "only while the device is ok and not stale.");
    for (const DeviceSnapshot& d : devices) {
        if (d.health != DeviceHealth::Ok || d.stale) continue;
        // Names and units are the map's, by the value's index.
        for (std::size_t i = 0; i < d.values.size(); ++i) {
            std::string labels =
                DeviceLabel(d.data_id) + ",signal=\"" + Escaped(d.values.name(i)) + "\"";
            const std::string& unit = d.values.definition(i).unit;
            if (!unit.empty()) labels += ",unit=\"" + Escaped(unit) + "\"";
            e.Sample("devhost_signal_value", labels, Number(d.values.value(i)));
        }
    }

    const ScheduleView schedule = s.board->Schedule();
    e.Family("devhost_schedule_lateness_seconds", "histogram",
             "How late calls started after their due time, in seconds.");
    Histogram(e, "devhost_schedule_lateness_seconds", "", schedule.lateness, kLatenessBucketsMs);
    if (schedule.known) {
        e.Family("devhost_schedule_behind", "gauge",
                 "1 while devices start late by more than a period, else 0.");
        e.Sample("devhost_schedule_behind", "", schedule.behind ? "1" : "0");
        e.Family("devhost_schedule_late_devices", "gauge",
                 "Devices whose last call started late by more than a period.");
        e.Sample("devhost_schedule_late_devices", "", std::to_string(schedule.late_devices));
    }

    const HistoryView h = s.board->History();
    e.Family("devhost_history_records_stored_total", "counter",
             "Records committed to the history file.");
    e.Sample("devhost_history_records_stored_total", "", std::to_string(h.records_stored));
    e.Family("devhost_history_bytes_stored_total", "counter",
             "Bytes of the records committed to the history file, before compression.");
    e.Sample("devhost_history_bytes_stored_total", "", std::to_string(h.bytes_stored));
    e.Family("devhost_history_records_not_stored_total", "counter",
             "Records the history could not store (or dropped from a full queue).");
    e.Sample("devhost_history_records_not_stored_total", "", std::to_string(h.records_not_stored));
    if (s.history) {
        const HistoryFigures f = s.history();
        e.Family("devhost_history_queue_length", "gauge",
                 "Records handed to the history writer and not yet stored.");
        e.Sample("devhost_history_queue_length", "", std::to_string(f.queued));
    }

    if (s.events_dropped) {
        e.Family("devhost_events_dropped_total", "counter",
                 "Event lines dropped, oldest first, while the events' writer was behind.");
        e.Sample("devhost_events_dropped_total", "", std::to_string(s.events_dropped()));
    }

    const std::optional<MqttView> m = s.mqtt ? s.mqtt() : std::nullopt;
    if (m) {
        e.Family("devhost_mqtt_connected", "gauge", "1 while connected to the MQTT broker.");
        e.Sample("devhost_mqtt_connected", "", m->connected ? "1" : "0");
        e.Family("devhost_mqtt_queue_length", "gauge",
                 "MQTT messages waiting or not yet acknowledged by the broker.");
        e.Sample("devhost_mqtt_queue_length", "", std::to_string(m->queued));
        e.Family("devhost_mqtt_queue_bytes", "gauge",
                 "Bytes the MQTT queue holds (topics, payloads, bookkeeping).");
        e.Sample("devhost_mqtt_queue_bytes", "", std::to_string(m->queued_bytes));
        e.Family("devhost_mqtt_messages_published_total", "counter",
                 "MQTT messages the broker acknowledged.");
        e.Sample("devhost_mqtt_messages_published_total", "", std::to_string(m->published));
        e.Family("devhost_mqtt_messages_dropped_total", "counter",
                 "MQTT messages dropped, oldest first, while the queue was full.");
        e.Sample("devhost_mqtt_messages_dropped_total", "", std::to_string(m->dropped));
    }

    ProcessFamilies(e);
    return e.Text() + AlarmMetricsText(s.alarms);
}
