// devhost check, and the warnings a run gives at its start: what is allowed but probably not
// meant (a misspelt key, a mode that loads nothing, a mode-1 device without a definition file,
// a period the device cannot keep, more threads than devices).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/options.h"

class HistoryStore;

// The definition file the driver will choose for a mode-1 device, searched as it searches, from
// the current directory; nothing when there is none.
std::optional<std::string> DefinitionFileFor(const DeviceEntry& d);

// What the device's mode loads and checks, in a few words.
std::string ModeText(const DeviceEntry& d);

// The shortest time between two successive polled records of the device in the history (of
// its newest few): a round takes at most that long. Nothing without two such records.
std::optional<double> ClosestRecordsMs(HistoryStore& history, uint32_t data_id);

// Every warning about this set-up, each a whole line. history may be null.
std::vector<std::string> StartWarnings(const HostConfig& cfg,
                                       const std::vector<const DeviceEntry*>& devices,
                                       uint32_t period_ms, unsigned threads,
                                       HistoryStore* history);

// devhost check: returns the exit status (0 clean, 1 errors, 4 warnings only).
int RunCheck(const CheckOptions& options);
