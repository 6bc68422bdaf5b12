// Where events go: one JSON object per line, each line written whole and flushed at once, from
// any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <json/value.h>
#include <json/writer.h>

class EventSinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EventSink {
public:
    // path: a file (created or truncated), "-" for standard output, or empty for no events.
    // Throws EventSinkError when the file cannot be opened.
    explicit EventSink(const std::string& path);
    ~EventSink();

    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    bool enabled() const { return file_ != nullptr; }

    // Writes {"event": name, "device": device, "t": local time, ...fields}.
    void Emit(const std::string& name, uint32_t device, Json::Value fields);

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    bool owns_file_ = false;
    std::unique_ptr<Json::StreamWriter> writer_;
};
