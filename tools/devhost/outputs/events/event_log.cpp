#include "outputs/events/event_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <sstream>

#include "app/high_fd.h"
#include "app/safe_open.h"
#include "happenings/failure_text.h"
#include "plugin_host/crash_note.h"
#include "text/driver_text.h"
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
                       if (!c.source.empty()) f["source"] = c.source;
                   },
                   [&](const QueryDone& q) {
                       f["name"] = q.name;
                       if (q.error) f["error"] = *q.error;
                       if (q.error)
                           if (const auto meaning = DriverTextMeaning(*q.error))
                               f["meaning"] = *meaning;
                       if (q.value) f["value"] = *q.value;
                       if (!q.source.empty()) f["source"] = q.source;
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
                   [&](const AlarmChanged& a) {
                       f["alarm"] = a.alarm;
                       f["signal"] = a.signal.empty() ? Json::Value() : Json::Value(a.signal);
                       f["value"] = a.value && std::isfinite(*a.value) ? Json::Value(*a.value)
                                                                       : Json::Value();
                       f["limit"] = a.limit ? Json::Value(*a.limit) : Json::Value();
                       f["level"] = a.level;
                       f["state"] = a.state;
                       f["change"] = a.change;
                       if (!a.by.empty()) f["by"] = a.by;
                       f["since"] = a.since;
                   },
                   [&](const ScheduleChange& c) {
                       f["schedule"] = c.behind ? "behind" : "on_time";
                       f["late_devices"] = static_cast<Json::UInt64>(c.late_devices);
                       f["devices"] = static_cast<Json::UInt64>(c.devices);
                       f["worst_late_ms"] = c.worst_late_ms;
                       f["threads"] = c.threads;
                       f["cores"] = c.cores;
                   },
                   [&](const DeviceRemoved& r) { f["replaced"] = r.replaced; },
                   [&](const ConfigReloaded& r) {
                       for (const auto& [key, ids] :
                            {std::pair<const char*, const std::vector<uint32_t>*>{"added", &r.added},
                             {"removed", &r.removed},
                             {"replaced", &r.replaced}}) {
                           Json::Value& list = f[key] = Json::Value(Json::arrayValue);
                           for (const uint32_t id : *ids) list.append(id);
                       }
                       f["unchanged"] = static_cast<Json::UInt64>(r.unchanged);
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
                          [](const DeviceRemoved&) { return "removed"; },
                          [](const ConfigReloaded&) { return "reload"; },
                          [](const AlarmChanged&) { return "alarm"; },
                      },
                      h.body);
}

Json::Value EventLog::ToJson(const Happening& h)
{
    Json::Value f = Fields(h.body);
    f["event"] = EventName(h);
    const auto* line = std::get_if<PluginLine>(&h.body);
    const bool of_host = std::holds_alternative<ScheduleChange>(h.body) ||
                         std::holds_alternative<ConfigReloaded>(h.body);
    f["device"] = (line == nullptr || line->device_known) && !of_host ? Json::Value(h.device)
                                                                      : Json::Value();
    f["t"] = OffsetTimeText(h.at);
    return f;
}

namespace {

// The events to a descriptor: a file, a FIFO, a device or standard output. A stream opened by
// the log is non-blocking, and a write that finds no room waits in poll(), a while at a time,
// so that it can give up; standard output is left as devhost was given it (its description is
// shared with whoever started devhost), and its writes may block.
class DescriptorTarget : public EventTarget {
public:
    DescriptorTarget(int fd, std::string path, bool append_on_reopen)
        : fd_(MoveAboveLowRange(fd)), path_(std::move(path)), reopenable_(append_on_reopen),
          regular_(IsRegular(fd_))
    {
        // A crash in a plug-in call writes its last line here (the newest target wins).
        SetCrashEventsDescriptor(fd_);
    }
    ~DescriptorTarget() override { ::close(fd_); }

