/*
 * Blocks the watched signals in the constructing thread, then starts a watcher thread that
 * inherits the mask and takes them one by one. Both actions run with mutex_ held, so an action
 * that registers another one would deadlock. The destructor ends the watcher and joins it.
 */
#include "signal_watch.h"

#include <csignal>

namespace {

sigset_t WatchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatch::SignalWatch()
{
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { Watch(); });
}

SignalWatch::~SignalWatch()
{
    // Must be set before the signal goes out, or the watcher would take this SIGTERM for a request
    // to stop.
    closing_ = true;
    // Wakes the watcher's sigwait; it sees closing_ and ends without acting.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalWatch::OnStop(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    action_ = std::move(action);
    if (stop_requested_ && action_) action_();
}

void SignalWatch::OnReopen(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_action_ = std::move(action);
}

void SignalWatch::Watch()
{
    const sigset_t set = WatchedSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (closing_) return;
        if (sig == SIGHUP) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reopen_action_) reopen_action_();
            continue;
        }
        // Stored before stop_requested_, so a thread that sees the flag set also finds the name.
        signal_name_ = sig == SIGINT ? "SIGINT" : "SIGTERM";
        stop_requested_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (action_) action_();
    }
}
