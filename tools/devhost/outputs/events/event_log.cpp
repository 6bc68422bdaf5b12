#include "outputs/events/event_log.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "happenings/failure_text.h"
#include "text/hex.h"
#include "drive/progress.h"
#include "text/time_text.h"
#include "text/utf8_text.h"

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Json::Value FailureJson(const PollFailure& f)
{
    Json::Value v;
    v["step"] = f.step;
    if (f.step == "read") {
        v["read"] = f.read_index;
        v["address"] = f.address;
    }
    v["error"] = f.error;
    v["text"] = FailureCause(f);
    v["ms"] = f.ms;
    return v;
}

Json::Value Fields(const HappeningBody& body)
{
    Json::Value f(Json::objectValue);
    std::visit(Overloaded{
                   [&](const PollDone& p) {
                       f["completed"] = p.completed;
                       f["ms"] = p.ms;
                       f["call"] = static_cast<Json::UInt64>(p.call);
                       f["begin_us"] = static_cast<Json::Int64>(p.begin_us);
                       f["end_us"] = static_cast<Json::Int64>(p.end_us);
                       if (p.failure) f["failure"] = FailureJson(*p.failure);
                   },
                   [&](const RoundRecord& r) {
                       f["data_type"] = r.data_type;
                       f["length"] = static_cast<Json::UInt64>(r.bytes->size());
                       f["flag"] = r.flag;
                       f["hex"] = HexText(r.bytes->data(), r.bytes->size());
                       f["stamp"] = r.stamp ? Json::Value(*r.stamp) : Json::Value();
                       if (!r.values.empty()) {
                           Json::Value& values = f["values"];
                           // JSON has no NaN or infinity: a float register holding one
                           // shows as null.
                           for (const SignalRef v : r.values)
                               values[v.name] =
                                   std::isfinite(v.value) ? Json::Value(v.value) : Json::Value();
                       }
                   },
                   [&](const HistoryResult& h) {
                       f["length"] = h.length;
                       f["stored"] = h.stored;
                   },
                   [&](const ThresholdCheck& t) {
                       f["alarm_id"] = t.alarm_id;
                       f["signal_name"] = t.signal_name;
                       f["value"] = t.value;
                       f["flag"] = t.flag;
                   },
                   [&](const ThresholdState& t) {
                       f["level"] = t.level;
                       f["signal"] = t.signal;
                       f["alarm_id"] = t.alarm_id;
                       f["value"] = t.value;
                       f["message"] = t.message;
                       f["active"] = t.active;
                       f["flag"] = t.flag;
                   },
                   [&](const AoReport& a) {
                       f["signal_id"] = a.signal_id;
                       f["value"] = a.value;
                   },
                   [&](const BatchCheck& b) {
                       f["rules"] = static_cast<Json::UInt64>(b.rules);
                       f["result"] = b.result;
                   },
                   [&](const CommandDone& c) {
                       f["code"] = c.code;
                       f["payload"] = c.payload;
                       f["result"] = c.result;
                       f["out_bytes"] = c.out_bytes;
                       f["out_hex"] = HexText(c.out.data(), c.out.size());
                   },
                   [&](const QueryDone& q) {
                       f["name"] = q.name;
                       if (q.error) f["error"] = *q.error;
                       if (q.value) f["value"] = *q.value;
                   },
                   [&](const CacheRestored& c) {
                       f["length"] = static_cast<Json::UInt64>(c.length);
                       f["saved_at"] = c.saved_at;
                       f["history_id"] = static_cast<Json::Int64>(c.history_id);
                   },
                   [&](const InitDone& i) {
                       f["number"] = i.number;
                       f["result"] = i.result;
                   },
                   [&](const InitSettingDone& i) { f["result"] = i.result; },
                   [&](const DeviceSetUp& s) {
                       f["type"] = s.type;
                       f["ip"] = s.ip;
                       f["port"] = s.port;
                       Json::Value& names = f["signals"] = Json::Value(Json::arrayValue);
                       for (const std::string& n : s.signals) names.append(n);
                       Json::Value& units = f["units"] = Json::Value(Json::objectValue);
                       for (const auto& u : s.units) units[u.first] = u.second;
                   },
                   [&](const PluginLine& p) { f["line"] = p.line; },
                   [&](const ErrorReport& e) {
                       f["during"] = e.during;
                       f["message"] = e.message;
                   },
                   [&](const DeviceStale& s) {
                       f["stale"] = s.stale;
                       if (s.stale) f["since_poll_s"] = s.since_poll_s;
                   },
                   [&](const ScheduleChange& c) {
                       f["schedule"] = c.behind ? "behind" : "on_time";
                       f["late_devices"] = static_cast<Json::UInt64>(c.late_devices);
                       f["devices"] = static_cast<Json::UInt64>(c.devices);
                       f["worst_late_ms"] = c.worst_late_ms;
                       f["threads"] = c.threads;
                       f["cores"] = c.cores;
                   },
               },
               body);
    return f;
}

}  // namespace

