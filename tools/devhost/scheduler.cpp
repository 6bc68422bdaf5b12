/*
 * Runs each job about once per period on worker threads that share one list of entries under a
 * mutex. A worker picks the idle, unfinished entry due earliest, waits until its time, runs it
 * with the mutex released and then sets its next due time. Jobs must be added before the start,
 * because workers keep pointers into the vector while unlocked. Workers end on a stop request or
 * when all jobs are finished.
 */
#include "scheduler.h"

#include <algorithm>

Scheduler::Scheduler(std::chrono::milliseconds period, unsigned threads)
    : period_(period), thread_count_(std::max(1u, threads))
{
}

Scheduler::~Scheduler()
{
    RequestStop();
    Wait();
}

void Scheduler::Add(Job job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e;
    e.job = std::move(job);
    entries_.push_back(std::move(e));
}

void Scheduler::Start()
{
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& e : entries_) e.due = now;
    }
    for (unsigned i = 0; i < thread_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void Scheduler::RequestStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

void Scheduler::Wait()
{
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

Scheduler::Entry* Scheduler::PickDue(Clock::time_point now, Clock::time_point& wake,
                                     bool& anything_left)
{
    Entry* next = nullptr;
    anything_left = false;
    for (Entry& e : entries_) {
        if (e.finished) continue;
        anything_left = true;
        if (e.running) continue;
        // The strict comparison lets the entry added first win a tie, as at the start, when all
        // are due together.
        if (next == nullptr || e.due < next->due) next = &e;
    }
    if (next == nullptr) {
        // Every unfinished job is running, so there is no time to wait for, only a notification.
        wake = Clock::time_point::max();
        return nullptr;
    }
    if (next->due > now) {
        wake = next->due;
        return nullptr;
    }
    return next;
}

void Scheduler::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop_) return;
        Clock::time_point wake;
        bool anything_left = false;
        Entry* e = PickDue(Clock::now(), wake, anything_left);
        if (!anything_left) {
            changed_.notify_all();  // the others see it too and end
            return;
        }
        if (e == nullptr) {
            if (wake == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, wake);
            continue;
        }

        // Set before unlocking, so no other worker picks this entry meanwhile.
        e->running = true;
        lock.unlock();
        bool more = false;
        try {
            more = e->job();
        } catch (...) {
            more = false;  // a job that throws has broken its own contract: drop it
        }
        lock.lock();
        e->running = false;
        if (!more) {
            e->finished = true;
        } else {
            // Keep the period from the planned start, not from the end of the call; a call
            // that overran its period starts the next one at once instead of catching up.
            e->due += period_;
            const Clock::time_point now = Clock::now();
            // With a period of 100 ms and a start planned at 0, a call ending at 40 is next due at
            // 100, one ending at 130 at once.
            if (e->due < now) e->due = now;
        }
        changed_.notify_all();
    }
}
