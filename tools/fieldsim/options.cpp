/*
 * Turns the command line into an Options. ParseOptions goes through the arguments once, left to
 * right, with two local helpers that take an option's value and step past it. The first error ends
 * the parse with a message and no Options. An option given twice keeps its last value.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mirelo_version.h"

namespace fieldsim {

// main prints this on standard output for --help, and on standard error below the message for a
// bad command line.
const char kUsage[] =
    "usage: fieldsim [options]\n"
    "\n"
    "A Modbus TCP server playing a mirelo214k_2 field device: holding registers 182 to 835,\n"
    "read with function 3.\n"
    "\n"
    "  --bind ADDR            address to listen on (default 127.0.0.1)\n"
    "  --port N               TCP port; 0 picks a free one (default 502). The first line on\n"
    "                         standard output is \"listening on ADDR:PORT\"\n"
    "  --unit ID              unit id served (default 1); other unit ids get exception 0x0B\n"
    "  --profile NAME         the values served without --values: default (every register\n"
    "                         new each round) or meter (a few registers move each round)\n"
    "  --values FILE          serve the register values in FILE (see fieldsim(1)) instead of\n"
    "                         the default profile, which changes with every connection;\n"
    "                         read again at a connection when the file has changed\n"
    "  --input-registers      serve the same values as input registers too (function 4)\n"
    "  --max-seconds S        stop after S seconds (default 0: run until SIGINT/SIGTERM)\n"
    "  --trace                one line per request on standard error\n"
    "  --trace-file FILE      the same lines into FILE\n"
    "\n"
    "Faults; request numbers count from 1 on every connection:\n"
    "  --close-after N        close the connection after answering N requests\n"
    "  --exception-at N[:C]   answer request N with exception code C (default 4)\n"
    "  --silent-at N          never answer request N\n"
    "  --malformed-at N       answer request N with a frame that does not fit the request\n"
    "  --delay-ms MS          delay every reply by MS milliseconds\n"
    "  --refuse               reset every connection as soon as it is accepted\n"
    "  --fault-connection K   apply the faults to connection K only (1: the first accepted)\n"
    "  --help                 this text\n"
    "  --version              the version\n";

// Adjacent string literals are joined by the compiler, so MIRELO_VERSION has to be a string
// literal macro.
const char kVersion[] = "fieldsim " MIRELO_VERSION "\n";

namespace {

// Accepts a whole number up to max and leaves out untouched on failure. Base 0 lets the prefix
// choose the base: "16", "0x10" and "020" all give 16.
bool ParseNumber(const char* text, unsigned long max, unsigned long& out)
{
    // strtoul would turn "-1" into the largest unsigned long, and would return 0 for an empty text
    // without reaching any bad character.
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 0);
    // *end is the first character not used, so "12x" is refused and not read as 12.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null when the option is the last argument; both helpers below turn that into an error.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        // Leaves the number in n and skips the value, so that the loop does not take it for an
        // option. A missing value, a malformed one and one out of range share the same message.
        auto number = [&](unsigned long min, unsigned long max) {
            if (!ParseNumber(value, max, n) || n < min) {
                error = arg + " needs a number from " + std::to_string(min) + " to " +
                        std::to_string(max);
                return false;
            }
            ++i;
            return true;
        };
        // Takes the next argument whatever it looks like: "--bind --trace" makes "--trace" the
        // address.
        auto text = [&](std::string& out) {
            if (value == nullptr) {
                error = arg + " needs a value";
                return false;
            }
            out = value;
            ++i;
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a bad option after --help is still an error.
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--bind") {
            if (!text(o.bind)) return std::nullopt;
        } else if (arg == "--port") {
            // 0 is allowed here and lets the system choose the port.
            if (!number(0, 65535)) return std::nullopt;
            o.port = static_cast<uint16_t>(n);
        } else if (arg == "--unit") {
            if (!number(1, 247)) return std::nullopt;
            o.unit = static_cast<uint8_t>(n);
        } else if (arg == "--values") {
            if (!text(o.values_file)) return std::nullopt;
        } else if (arg == "--profile") {
            std::string name;
            if (!text(name)) return std::nullopt;
            if (name != "default" && name != "meter") {
                error = "--profile needs default or meter, got \"" + name + "\"";
                return std::nullopt;
            }
            o.meter_profile = name == "meter";
        } else if (arg == "--max-seconds") {
            // The upper limit is 366 days, 31622400 seconds.
            if (!number(0, 86400 * 366)) return std::nullopt;
            o.max_seconds = static_cast<uint32_t>(n);
        } else if (arg == "--input-registers") {
            o.input_registers = true;
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--trace-file") {
            if (!text(o.trace_file)) return std::nullopt;
        } else if (arg == "--close-after") {
            // The least value is 1 here and for the other request numbers, because requests are
            // counted from 1.
            if (!number(1, UINT32_MAX)) return std::nullopt;
            o.faults.close_after = static_cast<uint32_t>(n);
        } else if (arg == "--exception-at") {
            std::string fault;
            if (!text(fault)) return std::nullopt;
            const std::size_t colon = fault.find(':');
            // Without a colon find gives npos, and substr then returns the whole text.
            const std::string at = fault.substr(0, colon);
            unsigned long code = 4;
            // "3:2" gives request 3 and code 2, while "3" keeps code 4. "3:" is refused, because
            // the text after the colon is empty. Zero is checked by hand, since ParseNumber has
            // only an upper limit.
            if (!ParseNumber(at.c_str(), UINT32_MAX, n) || n == 0 ||
                (colon != std::string::npos &&
                 (!ParseNumber(fault.c_str() + colon + 1, 255, code) || code == 0))) {
                error = "--exception-at needs N or N:CODE (N from 1, CODE 1 to 255)";
                return std::nullopt;
            }
            o.faults.exception_at = static_cast<uint32_t>(n);
            o.faults.exception_code = static_cast<uint8_t>(code);
        } else if (arg == "--silent-at") {
            if (!number(1, UINT32_MAX)) return std::nullopt;
            o.faults.silent_at = static_cast<uint32_t>(n);
        } else if (arg == "--malformed-at") {
            if (!number(1, UINT32_MAX)) return std::nullopt;
            o.faults.malformed_at = static_cast<uint32_t>(n);
        } else if (arg == "--delay-ms") {
            // At most one hour, in milliseconds.
            if (!number(0, 3600000)) return std::nullopt;
            o.faults.delay_ms = static_cast<uint32_t>(n);
        } else if (arg == "--refuse") {
            o.faults.refuse = true;
        } else if (arg == "--fault-connection") {
            if (!number(1, UINT32_MAX)) return std::nullopt;
            // Connections are numbered from 1 in the order main accepts them.
            o.faults.only_connection = static_cast<uint32_t>(n);
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace fieldsim
