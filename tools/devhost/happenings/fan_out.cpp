#include "happenings/fan_out.h"

#include <algorithm>
#include <atomic>

namespace {

// A call under way on this thread, of one fan-out.
struct ThreadBatch {
    uint64_t owner = 0;
    int depth = 0;
    std::vector<Happening> pending;
};

// The fan-outs this thread is inside a call of: one, now and then two (a fan-out of a test
// beside the run's), so a short list beats a map.
thread_local std::vector<ThreadBatch> t_batches;
// The capacity of the last batch, for the thread's next call.
thread_local std::vector<Happening> t_spare;

ThreadBatch* Find(uint64_t owner)
{
    const auto it = std::find_if(t_batches.begin(), t_batches.end(),
                                 [owner](const ThreadBatch& b) { return b.owner == owner; });
    return it == t_batches.end() ? nullptr : &*it;
}

uint64_t NextId()
{
    static std::atomic<uint64_t> next{1};
    return next++;
}

}  // namespace

FanOut::FanOut() : id_(NextId()) {}

void FanOut::Add(std::shared_ptr<Output> output)
{
    outputs_.push_back(std::move(output));
}

void FanOut::Publish(Happening h)
{
    if (outputs_.empty()) return;
    if (ThreadBatch* b = Find(id_)) {
        b->pending.push_back(std::move(h));
        return;
    }
    std::vector<Happening> one;
    one.push_back(std::move(h));
    Deliver(one);
}

void FanOut::BeginCall()
{
    if (ThreadBatch* b = Find(id_)) {
        ++b->depth;
        return;
    }
    t_batches.push_back(ThreadBatch{id_, 1, std::move(t_spare)});
    t_spare = std::vector<Happening>();
}

void FanOut::EndCall()
{
    ThreadBatch* b = Find(id_);
    if (b == nullptr || --b->depth > 0) return;
    std::vector<Happening> batch = std::move(b->pending);
    t_batches.erase(t_batches.begin() + (b - t_batches.data()));
    if (!batch.empty()) Deliver(batch);
    // Keep the capacity for the thread's next call.
    batch.clear();
    if (batch.capacity() > t_spare.capacity()) t_spare.swap(batch);
}

void FanOut::Deliver(const std::vector<Happening>& batch)
{
    for (const auto& output : outputs_) {
        try {
            output->Take(batch);
        } catch (...) {
            // An output's own failure is its to count and report; the device's call goes on.
        }
    }
}

void FanOut::Close()
{
    for (const auto& output : outputs_) output->Close();
}
