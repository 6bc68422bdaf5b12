/*
 * Turns process signals into calls of two replaceable actions, made on a watcher thread. Watched()
 * gives the same set to the mask and to sigwait, so a signal blocked by the constructor waits
 * until Watch takes it. mutex_ orders OnStop against Handle: a stop signal is either counted
 * before the action is set, and replayed, or passed to the new action directly.
 */
#include "app/signal_watch.h"

sigset_t SignalWatch::Watched()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

SignalWatch::SignalWatch()
{
    const sigset_t set = Watched();
    // The watcher thread inherits this mask, so it has to be in place before the thread starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { Watch(); });
}

SignalWatch::~SignalWatch()
{
    closing_ = true;
    // Wakes the watcher's sigwait; it sees closing_ and ends without acting.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalWatch::OnStop(StopAction action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stop_action_ = std::move(action);
    if (!stop_action_) return;
    const unsigned came = stop_count_;
    if (came >= 1) stop_action_(1);
    if (came >= 2) stop_action_(came);
}

void SignalWatch::OnReopen(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_action_ = std::move(action);
}

void SignalWatch::Watch()
{
    const sigset_t set = Watched();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (closing_) return;
        Handle(sig);
    }
}

void SignalWatch::Handle(int sig)
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (sig) {
        case SIGINT:
        case SIGTERM: {
            signal_name_ = sig == SIGINT ? "SIGINT" : "SIGTERM";
            const unsigned nth = ++stop_count_;
            if (stop_action_) stop_action_(nth);
            break;
        }
        case SIGHUP:
            if (reopen_action_) reopen_action_();
            break;
        default:
            break;
    }
}
