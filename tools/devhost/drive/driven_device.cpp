/*
 * Drives one plug-in device through set-up, restore, polls, commands and queries, and publishes
 * the outcome of each. call_mutex_ is held wherever SetUp, Restore, Turn and Errand call the
 * plug-in, so these never overlap on one device. Each such call runs inside an InCall scope, which
 * marks the device on the board, and an InPluginCall scope, which is given the crash text and the
 * name of the step. Exceptions from these calls are caught here and become an error event or part
 * of the answer. Whether a poll succeeded is read from the board's records_sent counter, which the
 * observer raises during the call.
 */
#include "drive/driven_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include "drive/device_board.h"
#include "plugin_host/devhost_observer.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "plugin_host/modbus_watch.h"
#include "drive/progress.h"
#include "happenings/record_layout.h"

namespace {

// The text of whatever a plug-in call threw.
std::string CurrentExceptionText()
{
    // Rethrows the exception being handled to learn its type, so this may be called only from
    // within a catch block; with none in flight, the bare throw ends the program.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

int64_t MicrosSince(std::chrono::steady_clock::time_point epoch,
                    std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t - epoch).count();
}

// Marks the device as inside a plug-in call for as long as the scope lasts.
class InCall {
public:
    InCall(DeviceState& state, const DriveOptions& options) : state_(state), options_(options)
    {
        state_.EnterCall();
    }
    ~InCall()
    {
        // An exception leaving a destructor would end the program, and it would also skip
        // LeaveCall, so whatever call_end throws is dropped.
        try {
            if (options_.call_end) options_.call_end();
        } catch (...) {
        }
        // Comes after call_end, so the device still counts as inside a call while that function
        // runs.
        state_.LeaveCall();
    }
    // A copy would leave the call a second time and upset the board's count of devices in a call.
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

private:
    DeviceState& state_;
    const DriveOptions& options_;
};

}  // namespace

// Only the address of the entry is kept, so the entry must stay alive until SetUp has read it.
DrivenDevice::DrivenDevice(const DeviceEntry& entry, std::unique_ptr<KRVSocketDevice> device,
                           DeviceState& state, DevhostObserver& observer, FanOut& fan_out,
                           const DriveOptions& options)
    : data_id_(entry.data_id),
      entry_(&entry),
      device_(std::move(device)),
      state_(state),
      observer_(observer),
      fan_out_(fan_out),
      options_(options),
      crash_text_(entry.data_id, entry.type, PluginOfType(entry.type))
{
    // Done before any call into the plug-in, so the observer can already match the device to its
    // state during Init.
    observer_.Track(*device_, state_);
}

DrivenDevice::~DrivenDevice()
{
    // Must come before the reset, as it needs the device object to still exist.
    observer_.Untrack(*device_);
    CallBatch batch(fan_out_);
    // Destroyed by hand while the batch is open; left to the member destructors, the device would
    // go only after the batch had ended.
    device_.reset();
}

void DrivenDevice::ReportError(const std::string& during, const std::string& message)
{
    fan_out_.Publish(MakeHappening(data_id_, ErrorReport{during, message}));
    Progress("device " + std::to_string(data_id_) + ": " + during + " failed: " + message);
}

bool DrivenDevice::SetUp(const std::shared_ptr<KRVController>& controller, unsigned int number)
{
    const std::lock_guard<std::mutex> call_lock(call_mutex_);
    // A later call repeats the first outcome: not_driven_ is still empty only if neither step
    // failed.
    if (entry_ == nullptr) return not_driven_.empty();  // set up once only
    const DeviceEntry& entry = *entry_;
    // Cleared before the plug-in is called, so a failed set-up also counts as the one attempt.
    entry_ = nullptr;
    CallBatch batch(fan_out_);
    InCall in_call(state_, options_);
    try {
        const InPluginCall in_plugin(crash_text_, "set-up");
        device_->Init(controller, number, entry.config);
    } catch (...) {
        ReportError("Init", CurrentExceptionText());
        not_driven_ = "Init failed";
        return false;
    }
    try {
        const InPluginCall in_plugin(crash_text_, "settings");
        const int result = device_->InitSetting(entry.config);
        // A result of 0 only earns a line of progress; it takes an exception to keep the device
        // from being driven.
        if (result == 0)
            Progress("device " + std::to_string(data_id_) +
                     ": the host's settings step refused part of the settings; driving it anyway");
    } catch (...) {
        // Its settings are not in place, so whatever it would report could mislead: it is
        // not driven, the others are.
        ReportError("InitSetting", CurrentExceptionText());
        not_driven_ = "InitSetting failed";
        return false;
    }
    DeviceSetUp s;
    s.type = entry.type;
    s.ip = entry.ip;
    s.port = entry.port;
    s.signal_map = entry.signals;
    for (const SignalDefinition& d : entry.signals->definitions()) {
        s.signals.push_back(d.name);
        // Units carry the signal's name because signals without a unit are left out, so positions
        // in the two lists need not agree.
        if (!d.unit.empty()) s.units.emplace_back(d.name, d.unit);
    }
    // Published only when both steps are through; a device that failed either one has just its
    // error event.
    fan_out_.Publish(MakeHappening(data_id_, std::move(s)));
    return true;
}

