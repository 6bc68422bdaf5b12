// Runs tools/fieldsim as a child process for a test: on 127.0.0.1, on a free port, bounded to
// two minutes of running time, stopped and reaped when the FieldSim object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class FieldSim {
public:
    // Starts fieldsim with `--port 0 --bind 127.0.0.1 --max-seconds 120` and extra_args, and
    // waits (bounded) for its "listening on" line. Throws std::runtime_error when it does not
    // come up. With "--trace" among extra_args, Trace() gives the request lines.
    explicit FieldSim(std::vector<std::string> extra_args = {});
    ~FieldSim();

    FieldSim(const FieldSim&) = delete;
    FieldSim& operator=(const FieldSim&) = delete;

    int port() const { return port_; }

    // Stops the simulator (SIGTERM, then SIGKILL if it lingers) and reaps it. Idempotent.
    void Stop();

    // The trace lines written so far, one per request or connection event, each ended by '\n'.
    std::string Trace() const;

    // Everything fieldsim wrote to standard error so far (trace lines included).
    std::string Stderr() const;

    // The 654 values of registers 182..835, in address order, that fieldsim's default profile
    // serves on its connection number `connection` (1 for the first connection it accepted).
    static std::vector<uint16_t> DefaultRegisters(uint32_t connection);
    // The same for the meter profile (--profile meter).
    static std::vector<uint16_t> MeterRegisters(uint32_t connection);

    // Writes `registers` (values of registers 182..835 in address order) as a --values file.
    static void WriteValuesFile(const std::string& path, const std::vector<uint16_t>& registers);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;          // private temp directory: standard error capture lives here
    std::string stderr_path_;
};
