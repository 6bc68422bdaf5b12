/*
 * Records and alarm changes from the callers pass through one bounded queue and are stored in
 * groups by two threads. One thread takes a batch and encodes it with the store's PrepareGroup;
 * the other commits it with CommitGroup and then publishes the results. mutex_ guards the queue
 * and the counters, hand_mutex_ the hand-over between the threads. Close ends both threads after
 * what was accepted has been worked through.
 */
#include "outputs/history/history_writer.h"

#include <exception>
#include <vector>

#include "drive/device_board.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "drive/progress.h"

// Members are initialised in the order of their declaration, whatever this list says, so both
// threads must be declared after everything their loops use.
HistoryWriter::HistoryWriter(HistoryStore& store, FanOut& fan_out, std::size_t queue_limit,
                             std::chrono::milliseconds group_gap)
    : store_(store),
      fan_out_(fan_out),
      queue_limit_(queue_limit),
      group_gap_(group_gap),
      commit_thread_([this] { CommitLoop(); }),
      thread_([this] { Loop(); })
{
}

// Closing still commits what is queued, so the store must outlive the writer.
HistoryWriter::~HistoryWriter()
{
    Close();
}

// Does not wait for encoding or disk: when the queue is full or the writer is closing, the record
// is dropped, counted and reported as not stored.
void HistoryWriter::Submit(SavedRecord record, DeviceState* state)
{
    bool first_drop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closing_ && queue_.size() < queue_limit_) {
            queue_.push_back(Pending{std::move(record), state, std::nullopt});
            // Only the first record of a batch needs to wake the writer; it takes all.
            if (queue_.size() == 1) wake_.notify_one();
            return;
        }
        // Compares the count before this drop, so the message below appears at most once.
        first_drop = dropped_++ == 0;
    }
    // Published after mutex_ is released, so that the reports hold up neither other callers nor
    // the encoding thread. The record is still whole here: it is moved from only on the path that
    // returned.
    if (state != nullptr) ++state->history_failures;
    if (first_drop)
        Progress("history: the writer cannot keep up, records are dropped (the summary counts "
                 "them)");
    const uint32_t length = static_cast<uint32_t>(record.bytes.size());
    fan_out_.Publish(MakeHappening(
        record.device, ErrorReport{"SaveDeviceHistory",
                                   "the history's queue is full: record dropped, not stored"}));
    fan_out_.Publish(MakeHappening(record.device, HistoryResult{length, false}));
}

// Alarm changes share the records' queue, limit and order. The entry's record stays empty and its
// state null; Encode tells the two kinds apart by the optional change.
void HistoryWriter::SubmitAlarm(AlarmChange change)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closing_ && queue_.size() < queue_limit_) {
            queue_.push_back(Pending{SavedRecord{}, nullptr, std::move(change)});
            if (queue_.size() == 1) wake_.notify_one();
            return;
        }
        ++dropped_;
    }
    fan_out_.Publish(MakeHappening(
        change.device,
        ErrorReport{"alarm journal", "the history's queue is full: the change of alarm \"" +
                                         change.alarm + "\" to " + change.state +
                                         " is not stored"}));
}

void HistoryWriter::Loop()
{
    using Clock = std::chrono::steady_clock;
    std::deque<Pending> group;
    // The lowest time point lets the first group start without a wait.
    Clock::time_point next_group = Clock::time_point::min();  // the earliest start of the next
    for (;;) {
        std::function<void()> gate;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) break;  // closing, and nothing left
            // Within the gap after the last group's start: what comes until its end shares this
            // group. Submit wakes the writer only for the first record of a batch, so the wait
            // ends at the gap's end, at a close, or when a group is full.
            if (!closing_ && Clock::now() < next_group)
                wake_.wait_until(lock, next_group,
                                 [this] { return closing_ || queue_.size() >= kMaxGroup; });
            // The gap runs from start to start. With a gap of 200 ms, a group that takes 50 ms
            // leaves up to 150 ms to collect the next; one that takes 300 ms leaves no wait.
            next_group = Clock::now() + group_gap_;
            if (queue_.size() <= kMaxGroup) {
                // The group was cleared in the round before, so the swap leaves the queue empty
                // and holds the lock only briefly.
                group.swap(queue_);
            } else {
                for (std::size_t i = 0; i < kMaxGroup; ++i) {
                    group.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            ++groups_;
            // Copied under the lock but called outside it, so a gate that blocks delays this batch
            // while Submit can go on queueing.
            gate = gate_;
        }
        if (gate) gate();
        Encoded encoded = Encode(group);
        group.clear();
        std::unique_lock<std::mutex> lock(hand_mutex_);
        // One group ahead of the commit, no more: the records that arrive meanwhile wait in the
        // queue and make the next group larger.
        hand_changed_.wait(lock, [this] { return encoded_.empty(); });
        encoded_.push_back(std::move(encoded));
        hand_changed_.notify_all();
    }
    // Set only after the last group was handed over, so the commit thread can take it as the end.
    std::lock_guard<std::mutex> lock(hand_mutex_);
    encoding_done_ = true;
    hand_changed_.notify_all();
}

