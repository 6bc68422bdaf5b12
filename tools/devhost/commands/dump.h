// devhost dump: the records of a history file, decoded, as text (the default), JSON lines or CSV.
#pragma once

#include <cstddef>
#include <ostream>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "happenings/signal_map.h"

// The named signals of each device, by data id.
using SignalMaps = std::map<uint32_t, std::shared_ptr<const SignalMap>>;

struct DumpCounts {
    std::size_t records = 0;  // records (or alarm changes) printed
    std::size_t damaged = 0;  // of them, damaged rows (printed as such)
    // Set when the file could be read only in part (what it could was printed): why.
    std::optional<std::string> unreadable;
};

// Throws HistoryError when the file cannot be opened. The device listing of a CSV dump goes to
// `notes`, so that `out` stays one table; so does the note that the listing could not be made.
// With options.alarms, the alarm journal instead of the records.
// With signals, a known record of a device that has signals shows their values instead of its
// registers.
DumpCounts DumpHistory(const DumpOptions& options, std::ostream& out, std::ostream& notes,
                       const SignalMaps* signals = nullptr);

// devhost dump: the records on standard output, the count and any damage on standard error.
// Returns the exit status (app/exit_codes.h).
int RunDump(const DumpOptions& options);