    Outcome Write(const std::string& text, const std::atomic<bool>& give_up,
                  std::atomic<bool>& waiting) override
    {
        Outcome o;
        while (o.written < text.size()) {
            // A stream is written only when it has room, PIPE_BUF at a time: then not even a
            // blocking one (standard output as devhost was given it) holds the writer in
            // write(), and the wait for room can be given up.
            std::size_t n_max = text.size() - o.written;
            if (!regular_) {
                if (!WaitForRoom(give_up, waiting)) {
                    o.error = ECANCELED;
                    return o;
                }
                n_max = std::min<std::size_t>(n_max, PIPE_BUF);
            }
            const ssize_t n = ::write(fd_, text.data() + o.written, n_max);
            if (n > 0) {
                o.written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            o.error = n < 0 ? errno : EIO;
            if (regular_ && o.written != 0) TakeBack(o);
            return o;
        }
        return o;
    }

    std::unique_ptr<EventTarget> OpenAgain(std::string& why_not) override
    {
        if (!reopenable_) {
            why_not = "events go to standard output, nothing to reopen";
            return nullptr;
        }
        OpenResult r = OpenForWriting(path_, WriteMode::Append, StreamsAllowed::Yes);
        if (!r.file) {
            why_not = "cannot reopen the events file " + path_ + ": " + r.refusal +
                      "; writing on into the file opened before";
            return nullptr;
        }
        return std::make_unique<DescriptorTarget>(r.file.Release(), path_, true);
    }

    std::string name() const override { return path_ == "-" ? "(standard output)" : path_; }

private:
    // False when told to give up first.
    bool WaitForRoom(const std::atomic<bool>& give_up, std::atomic<bool>& waiting) const
    {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) > 0) return true;
        waiting = true;
        while (!give_up.load()) {
            p.revents = 0;
            if (::poll(&p, 1, 100) > 0) break;
        }
        waiting = false;
        return !give_up.load();
    }

    static bool IsRegular(int fd)
    {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }

    // A file keeps whole lines only: what a write that failed half-way (a full disk) left of
    // its text is cut off again, so the next write starts on a line of its own.
    void TakeBack(Outcome& o) const
    {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        const off_t start = end - static_cast<off_t>(o.written);
        if (end < 0 || start < 0 || ::ftruncate(fd_, start) != 0) return;
        ::lseek(fd_, start, SEEK_SET);
        o.written = 0;
    }

    const int fd_;
    const std::string path_;
    const bool reopenable_;
    const bool regular_;
};

std::unique_ptr<EventTarget> OpenTarget(const std::string& path, bool append)
{
    if (path == "-") {
        const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            throw EventLogError(std::string("cannot write events to standard output: ") +
                                std::strerror(errno));
        return std::make_unique<DescriptorTarget>(fd, path, false);
    }
    OpenResult r = OpenForWriting(path, append ? WriteMode::Append : WriteMode::Truncate,
                                  StreamsAllowed::Yes);
    if (!r.file) throw EventLogError("cannot open the events file " + path + ": " + r.refusal);
    return std::make_unique<DescriptorTarget>(r.file.Release(), path, true);
}

std::unique_ptr<EventTarget> StdoutStreamTarget(std::FILE* stream)
{
    const int fd = ::fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    std::fclose(stream);
    if (fd < 0)
        throw EventLogError(std::string("cannot write events to standard output: ") +
                            std::strerror(err));
    return std::make_unique<DescriptorTarget>(fd, "-", false);
}

// Lines one write takes at most, in whole batches (a batch larger than this goes alone).
constexpr std::size_t kLinesPerWrite = 1024;

struct QueuedBatch {
    std::vector<Happening> lines;
    std::size_t first = 0;  // lines before it were dropped
    std::size_t size() const { return lines.size() - first; }
};

}  // namespace

std::unique_ptr<EventTarget> EventTarget::OpenAgain(std::string& why_not)
{
    why_not = "events go to " + name() + ", nothing to reopen";
    return nullptr;
}

