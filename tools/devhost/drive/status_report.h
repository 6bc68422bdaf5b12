// The status lines of an endless run: every so many seconds, one line on standard error per
// device whose state changed since the last report, and a total line (devices ok, failing,
// never reached, stale; rounds per second), all read from the board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/device_board.h"

// What one report says, given the snapshots of the report before (empty for the first) and
// now, and the seconds between them.
std::vector<std::string> StatusLines(const std::map<uint32_t, DeviceSnapshot>& before,
                                     const std::vector<DeviceSnapshot>& now, double seconds);

class StatusReport {
public:
    // Reports every interval until destroyed.
    StatusReport(const DeviceBoard& board, std::chrono::seconds interval);
    ~StatusReport();

    StatusReport(const StatusReport&) = delete;
    StatusReport& operator=(const StatusReport&) = delete;

private:
    void Run();

    const DeviceBoard& board_;
    const std::chrono::seconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
