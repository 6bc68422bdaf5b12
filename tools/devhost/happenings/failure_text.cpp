/*
 * Builds the failure texts in layers: FailurePlace feeds FailureCause, which feeds FailureText, so
 * a change in wording at the bottom shows in each.
 */
#include "happenings/failure_text.h"

#include <cstdio>

std::string FailurePlace(const PollFailure& f)
{
    std::string place = f.step;
    if (f.step == "read")
        place += " " + std::to_string(f.read_index) + " (address " + std::to_string(f.address) +
                 ")";
    return place;
}

std::string FailureCause(const PollFailure& f)
{
    std::string text = FailurePlace(f);
    if (!f.error.empty()) text += ": " + f.error;
    return text;
}

std::string FailureCause(const PollDone& p)
{
    return p.failure ? FailureCause(*p.failure) : std::string("poll did not complete");
}

std::string FailureText(const PollFailure& f)
{
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", f.ms);
    return FailureCause(f) + " (after " + ms + " ms)";
}

std::string FailureReason(const PollDone& p)
{
    // The bare step, without read index or address, keeps the label's values few; an empty step
    // counts as unknown too.
    if (!p.failure || p.failure->step.empty()) return "unknown";
    return p.failure->step;
}
