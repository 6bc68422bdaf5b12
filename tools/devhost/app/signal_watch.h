// The signals devhost acts on, taken by a thread of its own with sigwait, so that what they do
// runs outside any signal handler. The signals are blocked in every thread: create this before
// any other thread. To act on a further signal, add it to Watched() and to Handle().
//
// SIGINT and SIGTERM ask devhost to stop; each one that comes is counted, so a second one can
// cut short what the first started. SIGHUP asks it to reopen the files that logrotate moves away.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class SignalWatch {
public:
    // The action is told which stop signal this is: 1 for the first, 2 for the second, ...
    using StopAction = std::function<void(unsigned nth)>;

    SignalWatch();
    ~SignalWatch();

    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Replaces the action. For stop signals that came before, it runs at once: once with 1,
    // and once more with their count when there were several.
    void OnStop(StopAction action);
    // Runs on every SIGHUP from now on; a SIGHUP without an action is ignored.
    void OnReopen(std::function<void()> action);
    bool stop_requested() const { return stop_count_ > 0; }
    unsigned stop_count() const { return stop_count_; }
    // The name of the last stop signal that came ("SIGINT"), or empty.
    const char* signal_name() const { return signal_name_; }

private:
    static sigset_t Watched();
    void Watch();
    void Handle(int sig);

    std::mutex mutex_;
    StopAction stop_action_;
    std::function<void()> reopen_action_;
    std::atomic<unsigned> stop_count_{0};
    std::atomic<bool> closing_{false};
    std::atomic<const char*> signal_name_{""};
    std::thread thread_;
};
