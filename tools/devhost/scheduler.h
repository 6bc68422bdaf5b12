// Runs periodic jobs on a bounded pool of threads. Each job is due once per period on its own
// schedule; a job that is still running is never started again (its turn is skipped, not
// queued), and a slow job only ever occupies one worker, so the other jobs keep their period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    // One call of a job. Returns false when the job wants no further calls.
    using Job = std::function<bool()>;

    Scheduler(std::chrono::milliseconds period, unsigned threads);
    ~Scheduler();  // stops and joins

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Before Start only. Jobs are first due in the order added.
    void Add(Job job);

    void Start();
    // No further call starts; calls under way finish. Safe from any thread.
    void RequestStop();
    // Until every job is finished or a stop was requested, and every worker has ended.
    void Wait();

private:
    struct Entry {
        Job job;
        Clock::time_point due;
        bool running = false;
        bool finished = false;
    };

    void WorkerLoop();
    // The entry to run next, or null; sets wake to when to look again. Needs mutex_.
    Entry* PickDue(Clock::time_point now, Clock::time_point& wake, bool& anything_left);

    const std::chrono::milliseconds period_;
    const unsigned thread_count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};
