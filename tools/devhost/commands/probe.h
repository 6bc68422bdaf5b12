// devhost probe: is every configured device reachable and whole? One poll call per device, in
// the foreground, and per device a line with the round time, or where and why it failed.
#pragma once

#include "app/options.h"

// The exit status: 0 when every probed device completed its round, 3 when one did not, 2 when
// one could not be set up, 1 for bad input, 5 when events could not be written.
int Probe(const ProbeOptions& opts);