void DrivenDevice::Restore(HistoryStore& history)
{
    const std::lock_guard<std::mutex> call_lock(call_mutex_);
    CallBatch batch(fan_out_);
    std::optional<HistoryRecord> newest;
    std::vector<HistoryRecord> skipped;  // damaged rows newer than the record given back
    try {
        newest = history.Newest(data_id_, &skipped);
    } catch (const std::exception& e) {
        ReportError("history", e.what());
        return;
    }
    // One error per damaged row, sent even when no sound row was found. With rows 9 and 8 damaged
    // and 7 sound, both errors name row 7 as the one restored instead.
    for (const HistoryRecord& r : skipped)
        ReportError("history", "the stored row " + std::to_string(r.id) + " is damaged (" +
                                   r.damage.value_or("") + "): not restored, " +
                                   (newest ? "restoring row " + std::to_string(newest->id) +
                                                 " instead"
                                           : std::string("starting from nothing")));
    if (!newest) return;
    // A record of another device (a file copied from elsewhere, a changed configuration) would
    // make this one report under that device's data id from now on.
    if (IsMirelo214k2Record(newest->data_type, newest->bytes.size())) {
        // The bytes are read as a data id only after type and size have matched the layout that
        // has it there. Records of other layouts go on without this comparison.
        const uint32_t stored_id = load_le32(newest->bytes.data());
        if (stored_id != data_id_) {
            ReportError("history", "the stored record of " + newest->saved_at + " (row " +
                                       std::to_string(newest->id) + ") carries data id " +
                                       std::to_string(stored_id) +
                                       ", not this device's: not restored, starting from nothing");
            return;
        }
    }
    bool taken = false;
    {
        InCall in_call(state_, options_);
        // Not tied to a scope, so both the catch block and the normal path must clear it; left
        // set, later polled records would count as restores.
        state_.restoring = true;
        try {
            const InPluginCall in_plugin(crash_text_, "restore");
            taken = device_->LoadFromCache(newest->bytes.data(),
                                           static_cast<int>(newest->bytes.size()));
        } catch (...) {
            state_.restoring = false;
            ReportError("LoadFromCache", CurrentExceptionText());
            return;
        }
        state_.restoring = false;
    }
    // A refusal is a plain false, not an exception. The device then carries on without its old
    // record, and no CacheRestored event goes out.
    if (!taken) {
        ReportError("LoadFromCache", "the device refused the stored record of " +
                                         std::to_string(newest->bytes.size()) + " bytes");
        return;
    }
    CacheRestored c;
    c.length = newest->bytes.size();
    c.saved_at = newest->saved_at;
    c.history_id = newest->id;
    fan_out_.Publish(MakeHappening(data_id_, std::move(c)));
    Progress("device " + std::to_string(data_id_) + ": restored its record of " +
             newest->saved_at + " from the history");
}

// Runs one scheduled turn: poll, then commands, queries and waiting requests. Returns whether the
// device wants another turn.
bool DrivenDevice::Turn()
{
    // The block below ends before Poke is called, because an Errand that finds call_mutex_ still
    // held gives up at once.
    bool more = true;
    {
        std::unique_lock<std::mutex> call_lock(call_mutex_);
        // Everything this turn produces reaches the outputs in one batch.
        CallBatch batch(fan_out_);
        Poll();
        // Poll has already raised calls_, so 1 means the first poll is just over. The configured
        // commands are sent this once, whether or not that poll completed; the queries are
        // repeated every turn.
        if (calls_ == 1)
            for (const ControlCommand& c : options_.commands) SendCommand(c);
        for (const std::string& q : options_.queries) Query(q);
        if (options_.desk) {
            // Taken after the commands and queries above, which go through the desk as well, so
            // that they can run in this same turn.
            std::vector<DeskRequest> waiting = options_.desk->Take(data_id_);
            RunRequests(waiting);
        }
        // Counts polls, not completed rounds. With a limit of 3, the third turn compares 3 < 3 and
        // is the last; without a limit there is always another.
        more = !options_.rounds || calls_ < *options_.rounds;
    }
    // What came while the turn ran is run by the desk's errand thread now.
    if (options_.desk) options_.desk->Poke(data_id_);
    return TurnEnd(more);
}

