/*
 * Holds the live state of each device and hands out copies that readers can use without a lock.
 * Poll results and records go into a DeviceState under its own mutex, while counters and start
 * times go through atomics. DeviceBoard owns the states, and its readers walk them with the
 * board's mutex held, so locks are taken board first, then device. Staleness is never stored: each
 * snapshot works it out from the clock, the time driving began and the device's own start times.
 * The clock and the schedule view have a second mutex, released before the board's is taken.
 */
#include "drive/device_board.h"

#include <algorithm>
#include <cstdio>

#include "happenings/failure_text.h"

const char* HealthName(DeviceHealth h)
{
    switch (h) {
        case DeviceHealth::NeverReached: return "never reached";
        case DeviceHealth::Ok: return "ok";
        case DeviceHealth::Failing: return "failing";
    }
    // Reached only by a value that is none of the enumerators. With no default label above, a
    // compiler can warn when a new enumerator is left out.
    return "unknown";
}

const char* StateName(const DeviceSnapshot& s)
{
    // Stale is tested first because health keeps the result of the last finished poll: a device
    // that has since gone quiet may still say Ok.
    return s.stale ? "stale" : HealthName(s.health);
}

std::string StaleText(const DeviceSnapshot& s)
{
    // snprintf cuts the text to the buffer and always ends it with a zero. A since_poll of 2140 ms
    // reads "2.1 s ago".
    char text[64];
    std::snprintf(text, sizeof text, "stale: last poll started %.1f s ago",
                  std::chrono::duration<double>(s.since_poll).count());
    return text;
}

namespace {

// Turns a time point into a plain count, so that it fits an atomic 64-bit integer; LastPollStart
// and ScheduledSince turn it back.
int64_t Ns(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace {

std::optional<std::string> ModeText(const DeviceEntry& entry)
{
    // The entry is const, so these lookups give a null value for a missing key and add nothing to
    // the configuration. Null, arrays and objects lead to no mode; the number 3 becomes "3".
    const Json::Value& mode = entry.config["appSetting"]["b_mode"];
    if (mode.isString() || mode.isNumeric()) return mode.asString();
    return std::nullopt;
}

}  // namespace

DeviceState::DeviceState(const DeviceEntry& entry, CallsUnderWay* calls, bool http_figures)
    : data_id(entry.data_id),
      signals(entry.signals ? entry.signals : NoSignals()), calls_(calls),
      type_(entry.type), ip_(entry.ip), port_(entry.port), mode_(ModeText(entry))
{
    if (http_figures) {
        http_ = std::make_unique<HttpFigures>();
        // One series per signal definition, in the same order: RecordRound and ChartsAfter pair
        // series and signals by index alone.
        http_->value_charts.resize(signals->definitions().size());
    }
}

void DeviceState::RecordRound(std::optional<std::string> stamp, SignalValues values,
                              std::chrono::system_clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The stamp is kept for every record, even one without values or on a board without HTTP
    // figures.
    last_stamp_ = std::move(stamp);
    // A record without named values leaves the values of the one before in place.
    if (values.empty() || !http_) return;
    // A set of another size than the definitions cannot be matched by index, so it stays out of
    // the charts but still becomes the newest values.
    if (values.size() == http_->value_charts.size()) {
        const int64_t t = EpochMs(at);
        for (std::size_t i = 0; i < values.size(); ++i)
            http_->value_charts[i].Add(t, values.value(i));
    }
    // Moved last, as the loop above still reads from it.
    http_->values = std::move(values);
}

void DeviceState::ChartsAfter(int64_t since_ms, std::vector<ChartPoint>& round_ms,
                              std::map<std::string, std::vector<ChartPoint>>* values,
                              int64_t values_since_ms) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!http_) return;
    round_ms = http_->round_ms.After(since_ms);
    if (values == nullptr) return;
    const auto& definitions = signals->definitions();
    for (std::size_t i = 0; i < http_->value_charts.size() && i < definitions.size(); ++i)
        if (http_->value_charts[i].size() != 0)
            (*values)[definitions[i].name] = http_->value_charts[i].After(values_since_ms);
}

void DeviceState::ScheduledAt(std::chrono::steady_clock::time_point at)
{
    // At least 1, because ScheduledSince reads 0 as never scheduled.
    scheduled_since_ns_ = std::max<int64_t>(1, Ns(at));
    // Set after the time: Stale reads the flag without a lock, and once it sees true it must also
    // find the new time.
    scheduled = true;
}

std::optional<std::chrono::steady_clock::time_point> DeviceState::ScheduledSince() const
{
    const int64_t ns = scheduled_since_ns_.load();
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void DeviceState::SetLastStamp(std::optional<std::string> stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_stamp_ = std::move(stamp);
}

std::optional<std::string> DeviceState::LastStamp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_stamp_;
}