struct EventLog::Shared {
    Shared(std::unique_ptr<EventTarget> t, std::size_t limit)
        : target(std::move(t)), queue_lines(std::max<std::size_t>(1, limit))
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        // Nine significant digits show every 32-bit float exactly as the driver's value texts do.
        builder["precision"] = 9;
        writer.reset(builder.newStreamWriter());
        // Signal values are doubles kept to at most 15 significant digits (a 32-bit counter, a
        // scaled register), which nine digits would cut.
        builder["precision"] = 15;
        values_writer.reset(builder.newStreamWriter());
    }

    void AppendLine(std::string& out, const Happening& h);

    // Used by the writer thread only (the target also by Reopen's hand-over, under mutex).
    std::unique_ptr<EventTarget> target;
    std::unique_ptr<Json::StreamWriter> writer;
    std::unique_ptr<Json::StreamWriter> values_writer;

    const std::size_t queue_lines;
    mutable std::mutex mutex;
    std::condition_variable wake;      // the writer: lines, a new target or the close
    std::condition_variable finished;  // the closer: the writer ended
    std::deque<QueuedBatch> queue;
    std::size_t queued = 0;     // lines in queue
    std::size_t in_flight = 0;  // lines the writer took and has not finished writing
    std::unique_ptr<EventTarget> next_target;
    std::string name;
    EventFigures figures;
    bool dropping = false;
    bool closing = false;
    bool ended = false;  // the writer thread returned
    bool grace_ended = false;
    std::atomic<bool> give_up{false};
    std::atomic<bool> waiting{false};  // the writer waits for room at its target
};

void EventLog::Shared::AppendLine(std::string& out, const Happening& h)
{
    Json::Value event = ToJson(h);
    Json::Value values;
    if (event.isMember("values")) event.removeMember("values", &values);
    std::ostringstream line;
    writer->write(event, &line);
    std::string text = line.str();
    if (!values.isNull() && !text.empty() && text.back() == '}') {
        std::ostringstream shown;
        values_writer->write(values, &shown);
        text.pop_back();
        text += ",\"values\":" + shown.str() + "}";
    }
    out += JsonLineWithValidUtf8(text);
    out += '\n';
}

EventLog::EventLog(std::unique_ptr<EventTarget> target, std::size_t queue_lines)
    : shared_(std::make_shared<Shared>(std::move(target), queue_lines))
{
    shared_->name = shared_->target->name();
    // The thread holds the state too: left blocked at the end, it never outlives what it uses.
    writer_ = std::thread([shared = shared_] { WriterLoop(shared); });
}

EventLog::EventLog(const std::string& path, bool append, std::size_t queue_lines)
    : EventLog(OpenTarget(path, append), queue_lines)
{
}

EventLog::EventLog(std::FILE* stdout_stream, std::size_t queue_lines)
    : EventLog(StdoutStreamTarget(stdout_stream), queue_lines)
{
}

EventLog::~EventLog()
{
    Close();
}

void EventLog::Take(const std::vector<Happening>& batch)
{
    if (batch.empty()) return;
    Shared& s = *shared_;
    bool started_dropping = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closing) return;
        const uint64_t dropped_before = s.figures.dropped;
        QueuedBatch b;
        b.lines = batch;
        // A batch larger than the whole queue keeps its newest lines.
        if (b.lines.size() > s.queue_lines) {
            b.first = b.lines.size() - s.queue_lines;
            s.figures.dropped += b.first;
        }
        std::size_t excess =
            s.queued + b.size() > s.queue_lines ? s.queued + b.size() - s.queue_lines : 0;
        while (excess > 0) {
            QueuedBatch& oldest = s.queue.front();
            const std::size_t n = std::min(excess, oldest.size());
            oldest.first += n;
            s.queued -= n;
            s.figures.dropped += n;
            excess -= n;
            if (oldest.size() == 0) s.queue.pop_front();
        }
        s.queued += b.size();
        s.queue.push_back(std::move(b));
        started_dropping = s.figures.dropped != dropped_before && !s.dropping;
        if (started_dropping) s.dropping = true;
    }
    s.wake.notify_one();
    if (started_dropping)
        Progress("events: " + s.name + " takes them slower than they come; dropping the oldest " +
                 "(the queue holds " + std::to_string(s.queue_lines) + " lines), counted in the "
                 "summary");
}