bool DrivenDevice::Errand()
{
    // Does not wait for a turn that may be deep in a slow poll. False means busy, and as nothing
    // has been taken yet, the requests stay with the desk.
    std::unique_lock<std::mutex> call_lock(call_mutex_, std::try_to_lock);
    if (!call_lock.owns_lock()) return false;
    // Uses the desk without a check, so this may be called only when the options have one.
    std::vector<DeskRequest> waiting = options_.desk->Take(data_id_);
    if (waiting.empty()) return true;
    CallBatch batch(fan_out_);
    RunRequests(waiting);
    return true;
}

// The caller must hold call_mutex_, since Command and Ask call straight into the plug-in.
void DrivenDevice::RunRequests(std::vector<DeskRequest>& requests)
{
    for (DeskRequest& r : requests) {
        const DeskAnswer a = r.kind == DeskRequest::Kind::Command
                                 ? Command(r.code, r.payload, r.source)
                                 : Ask(r.name, r.source);
        if (r.done) {
            // An exception from one requester's callback is dropped so that the requests after it
            // still run and get their answers.
            try {
                r.done(a);
            } catch (...) {
            }
        }
    }
    requests.clear();
}

void DrivenDevice::FromCommandLine(DeskRequest request)
{
    request.source = "cli";
    if (options_.desk) {
        // Built before the request is moved into Submit, since the error text below still needs
        // its code or name.
        const std::string what = request.kind == DeskRequest::Kind::Command
                                     ? "command " + std::to_string(request.code)
                                     : "query " + request.name;
        const ControlDesk::Accepted a = options_.desk->Submit(data_id_, std::move(request));
        if (a == ControlDesk::Accepted::Busy)
            ReportError("DeviceIoControl",
                        what + ": not sent, the device's queue of requests is full");
        return;
    }
    // Without a desk the request runs right here on the calling thread, which in a turn already
    // holds call_mutex_.
    std::vector<DeskRequest> one;
    one.push_back(std::move(request));
    RunRequests(one);
}

bool DrivenDevice::TurnEnd(bool more)
{
    if (!more) state_.scheduled = false;  // done: no longer due, so never stale
    if (!more && options_.health_lines) {
        const uint64_t rounds = state_.Snapshot().stats.completed();
        Progress("device " + std::to_string(data_id_) + ": done: " +
                 std::to_string(calls_) + " polls (" + std::to_string(rounds) +
                 " completed a round)");
    }
    return more;
}

PollDone DrivenDevice::Poll()
{
    // Compared with the counter after the call: 41 before and 42 after means a completed round,
    // even if RefreshStatus threw after sending its record.
    const uint64_t sent_before = state_.records_sent;
    const auto begin = std::chrono::steady_clock::now();
    state_.PollStarting(begin);
    std::optional<std::string> raised;
    std::optional<LinkFailure> link_failure;
    bool connect_tried = false;
    bool connect_called = false;
    uint32_t reads = 0;
    {
        InCall in_call(state_, options_);
        // Lives only as long as the call, so its findings are copied out before the block ends.
        LinkWatch link;
        try {
            const InPluginCall in_plugin(crash_text_, "poll");
            device_->RefreshStatus();
        } catch (...) {
            // The poll catches nothing itself; the device is polled again at its next turn.
            raised = CurrentExceptionText();
        }
        link_failure = link.failure();
        connect_tried = link.connect_tried();
        connect_called = link.connect_called();
        reads = link.reads();
    }
    // Read after the InCall scope has closed, so the measured time includes call_end.
    const auto end = std::chrono::steady_clock::now();
    // The error event for each raise; standard error has the health line, which says it once.
    if (raised)
        fan_out_.Publish(MakeHappening(data_id_, ErrorReport{"RefreshStatus", *raised}));

    PollDone p;
    p.call = ++calls_;
    p.completed = state_.records_sent != sent_before;
    // Whole microseconds divided by 1000.0 keep three decimals: 12345 us becomes 12.345 ms.
    p.ms = std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count() / 1000.0;
    p.begin_us = MicrosSince(options_.epoch, begin);
    p.end_us = MicrosSince(options_.epoch, end);
    if (!p.completed) {
        PollFailure f;
        // A failed link is named as the cause even when the plug-in also raised; the raised text
        // has already gone out in its own error event.
        if (link_failure) {
            f.step = link_failure->step;
            f.read_index = link_failure->read_index;
            f.address = link_failure->address;
            f.error = link_failure->error;
        } else if (raised) {
            f.step = "plug-in";
            f.error = "raised: " + *raised;
        } else {
            // The link did not fail: the plug-in itself ended the call early (an earlier round
            // still marked busy, a hold-off after a command, a device without an address).
            f.step = "plug-in";
            // Tells how far the call got. With a connect made and 3 reads done, the text is
            // "returned after read 3 without completing the round".
            f.error = !connect_tried    ? "returned without connecting"
                      : !connect_called ? "returned before its connect"
                                        : "returned after read " + std::to_string(reads) +
                                              " without completing the round";
        }
        f.ms = p.ms;
        p.failure = std::move(f);
    }
    // Recorded before the event is published, so an output that looks at the board on receiving it
    // finds this poll counted.
    const HealthChange change = state_.RecordPoll(p);
    if (options_.health_lines) ReportHealth(change, p);
    fan_out_.Publish(MakeHappening(data_id_, p));
    return p;
}

