// SIGINT and SIGTERM as a request to stop, SIGHUP as a request to reopen the files that
// logrotate moves away. The signals are blocked in every thread (so create this before any
// other thread) and taken by a thread of its own with sigwait, which then runs the action
// outside any signal handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();

    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Runs now when a signal came already, else when one comes.
    void OnStop(std::function<void()> action);
    // Runs on every SIGHUP from now on; a SIGHUP without an action is ignored.
    void OnReopen(std::function<void()> action);
    bool stop_requested() const { return stop_requested_; }
    // The name of the signal that came ("SIGINT"), or empty.
    const char* signal_name() const { return signal_name_; }

private:
    void Watch();

    std::mutex mutex_;
    std::function<void()> action_;
    std::function<void()> reopen_action_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> closing_{false};
    std::atomic<const char*> signal_name_{""};
    std::thread thread_;
};
