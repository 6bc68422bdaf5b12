// One client connection of fieldsim: receives requests and answers them, with the faults the
// command line switched on.
#pragma once

#include <atomic>
#include <cstdint>

#include "options.h"
#include "trace.h"
#include "values.h"

namespace fieldsim {

struct ServerState {
    const Options& options;
    const RegisterValues& values;
    ValuesFile* values_file;  // set with --values: read again when it changes
    Trace& trace;
    const std::atomic<bool>& stop;
};

// Serves the accepted socket fd, numbered `connection`, until the peer leaves, a fault closes
// it or the server stops. Takes ownership of fd and closes it.
void ServeConnection(int fd, uint32_t connection, const ServerState& server);

}  // namespace fieldsim
