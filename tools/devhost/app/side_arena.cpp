#include "app/side_arena.h"

#include <cstdlib>

namespace {

// malloc_trim gives back the free pages inside an arena, but not the free top of any arena
// except the main one; that top shrinks only when a block of at least 64 KiB is freed into it,
// on the arena's own thread.
void TrimOwnArena()
{
    static void* volatile block = nullptr;
    block = std::malloc(96 * 1024);
    std::free(block);
    block = nullptr;
}

}  // namespace

void SideArena::Run(const std::function<void()>& work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        release_ = false;
        thread_ = std::thread([this] { Loop(); });
    }
    work_ = &work;
    done_ = false;
    failure_ = nullptr;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    work_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
}

void SideArena::Trim()
{
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started = thread_.joinable();
    }
    if (started) Run(TrimOwnArena);
}

void SideArena::Release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SideArena::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return release_ || (work_ != nullptr && !done_); });
        if (release_) return;
        const std::function<void()>* work = work_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*work)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        done_ = true;
        wake_.notify_all();
    }
}
