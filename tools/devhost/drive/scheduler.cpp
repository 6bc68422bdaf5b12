#include "drive/scheduler.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = Scheduler::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlowAtLeast{50};
constexpr milliseconds kSlowAtMost{1000};
constexpr milliseconds kLateMark{100};
constexpr unsigned kThreadsAtLeast = 16;
// A call that spent less than this share of its time on the processor is waiting on its link. A
// call that is slow because the processor is busy (saturation) stays on the shared threads: more
// threads would not make it faster. A healthy round on loopback is 30-50% on the processor; one
// that waits 450 ms for every reply is well under 1%.
constexpr int kWaitingShareDivisor = 10;
// An idle thread beyond the shared workers ends after this long without work.
constexpr std::chrono::seconds kIdleThreadLife{2};
// While work waits for a thread that could not be started, the dispatcher tries again this often.
constexpr milliseconds kThreadRetry{100};
// Threads run plug-in calls: a poll, the record's checks, the host services. A fraction of the
// default 8 MiB leaves room for hundreds of lane threads in a 32-bit address space.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStack = 4u << 20;  // the sanitizer's frames are larger
#else
constexpr std::size_t kThreadStack = 1u << 20;
#endif

// A job's point within the period, as a fraction in [0, 1): its key times the golden ratio,
// modulo 1 (Fibonacci hashing). Keys that follow each other, as data ids often do, land evenly
// spread: any run of n of them leaves no gap wider than about 2.6 / n of the period.
double PhaseFraction(uint64_t key)
{
    const uint64_t x = key * 0x9E3779B97F4A7C15ull;
    return std::ldexp(static_cast<double>(x >> 11), -53);
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

struct Scheduler::Core : std::enable_shared_from_this<Core> {
    struct Entry {
        Job job;
        std::size_t number = 0;
        uint64_t phase_key = 0;
        Clock::time_point due;
        Clock::time_point started;
        Clock::time_point check_at;  // of its overrun check, while a shared call is under way
        // The processor clock of the thread in the call, and its reading when the call began.
        clockid_t cpu_clock{};
        std::optional<Clock::duration> cpu_at_start;
        bool running = false;
        bool in_lane = false;  // the call under way counts against the lane
        bool slow = false;     // the last call was slow: the next one goes to the lane
        bool finished = false;
        bool late = false;     // its last call started late by more than late_mark
        bool in_heap = false;  // waiting for its due time in `waiting`
        // Removed: called no more. Its place in a queue is dropped when it comes up; `left`
        // runs when the call it is in (or was given a slot for) ends.
        bool removed = false;
        std::function<void()> left;
    };
    // A shared call to look at again when it may have become slow: (when, entry number).
    using OverrunCheck = std::pair<Clock::time_point, std::size_t>;

    Core(milliseconds p, Limits l, CpuClock cpu)
        : period(p),
          slow_after(SlowAfter(p)),
          late_mark(std::max<Clock::duration>(p, kLateMark)),
          workers(std::max(1u, l.workers)),
          lane(std::max(1u, l.lane)),
          cpu_time(cpu ? std::move(cpu) : CpuClock(&Scheduler::ThreadCpuTime))
    {
    }

    ~Core()
    {
        if (dispatcher.joinable()) dispatcher.detach();
    }

    const milliseconds period;
    const Clock::duration slow_after;
    const Clock::duration late_mark;
    const unsigned workers;
    const unsigned lane;
    const CpuClock cpu_time;

    mutable std::mutex mutex;
    std::condition_variable dispatch_changed;  // the dispatcher waits on it
    std::condition_variable work_ready;        // idle threads wait on it
    std::condition_variable calls_changed;     // Wait waits on it
    std::thread dispatcher;

    std::vector<std::unique_ptr<Entry>> entries;
    std::vector<Entry*> waiting;  // heap of entries not due yet, earliest first
    std::set<OverrunCheck> checks;     // one per shared call under way, earliest first
    std::deque<Entry*> ready_shared;   // due, waiting for a worker
    std::deque<Entry*> ready_lane;     // due, slow, waiting for room in the lane
    std::deque<Entry*> to_run;         // given a slot, waiting for a thread to take it
    Clock::time_point dispatcher_wake = Clock::time_point::max();

    unsigned shared_busy = 0;
    unsigned lane_busy = 0;
    unsigned idle_threads = 0;
    unsigned starting_threads = 0;
    unsigned claiming = 0;  // 1 while a thread that just ended a call gives out slots: it takes one
    unsigned threads_alive = 0;
    std::size_t unfinished = 0;
    bool started = false;
    bool spread = true;
    bool hold_open = false;
    bool stop = false;
    bool grace_ended = false;
    bool shutdown = false;
    Clock::time_point stop_at;
    Figures figures;
    std::atomic<uint64_t> calls_started{0};
    std::size_t late_jobs = 0;
    Clock::duration worst_late_since_look{};
    uint64_t calls_at_look = 0;

    static bool DueLater(const Entry* a, const Entry* b)
    {
        return a->due != b->due ? a->due > b->due : a->number > b->number;
    }

    unsigned running() const { return shared_busy + lane_busy; }

    void PushWaiting(Entry* e)
    {
        e->in_heap = true;
        waiting.push_back(e);
        std::push_heap(waiting.begin(), waiting.end(), DueLater);
        if (e->due < dispatcher_wake) dispatch_changed.notify_one();
    }

    void PushCheck(Entry* e, Clock::time_point at)
    {
        checks.emplace(at, e->number);
        e->check_at = at;
        if (at < dispatcher_wake) dispatch_changed.notify_one();
    }

    // Needs mutex.
    void Launch(Entry* e, bool in_lane, Clock::time_point now)
    {
        e->running = true;
        e->in_lane = in_lane;
        e->started = now;
        e->cpu_at_start.reset();  // read by the thread that takes the call
        ++figures.calls;
        ++calls_started;
        if (in_lane) ++figures.lane_calls;
        const Clock::duration late = now > e->due ? now - e->due : Clock::duration::zero();
        figures.lateness.Add(Ms(late));
        if (late > kLateMark) ++figures.late_over_100ms;
        worst_late_since_look = std::max(worst_late_since_look, late);
        const bool is_late = late > late_mark;
        if (is_late != e->late) {
            e->late = is_late;
            if (is_late)
                ++late_jobs;
            else
                --late_jobs;
        }
        if (!in_lane) PushCheck(e, now + slow_after);
        to_run.push_back(e);
        if (to_run.size() > claiming + idle_threads + starting_threads)
            StartThread();
        else if (to_run.size() > claiming)
            work_ready.notify_one();
    }

    // Gives every ready entry that has room a slot. Needs mutex.
    void StartReady(Clock::time_point now)
    {
        if (stop) return;
        while (!ready_shared.empty() && shared_busy < workers) {
            Entry* e = ready_shared.front();
            ready_shared.pop_front();
            if (e->removed) continue;
            ++shared_busy;
            Launch(e, false, now);
        }
        while (!ready_lane.empty() && lane_busy < lane) {
            Entry* e = ready_lane.front();
            ready_lane.pop_front();
            if (e->removed) continue;
            ++lane_busy;
            Launch(e, true, now);
        }
    }

    // Needs mutex.
    void StartThread()
    {
        auto* hold = new std::shared_ptr<Core>(shared_from_this());
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_t id;
        const int rc = pthread_create(&id, &attr, &Core::ThreadMain, hold);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete hold;
            ++figures.thread_failures;
            return;
        }
        ++starting_threads;
        ++threads_alive;
        figures.most_threads = std::max(figures.most_threads, threads_alive);
    }

    static void* ThreadMain(void* arg)
    {
        const std::unique_ptr<std::shared_ptr<Core>> hold(static_cast<std::shared_ptr<Core>*>(arg));
        (*hold)->WorkerLoop();
        return nullptr;
    }

    void WorkerLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        --starting_threads;
        for (;;) {
            if (!to_run.empty()) {
                Entry* e = to_run.front();
                to_run.pop_front();
                if (stop || e->removed) {
                    // Given a slot just before the stop or its removal: it does not start.
                    ReleaseSlot(e);
                    calls_changed.notify_all();
                    if (std::function<void()> left = TakeLeft(e)) {
                        lock.unlock();
                        left();
                        lock.lock();
                    }
                } else {
                    RunCall(e, lock);
                }
                continue;
            }
            if (shutdown) break;
            ++idle_threads;
            const auto woke = work_ready.wait_for(lock, kIdleThreadLife);
            --idle_threads;
            if (woke == std::cv_status::timeout && to_run.empty() && threads_alive > workers)
                break;
        }
        --threads_alive;
        calls_changed.notify_all();
    }

    // Whether the call under way (or just ended, at `now`) has lasted longer than slow_after
    // while mostly waiting. Needs mutex; the call's thread must be inside it or be the caller.
    bool Waiting(const Entry* e, Clock::time_point now) const
    {
        const Clock::duration wall = now - e->started;
        if (wall <= slow_after || !e->cpu_at_start) return false;
        const auto cpu = cpu_time(e->cpu_clock);
        if (!cpu) return false;
        return (*cpu - *e->cpu_at_start) * kWaitingShareDivisor < wall;
    }

    // What a removed entry runs once it has left, with its job released (out of its call, the
    // job is never called again). Needs mutex.
    std::function<void()> TakeLeft(Entry* e)
    {
        if (!e->removed) return {};
        e->job = nullptr;
        std::function<void()> left = std::move(e->left);
        e->left = nullptr;
        return left;
    }

    // The end of a call, or of one that never started. Needs mutex.
    void ReleaseSlot(Entry* e)
    {
        e->running = false;
        if (e->in_lane) {
            --lane_busy;
        } else {
            --shared_busy;
            checks.erase({e->check_at, e->number});
        }
    }

    // Runs one call with the mutex released, then plans the job's next one.
    void RunCall(Entry* e, std::unique_lock<std::mutex>& lock)
    {
        e->cpu_at_start.reset();
        if (pthread_getcpuclockid(pthread_self(), &e->cpu_clock) == 0)
            e->cpu_at_start = cpu_time(e->cpu_clock);
        lock.unlock();
        bool more = false;
        try {
            more = e->job();
        } catch (...) {
            more = false;  // a job that throws has broken its own contract: drop it
        }
        const Clock::time_point end = Clock::now();
        lock.lock();
        ReleaseSlot(e);
        e->slow = Waiting(e, end);
        std::function<void()> left;
        if (e->removed) {
            left = TakeLeft(e);  // counted out of the unfinished at its removal
        } else if (!more) {
            e->finished = true;
            --unfinished;
            if (e->late) {
                e->late = false;
                --late_jobs;
            }
        } else if (!stop) {
            // Keep the period from the planned start, not from the end of the call; a call
            // that overran its period starts the next one at once instead of catching up.
            e->due += period;
            if (e->due <= end) {
                e->due = end;
                (e->slow ? ready_lane : ready_shared).push_back(e);
            } else {
                PushWaiting(e);
            }
        }
        if (stop || unfinished == 0) calls_changed.notify_all();
        // This thread looks for work next, so the first slot given out here is its own.
        ++claiming;
        StartReady(end);
        --claiming;
        if (left) {
            lock.unlock();
            left();
            lock.lock();
        }
    }

    void DispatchLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!shutdown) {
            if (stop) {
                dispatcher_wake = Clock::time_point::max();
                dispatch_changed.wait(lock);
                continue;
            }
            const Clock::time_point now = Clock::now();
            while (!waiting.empty() && waiting.front()->due <= now) {
                std::pop_heap(waiting.begin(), waiting.end(), DueLater);
                Entry* e = waiting.back();
                waiting.pop_back();
                e->in_heap = false;
                if (e->removed) continue;
                (e->slow ? ready_lane : ready_shared).push_back(e);
            }
            while (!checks.empty() && checks.begin()->first <= now) {
                Entry* e = entries[checks.begin()->second].get();
                checks.erase(checks.begin());
                if (!Waiting(e, now)) {
                    PushCheck(e, now + slow_after);  // busy on the processor, or not begun
                } else if (lane_busy < lane) {
                    // The worker goes on with this call as a lane thread; the workers get
                    // their slot back, and a thread to fill it.
                    e->in_lane = true;
                    --shared_busy;
                    ++lane_busy;
                    ++figures.lane_calls;
                    ++figures.handed_over;
                } else {
                    PushCheck(e, now + slow_after);  // the lane is full: later
                }
            }
            StartReady(now);
            Clock::time_point wake = Clock::time_point::max();
            if (!waiting.empty()) wake = waiting.front()->due;
            if (!checks.empty()) wake = std::min(wake, checks.begin()->first);
            if (to_run.size() > idle_threads + starting_threads) {
                StartThread();  // an earlier start failed; the work is still waiting
                wake = std::min(wake, now + kThreadRetry);
            }
            dispatcher_wake = wake;
            if (wake == Clock::time_point::max())
                dispatch_changed.wait(lock);
            else
                dispatch_changed.wait_until(lock, wake);
        }
    }
};

