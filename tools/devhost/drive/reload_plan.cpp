/*
 * Compares the running devices with a new reading by data id, in one pass over each side. The plan
 * keeps the caller's entry pointers, so those entries must outlive it.
 */
#include "drive/reload_plan.h"

#include <set>

ReloadPlan PlanReload(const std::map<uint32_t, uint64_t>& running,
                      const std::vector<const DeviceEntry*>& next)
{
    ReloadPlan plan;
    std::set<uint32_t> in_next;
    for (const DeviceEntry* e : next) {
        in_next.insert(e->data_id);
        const auto it = running.find(e->data_id);
        if (it == running.end())
            plan.added.push_back(e);
        else if (it->second != e->fingerprint)
            plan.changed.push_back(e);
        else
            ++plan.unchanged;
    }
    // The map iterates by ascending id, which puts the removed ids in order.
    for (const auto& [id, fingerprint] : running)
        if (in_next.count(id) == 0) plan.removed.push_back(id);
    return plan;
}
