// What a configuration read again changes in the devices a host drives, from the fingerprints of
// the devices it runs and the entries of the new reading: nothing of the old reading but the
// fingerprints needs to be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "app/config.h"

struct ReloadPlan {
    std::vector<const DeviceEntry*> added;    // data ids not run now, in the new order
    std::vector<const DeviceEntry*> changed;  // run now, with another fingerprint
    std::vector<uint32_t> removed;            // run now, not in the new reading, ascending
    std::size_t unchanged = 0;
    bool empty() const { return added.empty() && changed.empty() && removed.empty(); }
};

// running: data id -> fingerprint of each device the host has now (driven or not); next: the
// new reading's entries that are this host's.
ReloadPlan PlanReload(const std::map<uint32_t, uint64_t>& running,
                      const std::vector<const DeviceEntry*>& next);
