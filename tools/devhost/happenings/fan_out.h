// Hands every happening to every output. Happenings made during a device call (between
// BeginCall and EndCall on one thread) are gathered and handed over together when the call
// ends, so that an output writes a call's worth at once; any other happening goes out at once.
// Each fan-out gathers its own: a call of one fan-out never holds back, or takes in, the
// happenings of another on the same thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "happenings/happening.h"
#include "outputs/output.h"

class FanOut {
public:
    FanOut();
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // Before the first Publish only: the set of outputs is fixed while devices run.
    void Add(std::shared_ptr<Output> output);
    bool empty() const { return outputs_.empty(); }

    void Publish(Happening h);

    // Gathers this thread's happenings until the matching EndCall. Calls nest: only the
    // outermost hands over.
    void BeginCall();
    void EndCall();

    // Closes every output, in the order added.
    void Close();

private:
    void Deliver(const std::vector<Happening>& batch);

    // Names this fan-out's batches on every thread; never reused, unlike an address.
    const uint64_t id_;
    std::vector<std::shared_ptr<Output>> outputs_;
};

// BeginCall/EndCall for a scope.
class CallBatch {
public:
    explicit CallBatch(FanOut& fan_out) : fan_out_(fan_out) { fan_out_.BeginCall(); }
    ~CallBatch() { fan_out_.EndCall(); }
    CallBatch(const CallBatch&) = delete;
    CallBatch& operator=(const CallBatch&) = delete;

private:
    FanOut& fan_out_;
};