Clock::duration Scheduler::FirstDueDelay(uint64_t phase_key, milliseconds period,
                                         std::chrono::system_clock::time_point now)
{
    using std::chrono::microseconds;
    const auto period_us = static_cast<uint64_t>(
        std::chrono::duration_cast<microseconds>(period).count());
    if (period_us == 0) return Clock::duration::zero();
    const auto phase = std::min(
        period_us - 1, static_cast<uint64_t>(PhaseFraction(phase_key) * static_cast<double>(period_us)));
    const auto now_us = static_cast<uint64_t>(
        std::chrono::duration_cast<microseconds>(now.time_since_epoch()).count());
    const uint64_t into_period = now_us % period_us;
    return microseconds((phase + period_us - into_period) % period_us);
}

Clock::duration Scheduler::SlowAfter(milliseconds period)
{
    return std::clamp(period, kSlowAtLeast, kSlowAtMost);
}

unsigned Scheduler::ThreadsForCores(unsigned cores)
{
    return std::max(cores, kThreadsAtLeast);
}

std::optional<Clock::duration> Scheduler::ThreadCpuTime(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return std::nullopt;
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Scheduler::Scheduler(milliseconds period, Limits limits, CpuClock cpu_clock)
    : core_(std::make_shared<Core>(period, limits, std::move(cpu_clock)))
{
}

Scheduler::~Scheduler()
{
    if (abandoned_) return;  // the threads left running keep the core alive
    RequestStop();
    Wait(Clock::duration::max());
}

std::size_t Scheduler::Add(Job job, uint64_t phase_key)
{
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mutex);
    auto e = std::make_unique<Core::Entry>();
    e->job = std::move(job);
    e->number = c.entries.size();
    e->phase_key = phase_key;
    Core::Entry* added = e.get();
    c.entries.push_back(std::move(e));
    ++c.unfinished;
    if (c.started && !c.stop) {
        // Its own phase, as if it had been there from the start; the others' due times stay.
        const Clock::time_point now = Clock::now();
        added->due = c.spread ? now + FirstDueDelay(phase_key, c.period,
                                                    std::chrono::system_clock::now())
                              : now;
        c.PushWaiting(added);
    }
    return c.entries.size() - 1;
}

