// The history's writer: records that devices save are queued during their SaveDeviceHistory call
// and stored by a thread of their own, everything that arrived meanwhile in one transaction (a
// group), so a poll never waits for the disk and a sync is shared by many records. A record is
// reported "stored" only after its group is committed, and with synchronous FULL synced: one
// reported stored survives a power cut. One handed over but not yet reported may be lost in a
// crash. The queue is bounded: when the disk cannot keep up, a record that finds it full is
// dropped, counted and reported as not stored. Two threads: one encodes a group (its records'
// differences and check sums) while the other commits and syncs the group before it and then
// reports it, so the encoding costs no time of the sync; groups are stored and reported in the
// order taken.
// Groups start at least a gap apart: records that come faster than that (a device polled back
// to back, many devices at once) wait the rest of the gap and share one transaction and one sync,
// instead of paying a sync each. A record that comes after a quiet spell is stored at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outputs/history/history_sink.h"

class FanOut;
class HistoryStore;

class HistoryWriter : public HistorySink {
public:
    static constexpr std::size_t kDefaultQueueLimit = 20000;
    // A group's size is bounded too, so that the first of its records waits for no more than
    // this many others to be written.
    static constexpr std::size_t kMaxGroup = 2000;

    HistoryWriter(HistoryStore& store, FanOut& fan_out,
                  std::size_t queue_limit = kDefaultQueueLimit,
                  std::chrono::milliseconds group_gap = std::chrono::milliseconds(0));
    ~HistoryWriter() override;

    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    void Submit(SavedRecord record, DeviceState* state) override;
    // Queued with the records (the same bound) and stored in the same groups.
    void SubmitAlarm(AlarmChange change) override;
    // Stores what is queued, reports it, and stops the thread.
    void Close() override;

    // Called on the writer's thread with each group taken, before it is stored: a test holds the
    // writer there to know exactly what is queued behind it.
    void SetGroupGate(std::function<void()> gate);

    uint64_t dropped() const;  // records and alarm changes refused because the queue was full
    uint64_t groups() const;   // transactions committed or attempted
    std::size_t queued() const;  // handed over, not yet stored

private:
    struct Pending {
        SavedRecord record;
        DeviceState* state;
        std::optional<AlarmChange> alarm;  // set: an alarm change, not a record
    };

    // A group encoded (its ticket with the store) or refused, waiting for its commit.
    struct Encoded {
        std::optional<uint64_t> ticket;  // none: it could not be encoded
        std::string failure;             // why, when it could not
        // What is reported of each record, by record.
        std::vector<uint32_t> devices;
        std::vector<bool> restores;
        std::vector<uint32_t> lengths;
        std::vector<DeviceState*> states;
        std::vector<AlarmChange> alarms;  // what is said of each when the group is not stored
    };

    void Loop();
    void CommitLoop();
    Encoded Encode(std::deque<Pending>& group);
    void CommitAndReport(Encoded& group);

    HistoryStore& store_;
    FanOut& fan_out_;
    const std::size_t queue_limit_;
    const std::chrono::milliseconds group_gap_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool closing_ = false;
    std::function<void()> gate_;
    uint64_t dropped_ = 0;
    uint64_t groups_ = 0;
    // Between the two threads: at most one group waits while another is committed, so that the
    // encoding keeps one group ahead of the disk and the queue gathers the next one meanwhile.
    std::mutex hand_mutex_;
    std::condition_variable hand_changed_;
    std::deque<Encoded> encoded_;
    bool encoding_done_ = false;
    std::thread commit_thread_;
    std::thread thread_;  // last: started when everything else is in place
};
