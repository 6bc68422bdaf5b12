// The event log: every happening as one JSON object per line, to a file, a FIFO or standard
// output. A device call's happenings are written in one go. A write that fails (a full disk, a
// reader that went away) is counted; the first one is reported on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "outputs/output.h"

class EventLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the event lines go: a descriptor in devhost, something that records in tests.
class EventTarget {
public:
    struct Outcome {
        std::size_t written = 0;  // bytes of the text that went out
        int error = 0;            // 0: all of it; else errno, ECANCELED when told to give up
    };
    virtual ~EventTarget() = default;
    // Writes all of text unless it fails, or give_up is set while it waits for room; sets
    // waiting while it waits for room (a reader that stalls), so that a stop can tell a stuck
    // writer from a busy one. It runs on the event log's own thread only.
    virtual Outcome Write(const std::string& text, const std::atomic<bool>& give_up,
                          std::atomic<bool>& waiting) = 0;
    // A new target at the same place (a file that logrotate moved away), or null and why not.
    virtual std::unique_ptr<EventTarget> OpenAgain(std::string& why_not);
    // For messages: the path, or "(standard output)".
    virtual std::string name() const = 0;
};

// What the summary and the metrics show of the event log.
struct EventFigures {
    uint64_t written = 0;         // lines written whole
    uint64_t dropped = 0;         // the oldest, dropped while the queue was full
    uint64_t left = 0;            // still queued or being written when the stop grace ended
    uint64_t write_failures = 0;  // writes that failed (each some lines, possibly lost)
};

// Lines the queue holds by default while the target takes them slower than they come.
constexpr std::size_t kDefaultEventQueueLines = 8192;

// Take only queues the batch (a bounded number of lines: beyond, the oldest are dropped and
// counted); a thread of the log's own formats and writes. Each write holds whole batches, so
// a call's lines reach the target in one piece and a reader of a file sees whole lines in
// order. A broken pipe is a failed write like a full disk, never the end of devhost.
class EventLog : public Output {
public:
    // path: a file (created, or truncated unless append), a FIFO that has a reader, a device
    // such as /dev/null, or "-" for standard output. Throws EventLogError when it is refused
    // or cannot be opened; opening never waits.
    explicit EventLog(const std::string& path, bool append = false,
                      std::size_t queue_lines = kDefaultEventQueueLines);
    // Events to a stream on standard output that the log owns from then on (the real standard
    // output while the plug-in's is captured).
    explicit EventLog(std::FILE* stdout_stream, std::size_t queue_lines = kDefaultEventQueueLines);
    EventLog(std::unique_ptr<EventTarget> target, std::size_t queue_lines);
    ~EventLog() override;

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void Take(const std::vector<Happening>& batch) override;
    // CloseBy two seconds from now.
    void Close() override;
    // The writer has until deadline to write what is queued. A writer still waiting for room
    // then is left to itself (its thread may stay blocked on a reader that never reads) and
    // what it had not written is counted as left; one that is busy writing gets a second more
    // to end. Later calls do nothing.
    void CloseBy(std::chrono::steady_clock::time_point deadline);
    // Ends a CloseBy's wait now (a second stop signal), from any thread.
    void EndGrace();

    // Opens the path again, appending, and goes on writing there: after logrotate moved the
    // file away, new lines go to a new file at the path and every line is whole in one or the
    // other. When the path cannot be opened, writing goes on into the old file. Returns the
    // line to report ("events file reopened: PATH" or why not).
    std::string Reopen();

    EventFigures Figures() const;
    uint64_t write_failures() const { return Figures().write_failures; }
    // The counter of dropped lines, for the metrics.
    std::function<uint64_t()> DroppedCounter() const;

    // The JSON object of one happening, as its line shows it.
    static Json::Value ToJson(const Happening& h);

private:
    struct Shared;
    static void WriterLoop(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

// The name an event line gives a happening ("poll", "record", ...).
const char* EventName(const Happening& h);