// Updates figures and health in one step under the lock and reports the transition. For the polls
// fail, fail, complete, the first call returns started_failing, the second neither flag, and the
// third recovered with failed_polls 2.
HealthChange DeviceState::RecordPoll(const PollDone& poll)
{
    std::lock_guard<std::mutex> lock(mutex_);
    HealthChange change;
    change.before = health_;
    stats_.AddCall(poll.ms, poll.completed);
    if (poll.completed) {
        // Taken before the count is reset two lines down; afterwards the length of the failed run
        // would be lost.
        change.failed_polls = failures_in_a_row_;
        change.recovered = failures_in_a_row_ != 0;
        failures_in_a_row_ = 0;
        health_ = DeviceHealth::Ok;
        last_round_at_ = std::chrono::system_clock::now();
        // Only the start of the failing run is cleared. last_failure_ stays, so a healthy device
        // can still show what went wrong last.
        failing_since_.reset();
        if (http_) {
            http_->last_round_ms = poll.ms;
            http_->round_ms.Add(EpochMs(*last_round_at_), poll.ms);
        }
    } else {
        // True only when the count goes from 0 to 1. A device that was never reached starts
        // failing too, though its health, and so changed(), stays the same.
        change.started_failing = ++failures_in_a_row_ == 1;
        if (change.started_failing) failing_since_ = std::chrono::system_clock::now();
        if (http_) ++http_->failures_by_reason[FailureReason(poll)];
        if (poll.failure) {
            // Later failures are written into the object already allocated.
            if (last_failure_)
                *last_failure_ = *poll.failure;
            else
                last_failure_ = std::make_unique<PollFailure>(*poll.failure);
        }
        // A device never reached stays so until it answers once.
        if (health_ == DeviceHealth::Ok) health_ = DeviceHealth::Failing;
    }
    change.after = health_;
    return change;
}

void DeviceState::PollStarting(std::chrono::steady_clock::time_point at)
{
    // 0 means "none yet": a clock at its very epoch still counts as a start.
    last_poll_start_ns_ = std::max<int64_t>(1, Ns(at));
}

std::optional<std::chrono::steady_clock::time_point> DeviceState::LastPollStart() const
{
    const int64_t ns = last_poll_start_ns_.load();
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

DeviceSnapshot DeviceState::Snapshot() const
{
    // The atomics are read before the lock is taken, so they may be a moment older than the fields
    // copied under it. stale and since_poll keep their defaults here; only the board can judge
    // them.
    DeviceSnapshot s;
    s.data_id = data_id;
    s.type = type_;
    s.ip = ip_;
    s.port = port_;
    s.mode = mode_;
    s.records_sent = records_sent.load();
    s.history_failures = history_failures.load();
    s.in_call = in_call_.load();
    s.signals = signals;
    std::lock_guard<std::mutex> lock(mutex_);
    s.health = health_;
    s.stats = stats_;
    s.failures_in_a_row = failures_in_a_row_;
    if (last_failure_) s.last_failure = *last_failure_;
    s.last_stamp = last_stamp_;
    s.last_round_at = last_round_at_;
    s.failing_since = failing_since_;
    if (http_) {
        s.failures_by_reason = http_->failures_by_reason;
        s.last_round_ms = http_->last_round_ms;
        s.values = http_->values;
    }
    return s;
}

DeviceState& DeviceBoard::Add(const DeviceEntry& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The vector holds pointers, so the reference returned stays good when the vector grows or a
    // device before it is erased.
    devices_.push_back(std::make_unique<DeviceState>(entry, &calls_, http_figures_));
    return *devices_.back();
}

void DeviceBoard::Reserve(std::size_t devices)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.reserve(devices);
}

void DeviceBoard::Remove(const DeviceState& device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&device](const std::unique_ptr<DeviceState>& d) {
                                     // Matched by address, not by data id. A device already
                                     // removed is not found, and the call does nothing.
                                     return d.get() == &device;
                                 });
    if (it == devices_.end()) return;
    removed_.push_back(std::move(*it));
    // The slot holds a null pointer after the move, and the loops over devices_ dereference
    // without a check, so it must go under the same lock.
    devices_.erase(it);
}

bool DeviceBoard::Has(uint32_t data_id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(),
                       [data_id](const std::unique_ptr<DeviceState>& d) {
                           return d->data_id == data_id;
                       });
}

std::vector<DeviceSnapshot> DeviceBoard::Snapshot() const
{
    // One reading for all devices, so that they are judged against the same instant, taken before
    // the board's lock so that the clock function never runs under it.
    const Clock::time_point now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceSnapshot> all;
    all.reserve(devices_.size());
    for (const auto& d : devices_) {
        all.push_back(d->Snapshot());
        all.back().stale = Stale(*d, now, all.back().since_poll);
    }
    return all;
}