bool Scheduler::Remove(std::size_t job, std::function<void()> left)
{
    Core& c = *core_;
    bool in_call = false;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        Core::Entry* e = job < c.entries.size() ? c.entries[job].get() : nullptr;
        if (e != nullptr && !e->removed && !e->finished) {
            e->removed = true;
            --c.unfinished;
            if (e->late) {
                e->late = false;
                --c.late_jobs;
            }
            if (e->running) {
                in_call = true;
                e->left = std::move(left);
            } else {
                e->job = nullptr;  // its place in the heap or a ready queue is dropped there
            }
            c.calls_changed.notify_all();
        }
    }
    if (!in_call && left) left();
    return !in_call;
}

void Scheduler::HoldOpen(bool hold)
{
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.hold_open = hold;
    }
    c.calls_changed.notify_all();
}

void Scheduler::Start(bool spread)
{
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.started || c.stop) return;
    c.started = true;
    c.spread = spread;
    const Clock::time_point now = Clock::now();
    const auto wall = std::chrono::system_clock::now();
    for (const auto& e : c.entries) {
        if (e->removed) continue;
        e->due = spread ? now + FirstDueDelay(e->phase_key, c.period, wall) : now;
        e->in_heap = true;
        c.waiting.push_back(e.get());
    }
    std::make_heap(c.waiting.begin(), c.waiting.end(), Core::DueLater);
    c.dispatcher = std::thread([core = core_] { core->DispatchLoop(); });
}

