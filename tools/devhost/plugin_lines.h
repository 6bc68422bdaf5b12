// Where a captured plug-in line goes: a "plugin_log" happening for the outputs, or a prefixed
// line on standard error; with the device whose call was running when it was written, when
// exactly one was (a line written between two calls, or while several devices are in calls,
// has none).
#pragma once

#include <functional>
#include <string>

#include "options.h"

class DeviceBoard;
class FanOut;

std::function<void(const std::string& line)> PluginLineSink(PluginLogTo to,
                                                            const DeviceBoard& board,
                                                            FanOut& fan_out);

// Stops a capture when the scope ends, before what its sink uses is gone.
class PluginOutputCapture;
class CaptureStop {
public:
    explicit CaptureStop(PluginOutputCapture* capture) : capture_(capture) {}
    ~CaptureStop();
    CaptureStop(const CaptureStop&) = delete;
    CaptureStop& operator=(const CaptureStop&) = delete;

private:
    PluginOutputCapture* capture_;
};