DeviceSnapshot DeviceBoard::SnapshotOf(const DeviceState& device) const
{
    DeviceSnapshot s = device.Snapshot();
    s.stale = Stale(device, Now(), s.since_poll);
    return s;
}

bool DeviceBoard::Stale(const DeviceState& d, Clock::time_point now, Clock::duration& since) const
{
    const int64_t driving = driving_since_ns_.load();
    // Until StartDriving has run, or once the device is off the schedule, silence is expected.
    // since is left untouched whenever the answer is false.
    if (driving == 0 || !d.scheduled) return false;
    const std::optional<Clock::time_point> start = d.LastPollStart();
    // A device polled before the driving began (a probe, a test) counts from the later of both;
    // one put on the schedule after it began (by a reload) from then.
    const std::optional<Clock::time_point> scheduled = d.ScheduledSince();
    // The latest of the three times counts, with 0 for a missing one. With driving begun at 100 s,
    // a last poll at 130 s and scheduling at 160 s, the age at 165 s is 5 s: stale under a limit
    // of 3 s.
    const int64_t from = std::max({driving, start ? Ns(*start) : int64_t{0},
                                   scheduled ? Ns(*scheduled) : int64_t{0}});
    const int64_t age = Ns(now) - from;
    // An age exactly equal to the limit is not stale yet.
    if (age <= stale_after_ns_.load()) return false;
    since = std::chrono::nanoseconds(age);
    return true;
}

void DeviceBoard::StartDriving(Clock::duration stale_after)
{
    stale_after_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(stale_after).count();
    // Stored after the limit: a non-zero value here switches the judging on, and a reader that saw
    // it first would compare against a limit of 0.
    driving_since_ns_ = std::max<int64_t>(1, Ns(Now()));
}

DeviceBoard::Clock::duration DeviceBoard::StaleAfter(std::chrono::milliseconds period,
                                                     std::chrono::milliseconds stop_grace)
{
    // A floor for periods of a few milliseconds (or none: back to back), where a call of a
    // healthy device may well last 3 periods.
    constexpr std::chrono::seconds kAtLeast{1};
    // A period of 500 ms with a grace of 2 s gives 2 s; 5 ms with a grace of 200 ms gives the
    // floor of 1 s.
    return std::max<Clock::duration>({3 * period, stop_grace, kAtLeast});
}

std::vector<std::pair<uint32_t, DeviceBoard::Clock::duration>> DeviceBoard::StaleDevices() const
{
    const Clock::time_point now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<uint32_t, Clock::duration>> stale;
    for (const auto& d : devices_) {
        Clock::duration since{};
        if (Stale(*d, now, since)) stale.emplace_back(d->data_id, since);
    }
    return stale;
}

void DeviceBoard::SetClock(std::function<Clock::time_point()> now)
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    now_ = std::move(now);
}

DeviceBoard::Clock::time_point DeviceBoard::Now() const
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    // Runs with clock_mutex_ held, so a clock set by SetClock must not call Now, SetClock or the
    // schedule methods of this board: the mutex is not recursive. An empty function would throw
    // here.
    return now_();
}

void DeviceBoard::SetSchedule(ScheduleView view)
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    schedule_ = std::move(view);
}

ScheduleView DeviceBoard::Schedule() const
{
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return schedule_;
}

ChartsCopy DeviceBoard::Charts(int64_t since_ms, std::optional<uint32_t> values_of,
                               int64_t values_since_ms) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    ChartsCopy copy;
    for (const auto& d : devices_) {
        const bool with_values = values_of && *values_of == d->data_id;
        // The subscript creates an entry for every device, so one without new points, or without
        // HTTP figures, appears with an empty list.
        d->ChartsAfter(since_ms, copy.round_ms[d->data_id], with_values ? &copy.values : nullptr,
                       values_since_ms);
    }
    return copy;
}

HistoryView DeviceBoard::History() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    HistoryView h;
    for (const auto& d : devices_) {
        // Devices keep counting while the loop runs, so the sums are not the state of one single
        // instant.
        h.records_stored += d->records_stored.load() + d->restores_stored.load();
        h.bytes_stored += d->history_bytes_stored.load();
        h.records_not_stored += d->history_failures.load() + d->saves_without_history.load();
    }
    return h;
}

std::optional<uint32_t> DeviceBoard::OneDeviceInCall() const
{
    return calls_.TheOnlyOne();
}

void DeviceState::EnterCall()
{
    in_call_ = true;
    // Enter and Leave must come in pairs with the same id. With ids 5 and 9 inside, the count is 2
    // and the XOR 12; when 5 leaves, the count is 1 and 12 XOR 5 gives 9, the one still inside.
    if (calls_ != nullptr) calls_->Enter(data_id);
}

void DeviceState::LeaveCall()
{
    if (calls_ != nullptr) calls_->Leave(data_id);
    in_call_ = false;
}

std::size_t DeviceBoard::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.size();
}
