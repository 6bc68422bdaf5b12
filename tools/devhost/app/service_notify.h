// Telling systemd how devhost is doing when it runs as a Type=notify service: "READY=1" once
// its devices are being driven, "STOPPING=1" when it begins to stop, and "WATCHDOG=1" pings at
// half the unit's WatchdogSec while the schedule progresses: a ping is skipped while the
// progress check (Watch) says no, so that a devhost whose calls no longer start is restarted
// rather than vouched for by a thread that merely lives. Once stopping, the pings go on: the
// stop is bounded by its own grace. Started any other way (no NOTIFY_SOCKET in the
// environment), or built without libsystemd, all of this does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ServiceNotify {
public:
    ServiceNotify() = default;
    ~ServiceNotify();  // ends the pings

    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;

    // "READY=1" with status as "STATUS=", and the watchdog pings from now on when the unit asks
    // for them.
    void Ready(const std::string& status);
    // "STOPPING=1" with status as "STATUS="; the pings go on until the process is done.
    void Stopping(const std::string& status);
    // Asked before every ping, on the pinger's thread; empty: always ping. Clear it before
    // whatever it reads goes.
    void Watch(std::function<bool()> progressing);

private:
    void Ping(std::chrono::microseconds interval);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    bool stopping_ = false;
    std::function<bool()> progressing_;
    std::thread pinger_;
};
