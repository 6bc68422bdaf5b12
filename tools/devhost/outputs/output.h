// An output of devhost: somewhere happenings go (the event log, the history's report, MQTT,
// metrics). Take is called on the thread that made the happenings, often a device's poll thread,
// with everything one device call produced, in order; it must return quickly and never wait on a
// disk or a network: an output that cannot keep up buffers within a bound of its own, drops the
// oldest and counts what it dropped. Take may be called from several threads at once.
#pragma once

#include <vector>

#include "happenings/happening.h"

class Output {
public:
    virtual ~Output() = default;
    virtual void Take(const std::vector<Happening>& batch) = 0;
    // At the end of the run, after the last Take: write out what is still buffered.
    virtual void Close() {}
};
