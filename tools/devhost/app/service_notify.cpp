/*
 * Sends the service's state to systemd through sd_notify and, when the unit has a watchdog, pings
 * it from one thread. Ready starts that thread, Stopping and Watch change under mutex_ what it
 * looks at, and the destructor ends it.
 */
#include "app/service_notify.h"

#include <cstdint>

#ifdef MIRELO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

void Notify(const std::string& state)
{
#ifdef MIRELO_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// Newlines would start another assignment in the notification.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

}  // namespace

ServiceNotify::~ServiceNotify()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (pinger_.joinable()) pinger_.join();
}

void ServiceNotify::Ready(const std::string& status)
{
    Notify("READY=1\nSTATUS=" + OneLine(status));
#ifdef MIRELO_HAVE_SYSTEMD
    uint64_t usec = 0;
    // joinable() keeps a second Ready from starting another thread. A watchdog time of 30 s gives
    // a ping every 15 s.
    if (!pinger_.joinable() && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        pinger_ = std::thread([this, usec] { Ping(std::chrono::microseconds(usec / 2)); });
#endif
}

void ServiceNotify::Stopping(const std::string& status)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    Notify("STOPPING=1\nSTATUS=" + OneLine(status));
}

void ServiceNotify::Watch(std::function<bool()> progressing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    progressing_ = std::move(progressing);
}

void ServiceNotify::Ping(std::chrono::microseconds interval)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closing_) {
        // The check runs with mutex_ held: it must not call Watch or Stopping, and Watch cannot
        // return while an earlier check is running.
        if (stopping_ || !progressing_ || progressing_()) Notify("WATCHDOG=1");
        wake_.wait_for(lock, interval, [this] { return closing_; });
    }
}
