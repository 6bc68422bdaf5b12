// The texts of a poll that did not complete, made in one place so that every output says the
// same: the health lines, the summary and the probe, the status lines, /status.json, MQTT's
// status, the events and the metrics' reason label.
#pragma once

#include <string>

#include "happenings/happening.h"

// Where the poll stopped: "connect", "read 200 (address 380)", "plug-in".
std::string FailurePlace(const PollFailure& f);

// Where and why, without the time, for a state that must not change with every poll of the
// same fault: "read 1 (address 182): Illegal data address".
std::string FailureCause(const PollFailure& f);
// The same for a poll, "poll did not complete" when no reason is known.
std::string FailureCause(const PollDone& p);

// Where, why and how long the call took, for people: "read 200 (address 380): Illegal data
// address (after 41.2 ms)".
std::string FailureText(const PollFailure& f);

// The reason label of a failed poll: the step that failed, "unknown" when none is known.
std::string FailureReason(const PollDone& p);
