// The Prometheus text exposition (format 0.0.4) of devhost's figures, for GET /metrics.
#pragma once

#include <string>

#include "outputs/north/north_sources.h"

std::string MetricsText(const NorthSources& sources);
