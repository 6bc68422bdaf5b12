// The plug-in's own lines, kept apart from the events: the plug-in writes its diagnostic lines
// to standard output, and when the events go there too, a reader of the stream (jq, a log
// collector) must see JSON only. devhost then owns file descriptor 1: it becomes a pipe read by
// a thread that hands every line on whole, and the real standard output is kept under another
// descriptor for the events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

class PluginOutputCapture {
public:
    // Takes descriptor 1 over at once, so that nothing the plug-ins write, from their loading
    // on, reaches the real standard output. Throws std::system_error.
    PluginOutputCapture();
    ~PluginOutputCapture();

    PluginOutputCapture(const PluginOutputCapture&) = delete;
    PluginOutputCapture& operator=(const PluginOutputCapture&) = delete;

    // A stream on the real standard output; the caller owns it (and closes it).
    std::FILE* OpenRealStdout();

    // Starts handing lines (without their newline) to sink, on the capture's own thread, in the
    // order written. What was written before is in the pipe and comes first.
    void Start(std::function<void(const std::string& line)> sink);

    // Gives descriptor 1 back to the real standard output, hands on what is left (a last line
    // without its newline too) and ends the thread. Idempotent; the sink is not called after.
    void Stop();

    // Waits (at most kDrainWait) until everything written to descriptor 1 so far has been read
    // and handed on. Called at the end of a device's call, it lets that call's lines be
    // handed on while the device still counts as in the call.
    void Drain();

    static constexpr std::chrono::milliseconds kDrainWait{250};

    // Longer lines are handed on in pieces of this many bytes.
    static constexpr std::size_t kMaxLine = 64 * 1024;

private:
    void Read();

    int read_fd_ = -1;
    int real_stdout_ = -1;  // devhost's own copy, to give descriptor 1 back
    std::function<void(const std::string&)> sink_;
    std::thread reader_;
    std::atomic<bool> restored_{false};
    // Set from before the reader takes bytes out of the pipe until it has handed them on.
    std::atomic<bool> busy_{false};
};