void Scheduler::RequestStop()
{
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.stop) return;
        c.stop = true;
        c.stop_at = Clock::now();
    }
    c.dispatch_changed.notify_all();
    c.calls_changed.notify_all();
}

void Scheduler::EndGrace()
{
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.grace_ended = true;
    }
    c.calls_changed.notify_all();
}

bool Scheduler::Wait(Clock::duration grace)
{
    Core& c = *core_;
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        if (c.running() == 0 && ((c.unfinished == 0 && !c.hold_open) || c.stop || !c.started))
            break;
        if (!c.stop) {
            c.calls_changed.wait(lock);
            continue;
        }
        if (c.grace_ended) break;
        const Clock::duration left = Clock::time_point::max() - c.stop_at;
        if (grace >= left) {
            c.calls_changed.wait(lock);
            continue;
        }
        const Clock::time_point until = c.stop_at + grace;
        if (Clock::now() >= until) break;
        c.calls_changed.wait_until(lock, until);
    }
    c.shutdown = true;
    c.work_ready.notify_all();
    c.dispatch_changed.notify_all();
    const bool calls_returned = c.running() == 0;
    if (calls_returned) {
        // Idle threads end at once on shutdown; none is inside a call.
        c.calls_changed.wait(lock, [&c] { return c.threads_alive == 0; });
    } else {
        abandoned_ = true;
    }
    lock.unlock();
    if (c.dispatcher.joinable()) c.dispatcher.join();
    return calls_returned;
}

