// Times as devhost writes them: ISO 8601 local time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// "2026-12-18T09:03:48.123": the host's local time with milliseconds.
std::string LocalTimeText(std::chrono::system_clock::time_point t);
std::string NowText();

// "2026-12-18T09:03:48.123+08:00": the same with the zone's offset from UTC, so that the time
// means one moment wherever it is read.
std::string OffsetTimeText(std::chrono::system_clock::time_point t);

// The host's 7-byte time stamp as "2026-12-18T09:03:48"; nothing when the bytes do not form a
// valid stamp (all zero before the first round, for instance).
std::optional<std::string> StampText(const unsigned char* stamp);
