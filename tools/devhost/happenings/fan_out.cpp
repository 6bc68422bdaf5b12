#include "happenings/fan_out.h"

namespace {

struct ThreadBatch {
    int depth = 0;
    std::vector<Happening> pending;
};

thread_local ThreadBatch t_batch;

}  // namespace

void FanOut::Add(std::shared_ptr<Output> output)
{
    outputs_.push_back(std::move(output));
}

void FanOut::Publish(Happening h)
{
    if (outputs_.empty()) return;
    if (t_batch.depth > 0) {
        t_batch.pending.push_back(std::move(h));
        return;
    }
    std::vector<Happening> one;
    one.push_back(std::move(h));
    Deliver(one);
}

void FanOut::BeginCall()
{
    ++t_batch.depth;
}

void FanOut::EndCall()
{
    if (t_batch.depth == 0 || --t_batch.depth > 0) return;
    if (t_batch.pending.empty()) return;
    std::vector<Happening> batch;
    batch.swap(t_batch.pending);
    Deliver(batch);
    // Keep the capacity for the thread's next call.
    batch.clear();
    t_batch.pending.swap(batch);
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
