// The Prometheus text exposition (format 0.0.4) of devhost's figures, for GET /metrics, by
// Prometheus's conventions: base units in the names (_seconds, _bytes, _total), every counter
// of every device there from the start at 0, a signal's value only while it says something of
// now (its device ok and not stale), devhost_build_info, and the standard process_* series.
#pragma once

#include <string>

#include "outputs/north/north_sources.h"

std::string MetricsText(const NorthSources& sources);
