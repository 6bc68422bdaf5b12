// Runs periodic jobs (one per device) so that no job's slow call costs another its period.
//
// - Each job is due once per period, at a phase of its own within the period, taken from a key
//   (the device's data id, times the golden ratio) and the wall clock, so that the starts of
//   many jobs (consecutive data ids above all) spread evenly
//   and a job keeps its phase from run to run. A job whose call overran its period starts its
//   next call at once instead of catching up.
// - A job still in its call is never started again: its turn is skipped, not queued.
// - Calls of jobs in good standing run on a fixed number of shared workers. A call that lasts
//   longer than slow_after (its period, at least 50 ms and at most 1 s) while using the
//   processor for less than a tenth of that time is waiting on a slow or silent link: it is
//   handed over to the lane, and a fresh thread takes its place among the workers. (A call that
//   is slow because the processor is saturated stays: more threads would not help it.) Its job's next call runs in the lane too, until one is
//   quick again. The lane runs each call on a thread of its own, up to a bound of calls at once;
//   when the lane is full, slow jobs wait for each other, never for the workers.
// - Due times wait in a heap, overrun checks in another: the cost of a turn does not grow with
//   the number of jobs.
// - A stop starts no further call, waits a bounded grace for the calls under way and then leaves
//   the ones that did not return to their threads (which keep the scheduler's state alive).
// - Jobs come and go while the schedule runs (a configuration read again): one added is first
//   due at its phase, one removed ends the call it is in and is called no more; no other job's
//   due time moves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive/duration_histogram.h"

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    // One call of a job. Returns false when the job wants no further calls.
    using Job = std::function<bool()>;

    struct Limits {
        unsigned workers = 1;  // shared workers: calls at once of jobs in good standing
        unsigned lane = 1;     // calls at once of slow jobs, beside the workers
    };

    // What the schedule did, for the summary.
    struct Figures {
        uint64_t calls = 0;           // calls started
        uint64_t lane_calls = 0;      // of those, started in the lane or handed over to it
        uint64_t handed_over = 0;     // calls handed from the workers to the lane while running
        uint64_t late_over_100ms = 0; // calls started more than 100 ms after their due time
        DurationHistogram lateness;   // start time minus due time, of every call
        unsigned most_threads = 0;    // threads alive at once, at most
        uint64_t thread_failures = 0; // threads that could not be started
    };

    // The processor time a thread has used, by its clock (pthread_getcpuclockid); nothing when it
    // cannot be read. What tells a call that waits on its link from one that computes.
    using CpuClock = std::function<std::optional<Clock::duration>(clockid_t)>;
    static std::optional<Clock::duration> ThreadCpuTime(clockid_t clock);

    // How far behind the schedule is, since the last look.
    struct Lateness {
        std::size_t jobs = 0;       // unfinished jobs
        std::size_t late_jobs = 0;  // of those, whose last call started late by more than late_mark
        Clock::duration worst{};    // the latest start of the calls started since the last look
        uint64_t calls = 0;         // calls started since the last look
    };

    // cpu_clock: ThreadCpuTime unless a test gives its own.
    Scheduler(std::chrono::milliseconds period, Limits limits, CpuClock cpu_clock = {});
    // Stops, and waits for calls under way unless a Wait already gave up on them.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Returns the job's number (0, 1, ... in the order added, never reused). Added after
    // Start, the job is first due at its phase (at once without spread); after a stop, never.
    std::size_t Add(Job job, uint64_t phase_key);
    // The job is called no more, and left runs once it has left: at once (in this thread) when
    // it is not inside its call, else on the thread that ends the call, right after it. left is
    // run without the scheduler's lock and must be quick. A job that finished, or is gone
    // already, has left: left runs at once. False when the job was inside its call.
    bool Remove(std::size_t job, std::function<void()> left = {});
    // While held, Wait does not take "no job left" for the end of the run: jobs are on their
    // way (a removed one waits for its replacement). Safe from any thread.
    void HoldOpen(bool hold);

    // Does nothing when a stop was requested already. Without spread, every job is first due at
    // once (and keeps that phase).
    void Start(bool spread = true);
    // No further call starts. Safe from any thread, also before Start.
    void RequestStop();
    // A Wait under way stops waiting for the calls under way. Safe from any thread.
    void EndGrace();

    // Until every job is finished, or, once a stop is requested, until no call is under way or
    // the grace after the request has passed or was ended. True when no call is under way any
    // more: every thread has ended. False when calls were left running: their threads go on,
    // and so must whatever their jobs use.
    bool Wait(Clock::duration grace);

    // Whether job number `job` is inside its call now.
    bool InCall(std::size_t job) const;
    // When the job is next due, while it waits for its turn (nothing while it is inside a call,
    // ready to start, finished, removed, or before Start). Due times move by whole periods only,
    // unless a call overran its period.
    std::optional<Clock::time_point> NextDue(std::size_t job) const;
    Figures figures() const;
    // Calls started so far; cheap, for a watch that asks often.
    uint64_t CallsStarted() const;
    // What changed since the last call of TakeLateness (from the start, for the first).
    Lateness TakeLateness();
    // A call that starts later than this after its due time counts as late: the period, and
    // never less than 100 ms (less is the noise of a busy machine).
    Clock::duration late_mark() const;

    // When a job is first due, from now: its phase within the period, from its key, against
    // the wall clock.
    static Clock::duration FirstDueDelay(uint64_t phase_key, std::chrono::milliseconds period,
                                         std::chrono::system_clock::time_point now);
    // How long a call lasts before it counts as slow.
    static Clock::duration SlowAfter(std::chrono::milliseconds period);
    // Shared workers that keep `cores` cores busy: one per core, and never fewer than 16. A round
    // spends most of its time waiting for replies, so one thread per core leaves the cores idle
    // (on two cores at saturation, 2 threads made a third of the rounds of 8), and when other
    // processes want the same cores, more threads hold a larger share of them (16 threads made a
    // third more rounds than 8 beside two processor hogs, with 8 as good as 16 when quiet).
    static unsigned ThreadsForCores(unsigned cores);

private:
    struct Core;
    std::shared_ptr<Core> core_;
    bool abandoned_ = false;  // a Wait left calls running
};

// "schedule: 1200 calls, start lateness median 0.1 ms, p95 0.3 ms, worst 4.2 ms, 100.0% within
// 100 ms; 40 in the slow lane (8 handed over while running); at most 12 threads"
std::string ScheduleSummaryLine(const Scheduler::Figures& f);