// A single thread takes the groups first in, first out, which keeps the ticket order that
// CommitGroup requires.
void HistoryWriter::CommitLoop()
{
    for (;;) {
        Encoded group;
        {
            std::unique_lock<std::mutex> lock(hand_mutex_);
            hand_changed_.wait(lock, [this] { return encoding_done_ || !encoded_.empty(); });
            if (encoded_.empty()) return;  // the encoding ended, and nothing is left
            group = std::move(encoded_.front());
            encoded_.pop_front();
            // Frees the place before the commit starts, so the next group can be handed over while
            // this one is being synced.
            hand_changed_.notify_all();
        }
        CommitAndReport(group);
    }
}

// Devices, restores, lengths and states are parallel lists with one entry per record; alarm
// changes get no entry there.
HistoryWriter::Encoded HistoryWriter::Encode(std::deque<Pending>& group)
{
    Encoded out;
    std::vector<RecordToStore> records;
    records.reserve(group.size());
    out.devices.reserve(group.size());
    out.lengths.reserve(group.size());
    out.states.reserve(group.size());
    std::vector<AlarmChange> alarms;
    for (Pending& p : group) {
        if (p.alarm) {
            alarms.push_back(std::move(*p.alarm));
            continue;
        }
        RecordToStore r;
        r.device = p.record.device;
        r.data_type = p.record.data_type;
        r.saved_at = std::move(p.record.saved_at);
        r.origin = p.record.restore ? RecordOrigin::Restore : RecordOrigin::Poll;
        r.bytes = std::move(p.record.bytes);
        out.devices.push_back(r.device);
        out.restores.push_back(p.record.restore);
        // Read before the record is moved into the list.
        out.lengths.push_back(static_cast<uint32_t>(r.bytes.size()));
        out.states.push_back(p.state);
        records.push_back(std::move(r));
    }
    // A copy, because the store takes the originals and a failure report still needs their texts.
    out.alarms = alarms;
    try {
        out.ticket = store_.PrepareGroup(std::move(records), std::move(alarms));
    } catch (const std::exception& e) {
        // Without a ticket nothing is committed; the text travels with the group and is reported
        // in its turn.
        out.failure = e.what();
    }
    return out;
}

// A group is stored whole or not at all, so one failure text, from either half, decides the result
// of all its records.
void HistoryWriter::CommitAndReport(Encoded& group)
{
    std::string failure = group.failure;
    if (group.ticket) {
        try {
            store_.CommitGroup(*group.ticket);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // Reported after the commit (and its sync) returned, the group's results in one batch.
    CallBatch batch(fan_out_);
    for (std::size_t i = 0; i < group.states.size(); ++i) {
        const uint32_t device = group.devices[i];
        const bool restore = group.restores[i];
        DeviceState* state = group.states[i];
        const uint32_t length = group.lengths[i];
        try {
            if (!failure.empty()) {
                if (state != nullptr) ++state->history_failures;
                fan_out_.Publish(MakeHappening(device, ErrorReport{"SaveDeviceHistory", failure}));
            } else if (state != nullptr) {
                // Three polled records and one restore add 3 to records_stored and 1 to
                // restores_stored.
                ++(restore ? state->restores_stored : state->records_stored);
                state->history_bytes_stored += length;
            }
            fan_out_.Publish(MakeHappening(device, HistoryResult{length, failure.empty()}));
        } catch (...) {
            // A report that cannot be made is lost; the writer goes on.
        }
    }
    // Alarm changes are reported only when they were not stored.
    if (failure.empty()) return;
    for (const AlarmChange& a : group.alarms) {
        try {
            fan_out_.Publish(MakeHappening(
                a.device, ErrorReport{"alarm journal", "the change of alarm \"" + a.alarm +
                                                           "\" to " + a.state +
                                                           " is not stored: " + failure}));
        } catch (...) {
        }
    }
}

void HistoryWriter::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    // The encoding thread must be joined first: the commit thread ends only once that one has
    // declared its work done. The joinable checks let the destructor call Close again after an
    // explicit call.
    if (thread_.joinable()) thread_.join();
    if (commit_thread_.joinable()) commit_thread_.join();
}

void HistoryWriter::SetGroupGate(std::function<void()> gate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
}

uint64_t HistoryWriter::dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Counted when a batch is taken from the queue, so groups that fail later are included.
uint64_t HistoryWriter::groups() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_;
}

// Leaves out groups already taken, so zero does not mean that everything is on disk.
std::size_t HistoryWriter::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}
