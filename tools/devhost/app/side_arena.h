// Work done on a thread of its own that stays, idle, for as long as the object. glibc gives a
// new thread an allocator arena of its own (while there are fewer than 8 a core), and no other
// thread is given that arena while the thread lives: what the work allocates lies apart from
// everything else. Reading the configuration there keeps its trees, its texts and their many
// small pieces out of the main arena; once the set-up has freed them, Trim gives the side arena
// back to the system nearly whole, where the same frees in the main arena would leave holes
// between the long-lived device objects made meanwhile (pages that are partly in use cannot be
// given back). The thread outlives the trim so that no thread started later (a worker, whose
// rounds come and go) inherits the arena and grows it again.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class SideArena {
public:
    SideArena() = default;
    ~SideArena() { Release(); }
    SideArena(const SideArena&) = delete;
    SideArena& operator=(const SideArena&) = delete;

    // Runs work on the side thread (started by the first call) and waits for it; what it
    // throws is thrown here.
    void Run(const std::function<void()>& work);
    // Gives what is free in the side arena back to the system (a no-op before the first Run).
    void Trim();
    // The thread ends (what it allocated may be freed before or after).
    void Release();

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* work_ = nullptr;
    std::exception_ptr failure_;
    bool done_ = false;
    bool release_ = false;
    std::thread thread_;
};