const char* EventName(const Happening& h)
{
    return std::visit(Overloaded{
                          [](const PollDone&) { return "poll"; },
                          [](const RoundRecord&) { return "record"; },
                          [](const HistoryResult&) { return "history"; },
                          [](const ThresholdCheck&) { return "threshold"; },
                          [](const ThresholdState&) { return "threshold_state"; },
                          [](const AoReport&) { return "ao_report"; },
                          [](const BatchCheck&) { return "batch_check"; },
                          [](const CommandDone&) { return "command"; },
                          [](const QueryDone&) { return "query"; },
                          [](const CacheRestored&) { return "cache_restored"; },
                          [](const InitDone&) { return "init"; },
                          [](const InitSettingDone&) { return "init_setting"; },
                          [](const DeviceSetUp&) { return "set_up"; },
                          [](const PluginLine&) { return "plugin_log"; },
                          [](const ErrorReport&) { return "error"; },
                          [](const DeviceStale&) { return "stale"; },
                          [](const ScheduleChange&) { return "schedule"; },
                      },
                      h.body);
}

Json::Value EventLog::ToJson(const Happening& h)
{
    Json::Value f = Fields(h.body);
    f["event"] = EventName(h);
    const auto* line = std::get_if<PluginLine>(&h.body);
    const bool of_host = std::holds_alternative<ScheduleChange>(h.body);
    f["device"] = (line == nullptr || line->device_known) && !of_host ? Json::Value(h.device)
                                                                      : Json::Value();
    f["t"] = OffsetTimeText(h.at);
    return f;
}

EventLog::EventLog(const std::string& path, bool append) : path_(path)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Nine significant digits show every 32-bit float exactly as the driver's value texts do.
    builder["precision"] = 9;
    writer_.reset(builder.newStreamWriter());
    // Signal values are doubles kept to at most 15 significant digits (a 32-bit counter, a
    // scaled register), which nine digits would cut.
    builder["precision"] = 15;
    values_writer_.reset(builder.newStreamWriter());

    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), append ? "ae" : "we");
    if (file_ == nullptr)
        throw EventLogError("cannot open the events file " + path + ": " + std::strerror(errno));
    owns_file_ = true;
}

EventLog::EventLog(std::FILE* stdout_stream) : EventLog("-")
{
    file_ = stdout_stream;
    owns_file_ = true;
}

EventLog::~EventLog()
{
    Close();
}

void EventLog::AppendLine(std::string& out, const Happening& h)
{
    Json::Value event = ToJson(h);
    Json::Value values;
    if (event.isMember("values")) event.removeMember("values", &values);
    std::ostringstream line;
    writer_->write(event, &line);
    std::string text = line.str();
    if (!values.isNull() && !text.empty() && text.back() == '}') {
        std::ostringstream shown;
        values_writer_->write(values, &shown);
        text.pop_back();
        text += ",\"values\":" + shown.str() + "}";
    }
    out += JsonLineWithValidUtf8(text);
    out += '\n';
}

void EventLog::Take(const std::vector<Happening>& batch)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::string text;
    // The writer keeps state while it writes: one line at a time, under the lock.
    for (const Happening& h : batch) AppendLine(text, h);
    // Written whole under the stream's lock: nothing else devhost writes to the same stream
    // comes between the lines of a batch.
    flockfile(file_);
    const std::size_t written = fwrite_unlocked(text.data(), 1, text.size(), file_);
    const bool ok = written == text.size() && fflush_unlocked(file_) == 0;
    const int err = errno;
    if (!ok) clearerr_unlocked(file_);
    funlockfile(file_);
    if (!ok && write_failures_++ == 0)
        Progress("cannot write to the events file " + (path_ == "-" ? "(standard output)" : path_) +
                 ": " + std::strerror(err) + "; further failures are counted in the summary");
}

std::string EventLog::Reopen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return "the events file is closed already";
    if (!owns_file_ || path_ == "-") return "events go to standard output, nothing to reopen";
    std::FILE* reopened = std::fopen(path_.c_str(), "ae");
    if (reopened == nullptr)
        return "cannot reopen the events file " + path_ + ": " + std::strerror(errno) +
               "; writing on into the file opened before";
    // Every line written so far went whole into the old file (Take flushes); the old file is
    // closed only now, under the same lock, so no line is split between the two.
    if (std::fclose(file_) != 0 && write_failures_++ == 0)
        Progress("cannot write to the events file " + path_ + ": " + std::strerror(errno));
    file_ = reopened;
    return "events file reopened: " + path_;
}

void EventLog::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    if (owns_file_) {
        if (std::fclose(file_) != 0 && write_failures_++ == 0)
            Progress("cannot write to the events file " +
                     (path_ == "-" ? "(standard output)" : path_) + ": " + std::strerror(errno));
    } else {
        std::fflush(file_);
    }
    file_ = nullptr;
}
