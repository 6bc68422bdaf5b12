// The event log: every happening as one JSON object per line, to a file or standard output.
// A device call's happenings are written in one go and flushed once. A write that fails (a full
// disk) is counted; the first one is reported on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "outputs/output.h"

class EventLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EventLog : public Output {
public:
    // path: a file (created, or truncated unless append), or "-" for standard output. Throws
    // EventLogError when the file cannot be opened.
    explicit EventLog(const std::string& path, bool append = false);
    // Events to a stream on standard output that the log owns from then on (the real standard
    // output while the plug-in's is captured).
    explicit EventLog(std::FILE* stdout_stream);
    ~EventLog() override;

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void Take(const std::vector<Happening>& batch) override;
    void Close() override;

    // Opens the path again, appending, and goes on writing there: after logrotate moved the
    // file away, new lines go to a new file at the path and every line is in one or the other.
    // When the path cannot be opened, writing goes on into the old file. Returns the line to
    // report ("events file reopened: PATH" or why not).
    std::string Reopen();

    // Writes that failed (each a batch of lines, some of it possibly lost).
    uint64_t write_failures() const { return write_failures_.load(); }

    // The JSON object of one happening, as its line shows it.
    static Json::Value ToJson(const Happening& h);

private:
    void AppendLine(std::string& out, const Happening& h);

    const std::string path_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    std::unique_ptr<Json::StreamWriter> writer_;
    std::unique_ptr<Json::StreamWriter> values_writer_;
    std::atomic<uint64_t> write_failures_{0};
};

// The name an event line gives a happening ("poll", "record", ...).
const char* EventName(const Happening& h);
