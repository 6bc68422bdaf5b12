// GET /status.json: what the status page shows, as one JSON object: the host, one entry per
// device (address, mode, state, last round, round time, failures, last reason, newest values)
// and the chart series of the last minutes.
#pragma once

#include <string>

#include "north_sources.h"

std::string StatusJson(const NorthSources& sources);
