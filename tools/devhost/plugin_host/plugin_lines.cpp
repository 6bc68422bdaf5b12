/*
 * Builds the function that receives captured plug-in lines, either writing them to descriptor 2 or
 * publishing them as happenings. The board is asked for the device at the moment a line is handed
 * on, not when the sink is made. The returned function holds references, so the board and the
 * fan-out must outlive it.
 */
#include "plugin_host/plugin_lines.h"

#include <unistd.h>

#include <chrono>

#include "drive/device_board.h"
#include "happenings/fan_out.h"
#include "plugin_host/plugin_output.h"
#include "text/time_text.h"

std::function<void(const std::string& line)> PluginLineSink(PluginLogTo to,
                                                            const DeviceBoard& board,
                                                            FanOut& fan_out)
{
    if (to == PluginLogTo::Stderr)
        return [&board](const std::string& line) {
            const auto device = board.OneDeviceInCall();
            std::string text = LocalTimeText(std::chrono::system_clock::now()) + " plugin" +
                               (device ? " (device " + std::to_string(*device) + ")" : "") +
                               ": " + line + "\n";
            // One write per line: it stays whole among devhost's own lines.
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(2, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        };
    return [&board, &fan_out](const std::string& line) {
        const auto device = board.OneDeviceInCall();
        // Device 0 stands in when there is no single device in a call; the flag beside the line
        // tells that case apart.
        fan_out.Publish(MakeHappening(device.value_or(0), PluginLine{line, device.has_value()}));
    };
}

CaptureStop::~CaptureStop()
{
    if (capture_ != nullptr) capture_->Stop();
}
