// GET /status.json: what the status page shows, as one JSON object: the host, one entry per
// device (address, mode, state, last round, round time, failures, last reason, newest values)
// and the chart series of the last minutes. since_ms (wall time, ms since the epoch) leaves out
// the chart points up to then, so that a page that has them asks only for what is new.
#pragma once

#include <cstdint>
#include <string>

#include "north_sources.h"

std::string StatusJson(const NorthSources& sources, int64_t since_ms = 0);
