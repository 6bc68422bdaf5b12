// devhost command and devhost query: one request to a running devhost's HTTP listener, the
// answer printed as JSON on standard output, the reason on standard error otherwise.
#pragma once

#include "app/options.h"

// The exit status (app/exit_codes.h): 0 when the driver answered.
int RunClient(const ClientOptions& options, bool query);

// The exit status for an HTTP status of the listener.
int ClientExitStatus(int http_status);
