// fieldsim's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fieldsim {

// Faults are counted per connection: request 1 is the first request on a connection.
struct Faults {
    uint32_t close_after = 0;      // close the connection after answering this many (0: never)
    uint32_t exception_at = 0;     // answer this request with an exception (0: none)
    uint8_t exception_code = 4;    // the exception code of exception_at (4: server device failure)
    uint32_t silent_at = 0;        // never answer this request (0: none)
    uint32_t malformed_at = 0;     // answer this request with a malformed frame (0: none)
    uint32_t delay_ms = 0;         // delay before every reply
    bool refuse = false;           // reset every connection as soon as it is accepted
    uint32_t only_connection = 0;  // faults apply to this connection only (0: to every one)

    bool AppliesTo(uint32_t connection) const
    {
        return only_connection == 0 || only_connection == connection;
    }
};

struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 502;
    uint8_t unit = 1;
    std::string values_file;  // empty: the profile below
    bool meter_profile = false;  // --profile meter: a few registers move each round
    bool input_registers = false;  // --input-registers: the same values for function 4 too
    Faults faults;
    bool trace = false;       // trace lines to standard error
    std::string trace_file;   // trace lines to this file
    uint32_t max_seconds = 0; // 0: run until signalled
    bool help = false;
    bool version = false;
};

// Parses argv. On a bad command line returns nothing and puts the reason into error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

extern const char kUsage[];
extern const char kVersion[];  // "fieldsim VERSION\n"

}  // namespace fieldsim
