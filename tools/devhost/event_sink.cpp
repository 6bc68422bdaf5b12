#include "event_sink.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "time_text.h"

EventSink::EventSink(const std::string& path)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Nine significant digits show every 32-bit float exactly as the driver's value texts do.
    builder["precision"] = 9;
    writer_.reset(builder.newStreamWriter());

    if (path.empty()) return;
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr)
        throw EventSinkError("cannot open the events file " + path + ": " + std::strerror(errno));
    owns_file_ = true;
}

EventSink::~EventSink()
{
    if (owns_file_) std::fclose(file_);
}

void EventSink::Emit(const std::string& name, uint32_t device, Json::Value fields)
{
    if (file_ == nullptr) return;
    if (!fields.isObject()) fields = Json::Value(Json::objectValue);
    fields["event"] = name;
    fields["device"] = device;
    fields["t"] = NowText();

    std::lock_guard<std::mutex> lock(mutex_);
    // The writer keeps state while it writes: one line at a time.
    std::ostringstream line;
    writer_->write(fields, &line);
    line << '\n';
    const std::string text = line.str();
    // On standard output the plug-in's own lines go through the same stream; holding its lock
    // keeps an event line from being split by one of them.
    flockfile(file_);
    fwrite_unlocked(text.data(), 1, text.size(), file_);
    fflush_unlocked(file_);
    funlockfile(file_);
}