bool Scheduler::InCall(std::size_t job) const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    return job < core_->entries.size() && core_->entries[job]->running;
}

std::optional<Scheduler::Clock::time_point> Scheduler::NextDue(std::size_t job) const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (job >= core_->entries.size()) return std::nullopt;
    const Core::Entry& e = *core_->entries[job];
    if (!e.in_heap || e.removed) return std::nullopt;
    return e.due;
}

Scheduler::Figures Scheduler::figures() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->figures;
}

uint64_t Scheduler::CallsStarted() const
{
    return core_->calls_started.load();
}

Scheduler::Lateness Scheduler::TakeLateness()
{
    Core& c = *core_;
    std::lock_guard<std::mutex> lock(c.mutex);
    Lateness l;
    l.jobs = c.unfinished;
    l.late_jobs = c.late_jobs;
    l.worst = c.worst_late_since_look;
    l.calls = c.figures.calls - c.calls_at_look;
    c.worst_late_since_look = Clock::duration::zero();
    c.calls_at_look = c.figures.calls;
    return l;
}

Clock::duration Scheduler::late_mark() const
{
    return core_->late_mark;
}

std::string ScheduleSummaryLine(const Scheduler::Figures& f)
{
    std::string line = "schedule: " + std::to_string(f.calls) + " calls";
    const auto median = f.lateness.QuantileMs(0.5);
    const auto p95 = f.lateness.QuantileMs(0.95);
    const auto worst = f.lateness.MaxMs();
    if (median && p95 && worst) {
        char text[160];
        std::snprintf(text, sizeof text,
                      ", start lateness median %.1f ms, p95 %.1f ms, worst %.1f ms, %.1f%% within "
                      "100 ms",
                      *median, *p95, *worst,
                      100.0 * static_cast<double>(f.calls - f.late_over_100ms) /
                          static_cast<double>(f.calls));
        line += text;
    }
    line += "; " + std::to_string(f.lane_calls) + " in the slow lane (" +
            std::to_string(f.handed_over) + " handed over while running); at most " +
            std::to_string(f.most_threads) + " threads";
    if (f.thread_failures != 0)
        line += "; " + std::to_string(f.thread_failures) + " threads could not be started";
    return line;
}
