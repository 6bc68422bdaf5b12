// Where a captured plug-in line goes: a "plugin_log" happening for the outputs, or a prefixed
// line on standard error; with the device in a call when it is handed on, when exactly one is
// (each call waits at its end until its lines are handed on, so that is the device that wrote
// it; a line written while several devices are in calls has none).
#pragma once

#include <functional>
#include <string>

#include "app/options.h"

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