void EventLog::WriterLoop(const std::shared_ptr<Shared>& shared)
{
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return !s.queue.empty() || s.next_target || s.closing; });
        if (s.give_up.load()) break;
        if (s.next_target) {
            // Between two writes: every line so far went whole into the old target.
            std::unique_ptr<EventTarget> old = std::move(s.target);
            s.target = std::move(s.next_target);
            lock.unlock();
            old.reset();
            lock.lock();
            continue;
        }
        if (s.queue.empty()) break;  // closing, and everything written
        // Whole batches only: a call's lines go out in one write.
        std::vector<QueuedBatch> taken;
        std::size_t lines = 0;
        while (!s.queue.empty() &&
               (taken.empty() || lines + s.queue.front().size() <= kLinesPerWrite)) {
            lines += s.queue.front().size();
            taken.push_back(std::move(s.queue.front()));
            s.queue.pop_front();
        }
        s.queued -= lines;
        s.in_flight = lines;
        lock.unlock();

        std::string text;
        for (const QueuedBatch& b : taken)
            for (std::size_t i = b.first; i < b.lines.size(); ++i) s.AppendLine(text, b.lines[i]);
        taken.clear();
        const EventTarget::Outcome o = s.target->Write(text, s.give_up, s.waiting);
        const uint64_t whole = static_cast<uint64_t>(
            std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(o.written), '\n'));

        lock.lock();
        s.in_flight = 0;
        if (s.give_up.load()) break;  // the closer counted these lines as left
        s.figures.written += whole;
        std::vector<std::string> say;
        if (o.error != 0 && s.figures.write_failures++ == 0)
            say.push_back("cannot write to the events file " + s.name + ": " +
                          std::strerror(o.error) + "; further failures are counted in the summary");
        if (s.dropping && s.queue.empty()) {
            s.dropping = false;
            say.push_back("events: " + s.name + " has caught up; " +
                          std::to_string(s.figures.dropped) + " event(s) dropped so far");
        }
        if (!say.empty()) {
            // Not under the lock: standard error may be slow too, and Take must not wait on it.
            lock.unlock();
            for (const std::string& line : say) Progress(line);
            lock.lock();
        }
    }
    s.ended = true;
    s.finished.notify_all();
}

void EventLog::Close()
{
    CloseBy(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

void EventLog::CloseBy(std::chrono::steady_clock::time_point deadline)
{
    if (!writer_.joinable()) return;
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closing = true;
    s.wake.notify_one();
    const auto done = [&] { return s.ended || s.grace_ended; };
    s.finished.wait_until(lock, deadline, done);
    // A writer that is not waiting for room is busy with what came last before the stop (a
    // call that returned at the end of the grace): it ends in a moment, unless its disk hangs.
    const auto busy_until = std::max(deadline, std::chrono::steady_clock::now()) +
                            std::chrono::seconds(1);
    while (!done() && !s.waiting.load() && std::chrono::steady_clock::now() < busy_until)
        s.finished.wait_for(lock, std::chrono::milliseconds(10), done);
    if (!s.ended) {
        // Left to itself: what it holds and what waits behind it is counted, and never written.
        s.give_up = true;
        s.figures.left += s.queued + s.in_flight;
        s.queue.clear();
        s.queued = 0;
        s.wake.notify_one();
        lock.unlock();
        writer_.detach();
        return;
    }
    lock.unlock();
    writer_.join();
    // The descriptor closes here, on the closer's thread: the writer is gone.
    SetCrashEventsDescriptor(-1);
    s.target.reset();
    s.next_target.reset();
}

void EventLog::EndGrace()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->grace_ended = true;
    }
    shared_->finished.notify_all();
}

std::string EventLog::Reopen()
{
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closing) return "the events file is closed already";
    // Opening never waits (a FIFO without a reader is refused at once), so it may hold the
    // lock; the writer takes the new target between two writes.
    EventTarget& current = s.next_target ? *s.next_target : *s.target;
    std::string why_not;
    std::unique_ptr<EventTarget> reopened = current.OpenAgain(why_not);
    if (!reopened) return why_not;
    s.next_target = std::move(reopened);
    s.wake.notify_one();
    return "events file reopened: " + s.name;
}

EventFigures EventLog::Figures() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->figures;
}

std::function<uint64_t()> EventLog::DroppedCounter() const
{
    return [shared = shared_] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        return shared->figures.dropped;
    };
}
