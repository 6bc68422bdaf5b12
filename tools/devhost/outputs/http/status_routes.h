// The read-only routes of every run with --http: the status page at /, /status.json and the
// Prometheus text at /metrics, answered from copies of the board.
#pragma once

#include "outputs/http/http_routes.h"
#include "outputs/north/north_sources.h"

// The page, built into devhost.
extern const char kStatusPageHtml[];

// sources must outlive the table.
void AddStatusRoutes(HttpRoutes& routes, const NorthSources& sources);