void DrivenDevice::ReportHealth(const HealthChange& change, const PollDone& poll)
{
    const std::string device = "device " + std::to_string(data_id_);
    // Speaks only when a failing run begins or ends: fifty failed polls in a row give one line,
    // and the next completed one gives the second.
    if (change.started_failing && poll.failure)
        Progress(device + ": failing: " + FailureText(*poll.failure));
    else if (change.recovered)
        Progress(device + ": recovered after " + std::to_string(change.failed_polls) +
                 " failed poll(s)");
}

void DrivenDevice::SendCommand(const ControlCommand& command)
{
    DeskRequest r;
    r.kind = DeskRequest::Kind::Command;
    r.code = command.code;
    r.payload = command.payload;
    FromCommandLine(std::move(r));
}

void DrivenDevice::Query(const std::string& name)
{
    DeskRequest r;
    r.kind = DeskRequest::Kind::Query;
    r.name = name;
    FromCommandLine(std::move(r));
}

DeskAnswer DrivenDevice::Command(int32_t code, const std::string& payload,
                                 const std::string& source)
{
    DeskAnswer a;
    std::array<unsigned char, 256> out{};
    int out_bytes = 0;
    try {
        InCall in_call(state_, options_);
        const InPluginCall in_plugin(crash_text_, "command");
        a.result = device_->DeviceIoControl(code, payload.data(), static_cast<int>(payload.size()),
                                            out.data(), static_cast<int>(out.size()), out_bytes);
    } catch (...) {
        a.outcome = DeskAnswer::Outcome::Raised;
        a.error = CurrentExceptionText();
        ReportError("DeviceIoControl", "command " + std::to_string(code) + " (from " + source +
                                           "): " + a.error);
        // A call that raised ends with the error event alone; CommandDone is only for calls that
        // returned.
        return a;
    }
    // Limits the reported length to what the buffer can hold: 300 gives 256 bytes, and 0 or less
    // gives none. out_bytes itself is passed on as reported.
    const std::size_t shown =
        out_bytes <= 0 ? 0 : std::min(static_cast<std::size_t>(out_bytes), out.size());
    a.out_bytes = out_bytes;
    a.out.assign(out.data(), out.data() + shown);
    CommandDone c;
    c.code = code;
    c.payload = payload;
    c.result = a.result;
    c.out_bytes = out_bytes;
    c.out = a.out;
    c.source = source;
    fan_out_.Publish(MakeHappening(data_id_, std::move(c)));
    return a;
}

// Asks the plug-in for one named value. An exception is an ordinary outcome here: its text goes
// into the answer and the QueryDone event, and no error event is sent.
DeskAnswer DrivenDevice::Ask(const std::string& name, const std::string& source)
{
    DeskAnswer a;
    QueryDone q;
    q.name = name;
    q.source = source;
    try {
        InCall in_call(state_, options_);
        const InPluginCall in_plugin(crash_text_, "query");
        q.value = device_->Get_Value(device_->DataId(), name);
    } catch (const std::exception& e) {
        // The driver answers every query this way: the text is its answer.
        q.error = e.what();
    } catch (...) {
        q.error = CurrentExceptionText();
    }
    // Copied before q is moved into the event below.
    a.value = q.value;
    a.text = q.error;
    fan_out_.Publish(MakeHappening(data_id_, std::move(q)));
    return a;
}
