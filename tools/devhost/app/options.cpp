/*
 * Turns the arguments, and the run settings of the configuration file, into a CommandLine, and
 * prints the help, the man page's options and the settings list from the same table. Table's rows
 * pair an option's text and file key with a function that writes its value into the ParseState
 * and, for run settings, one that shows it. ParseCommandLine reads the arguments alone; for a run
 * or check, MergeWithFile must follow once the named file is loaded: it starts over, applies the
 * file's values, then the arguments over them. Finish judges combinations last and moves values
 * parked in ParseState into the options.
 */
#include "app/options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>

#include "app/config.h"
#include "app/secret_file.h"
#include "drive/scheduler.h"
#include "plugin_host/descriptor_budget.h"
#include "mirelo_version.h"

namespace {

// Shown in the help and the settings list for a history_path that is empty. The parser does not
// write it into RunOptions, so an empty path there keeps meaning that neither the arguments nor
// the file named one.
constexpr const char* kDefaultHistory = "devhost-history.db";
// The name of the MQTT credentials among the service's credentials (LoadCredential=NAME:PATH).
constexpr const char* kMqttCredential = "mqtt-auth";

// Splits "--name=value" and "--name value" alike; advances i past what it used.
std::string TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                      const std::string& inline_value, bool has_inline)
{
    // An inline value is taken even when it is empty ("--events="); refusing it is left to the
    // option's own check, such as NonEmpty.
    if (has_inline) return inline_value;
    if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
    // The next argument is taken as it stands, without a look at its first character: that is how
    // "--events -" gets its "-". Because i is the caller's loop index, moving it here keeps
    // ReadArgs from reading the value again as an argument.
    return args[++i];
}

// Both bounds are inclusive. ParseUnsigned refuses what is not purely digits or lies above max,
// and min is tested here. For --threads (1 to 256), "0", "257", "+8" and "8 " end in the same
// message, which names the range and repeats the input.
uint64_t UnsignedOption(const std::string& name, const std::string& value, uint64_t min,
                        uint64_t max)
{
    const auto n = ParseUnsigned(value, max);
    if (!n || *n < min)
        throw UsageError("option " + name + " needs a whole number from " + std::to_string(min) +
                         " to " + std::to_string(max) + ", got \"" + value + "\"");
    return *n;
}

// A size in bytes: "65536", "512K", "16M", "1G" (powers of 1024), from 4 KiB to 1 GiB: below, a
// single register message would not fit; above, no controller has the memory.
uint64_t ByteSizeOption(const std::string& name, const std::string& value)
{
    constexpr uint64_t kMin = 4096;
    constexpr uint64_t kMax = 1024ull * 1024 * 1024;
    std::string digits = value;
    // A unit of 1 also marks that there is no letter to cut off. "16M" gets the unit 1048576 and
    // the digits "16", which makes 16777216; "65536" keeps its last digit. A lone "K" leaves no
    // digits, and ParseUnsigned refuses the empty text.
    uint64_t unit = 1;
    if (!digits.empty()) {
        const char last = digits.back();
        if (last == 'K' || last == 'k') unit = 1024;
        if (last == 'M' || last == 'm') unit = 1024 * 1024;
        if (last == 'G' || last == 'g') unit = 1024 * 1024 * 1024;
        if (unit != 1) digits.pop_back();
    }
    // The number is capped before it is multiplied, so the product is at most 2^30 times 2^30, or
    // 2^60, and cannot wrap in 64 bits. The test below then holds the product itself to the range:
    // "2G" passes here with n = 2 and fails there.
    const auto n = ParseUnsigned(digits, kMax);
    if (!n || *n * unit < kMin || *n * unit > kMax)
        throw UsageError("option " + name + " needs a size from 4K to 1G (bytes, or with K, M or "
                         "G), got \"" + value + "\"");
    return *n * unit;
}

// Hands the value back so that a setter can check and assign in one expression. The name is the
// option, or the quoted key when the value comes from the configuration file.
std::string NonEmpty(const std::string& name, const std::string& value)
{
    if (value.empty()) throw UsageError("option " + name + " needs a non-empty value");
    return value;
}

// Seconds with up to three decimals ("2", "0.5"), as milliseconds.
std::chrono::milliseconds SecondsOption(const std::string& name, const std::string& value,
                                        double max_seconds)
{
    double seconds = -1.0;
    const char* end = value.data() + value.size();
    const auto r = std::from_chars(value.data(), end, seconds, std::chars_format::fixed);
    // The number must reach the end of the text. The lower bound is written as !(seconds >= 0.0)
    // because from_chars accepts "nan", which compares false with any number and would slip past
    // seconds < 0.0; "inf" fails against max_seconds.
    if (value.empty() || r.ec != std::errc() || r.ptr != end || !(seconds >= 0.0) ||
        seconds > max_seconds)
        throw UsageError("option " + name + " needs a number of seconds from 0 to " +
                         std::to_string(static_cast<long>(max_seconds)) + ", got \"" + value +
                         "\"");
    // The cast drops the fraction, so 0.5 is added first to round to the nearest millisecond:
    // "0.5" gives 500.5 and so 500, "2.0006" gives 2001.1 and so 2001.
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

// Splits at the first colon, so a payload may contain colons of its own: "12:a:b" is code 12 with
// payload "a:b". Without a colon, find returns npos, substr takes the whole text as the code, and
// the payload stays as a new ControlCommand has it. The code may be negative. The input is kept in
// text for the settings list.
ControlCommand ParseControlCommand(const std::string& name, const std::string& value)
{
    ControlCommand c;
    c.text = value;
    const std::size_t colon = value.find(':');
    const std::string code = value.substr(0, colon);
    const auto n = ParseInt32(code);
    if (!n)
        throw UsageError("option " + name +
                         " needs CODE[:PAYLOAD] with a whole-number CODE, got \"" + value + "\"");
    c.code = *n;
    if (colon != std::string::npos) c.payload = value.substr(colon + 1);
    return c;
}

// The index has to be below the count, or no data id % N could ever equal it: "2/3" is taken,
// "3/3" is not. A count of 0 would leave the modulo without a meaning.
Shard ParseShard(const std::string& name, const std::string& value)
{
    const std::size_t slash = value.find('/');
    const auto index = ParseUnsigned(value.substr(0, slash), std::numeric_limits<uint32_t>::max());
    // Without a slash there is no count at all, so "5" is refused through the empty optional,
    // although it parses as an index. The test also keeps slash + 1 from wrapping round to 0 when
    // slash is npos.
    const auto count = slash == std::string::npos
                           ? std::nullopt
                           : ParseUnsigned(value.substr(slash + 1), 1000000);
    if (!index || !count || *count == 0 || *index >= *count)
        throw UsageError("option " + name +
                         " needs K/N with 0 <= K < N (K counts from 0), got \"" + value + "\"");
    return Shard{static_cast<uint32_t>(*index), static_cast<uint32_t>(*count)};
}

// "HOST:PORT" with a port number from min; an IPv6 address in brackets ("[::1]:PORT"), given
// back without them.
std::pair<std::string, uint16_t> HostAndPort(const std::string& name, const std::string& text,
                                             uint64_t min_port)
{
    // Searched from the right, because an IPv6 address has colons of its own: "[::1]:9464" splits
    // into "[::1]" and "9464". A colon in first place is refused, which guarantees host.front()
    // below a character to read.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("option " + name + " needs HOST:PORT, got \"" + text + "\"");
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // The brackets must hold at least one character and no further bracket: the first one
        // found after the opening bracket has to be the last character. "[::1]" with its port left
        // out is cut at its last colon to "[:" and is refused here too.
        if (host.size() < 3 || host.back() != ']' ||
            host.find_first_of("[]", 1) != host.size() - 1)
            throw UsageError("option " + name + " needs HOST:PORT, an IPv6 address in brackets "
                             "([::1]:PORT), got \"" + text + "\"");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An unbracketed "::1:80" could be an address with a port or an address alone, so it is
        // refused rather than guessed at.
        throw UsageError("option " + name + " needs an IPv6 address in brackets ([::1]:PORT), "
                         "got \"" + text + "\"");
    }
    const auto port = ParseUnsigned(text.substr(colon + 1), 65535);
    // min_port is 0 for --http, where port 0 asks for a free one, and 1 for a broker, which has to
    // be reached at a definite port.
    if (!port || *port < min_port)
        throw UsageError("option " + name + " needs a port from " + std::to_string(min_port) +
                         " to 65535, got \"" + text + "\"");
    return {host, static_cast<uint16_t>(*port)};
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
void ParseMqttUrl(const std::string& name, const std::string& value, MqttOptions& m)
{
    m.tls = value.rfind("mqtts://", 0) == 0;
    const std::string scheme = m.tls ? "mqtts://" : "mqtt://";
    if (value.rfind(scheme, 0) != 0 || value.size() == scheme.size())
        throw UsageError("option " + name + " needs mqtt://HOST[:PORT] or mqtts://HOST[:PORT], got \"" +
                         value + "\"");
    const std::string rest = value.substr(scheme.size());
    if (rest.find_first_of("/@?#") != std::string::npos)
        throw UsageError("option " + name + " takes mqtt://HOST[:PORT] only (a user name and password "
                         "go in the --mqtt-auth file), got \"" + value + "\"");
    if (rest.find(':') == std::string::npos) {
        m.host = rest;
        m.port = m.tls ? 8883 : 1883;
        return;
    }
    const auto hp = HostAndPort(name, rest, 1);
    m.host = hp.first;
    m.port = hp.second;
}

}  // namespace

// Takes the whole text or nothing. from_chars skips no blanks, takes no sign for an unsigned type
// and reports overflow as an error, and r.ptr must have reached the end: "", "12x", " 12", "-1"
// and a number beyond 64 bits give nullopt. max itself is still accepted. Callers turn nullopt
// into their own message.
std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t max)
{
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v > max) return std::nullopt;
    return v;
}

// Reads one number with one unit letter: "7d" finds the unit 86400 and gives 604800 seconds.
// "1h30m" is refused, since "1h30" is no number. The unit has to be known before the number is
// parsed, because the upper limit is divided by it: 3153600000 / 86400 allows up to 36500 days.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text)
{
    if (text.size() < 2) return std::nullopt;
    uint64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
    }
    // At most about a hundred years: far more than any history keeps, and no overflow.
    const auto n = ParseUnsigned(text.substr(0, text.size() - 1), 3153600000ull / unit);
    // Zero is refused along with bad numbers: "0d" would ask to keep the records of no time at
    // all.
    if (!n || *n == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*n * unit));
}

// Accepts a date alone or with hours and minutes, seconds and milliseconds, after a "T" or a
// blank, and gives one full form back: "2024-03-05 07:08" becomes "2024-03-05T07:08:00.000". As
// the fields have fixed widths, the order of such texts is the order of the times.
std::optional<std::string> ParseLocalTime(const std::string& text)
{
    // Static, so that the pattern is compiled on the first call and reused after it.
    static const std::regex form(
        R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{3}))?)?)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    // An omitted group counts as 0, which fills in midnight for a bare date. stoi has nothing to
    // throw about, since a matched group is two to four digits.
    auto part = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    try {
        // Built for its checks alone: the constructor throws for a day the calendar does not have,
        // such as 2023-02-29, which the pattern of digits lets through.
        boost::gregorian::date check(static_cast<unsigned short>(part(1)),
                                     static_cast<unsigned short>(part(2)),
                                     static_cast<unsigned short>(part(3)));
        (void)check;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The date object knows nothing of the time of day, so its ranges are tested here; "24:00" and
    // a second of 60 are refused.
    if (part(4) > 23 || part(5) > 59 || part(6) > 59) return std::nullopt;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", part(1), part(2),
                  part(3), part(4), part(5), part(6), part(7));
    return std::string(out);
}

// The signed counterpart of ParseUnsigned: "-5" is a number here, "+5" is not, and a value outside
// 32 bits gives nullopt instead of wrapping.
std::optional<int32_t> ParseInt32(const std::string& text)
{
    int32_t v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

namespace {

// Which commands take an option.
enum CommandMask : unsigned {
    kRun = 1u << 0,
    kDump = 1u << 1,
    kProbe = 1u << 2,
    kCheck = 1u << 3,
    kClient = 1u << 4,  // command and query
    // Besides allowing an option everywhere, the full mask is a mark: ReadArgs lets a row with it
    // and no value end the parse, and HelpEntries uses it to print such rows once. A bit for a new
    // command belongs in this union, and the command also needs its place in MaskOf, CommandName
    // and Start.
    kAnyCommand = kRun | kDump | kProbe | kCheck | kClient,
};

// command and query share a bit because they take the same options. A kind without a case of its
// own is read with the options of a run.
unsigned MaskOf(CommandLine::Kind kind)
{
    switch (kind) {
        case CommandLine::Kind::Dump: return kDump;
        case CommandLine::Kind::Probe: return kProbe;
        case CommandLine::Kind::Check: return kCheck;
        case CommandLine::Kind::Command:
        case CommandLine::Kind::Query: return kClient;
        default: return kRun;
    }
}

// What the parser keeps beside the command line while it reads: the MQTT companions may come
// before --mqtt (or from another source than it), the plug-in log's default depends on where
// the events go, and every run setting remembers where it came from.
struct ParseState {
    CommandLine cl;
    // Empty means that neither source gave the option. Finish needs that difference, both to
    // refuse these options without --mqtt and to leave the defaults of MqttOptions alone where
    // nothing was given. A value from the command line replaces the file's simply by being stored
    // later.
    std::optional<std::string> mqtt_auth;
    std::optional<std::string> mqtt_prefix;
    std::optional<uint64_t> mqtt_queue;
    std::optional<uint64_t> mqtt_queue_bytes;
    std::optional<std::string> mqtt_ca, mqtt_cert, mqtt_key, mqtt_discovery;
    std::optional<MqttOptions::Layout> mqtt_layout;
    std::optional<uint64_t> http_max_connections;
    std::optional<std::string> http_token;
    // Set whichever value is given, "stdout" included: the value alone would not tell Finish
    // whether stdout was asked for or is just the default, which it may change.
    bool plugin_log_given = false;
    std::string origin;  // of the value being set: "command line" or a place in the file
};

// Run options: a run, and check (which shows what a run would use) take them.
RunOptions& Run(ParseState& s) { return s.cl.run; }

using Setter = void (*)(ParseState& s, const std::string& name, const std::string& value);
using Shower = std::string (*)(const RunOptions& r);

std::string Or(const std::string& value, const char* otherwise)
{
    return value.empty() ? otherwise : value;
}

template <typename T>
std::string Number(const std::optional<T>& v, const char* otherwise)
{
    return v ? std::to_string(*v) : otherwise;
}

// Picks the largest unit that divides the span evenly, so nothing is rounded and ParseDuration
// reads the text back as the same span: 604800 gives "7d", 5400 gives "90m", and a span entered as
// "24h" is shown as "1d".
std::string DurationText(std::chrono::seconds s)
{
    const auto n = s.count();
    if (n % 86400 == 0) return std::to_string(n / 86400) + "d";
    if (n % 3600 == 0) return std::to_string(n / 3600) + "h";
    if (n % 60 == 0) return std::to_string(n / 60) + "m";
    return std::to_string(n) + "s";
}

// Prints three decimals and then strips zeros from the end: 2000 becomes "2.000", "2." and finally
// "2"; 500 becomes "0.5". The stripping stops at the dot at the latest, so zeros before it survive
// and 10000 gives "10", not "1".
std::string GraceText(std::chrono::milliseconds ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms.count()) / 1000.0);
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
}

const char* PluginLogText(PluginLogTo to)
{
    switch (to) {
        case PluginLogTo::Events: return "events";
        case PluginLogTo::Stderr: return "stderr";
        default: return "stdout";
    }
}

// An empty list reads "none", so that its settings line does not look cut off.
std::string Joined(const std::vector<std::string>& list)
{
    std::string s;
    for (const std::string& v : list) s += (s.empty() ? "" : " ") + v;
    return s.empty() ? "none" : s;
}

}  // namespace

// One option: everything the parser, the help text, the man page and the configuration file
// know of it.
struct OptionRow {
    // Table's rows fill these fields by position, so a field added or moved here changes the rows
    // there. A name may stand in two rows, as --config and --history do, with masks that do not
    // overlap; Find then chooses by the command.
    const char* name;        // "--history-keep"
    const char* value_name;  // "DURATION"; null for an option that takes no value
    unsigned commands;       // CommandMask
    std::string help;        // one paragraph, wrapped where it is printed
    // Its key in the configuration file ("history.keep": "keep" in the "history" object), or
    // null when only the command line can give it.
    const char* file_key;
    // How the value is written in the file. FileKeyNote relies on it too: it prints ": true"
    // beside the key of a Flag and ": false" beside that of a NegatedFlag.
    FileValueForm file_form;
    // ReadArgs refuses a second occurrence of any other option. A row that sets this also needs
    // its list emptied in ClearList.
    bool repeatable;  // adds to a list each time it is given
    bool hidden;      // in neither the help nor the man page
    // Gets the option's name for its messages, or the quoted key when the value comes from the
    // file, and throws UsageError for a value it does not take.
    Setter set;
    // Its presence has two more effects: ReadArgs records where the value came from, and
    // RunSettingsLines prints a line for the row.
    Shower show;  // the run setting as check shows it; null for no run setting
};

namespace {

// The vector is built on first use and then stays, so the row pointers that Find hands out remain
// valid. The order of the rows is their order in the help, the man page and the settings list. The
// functions in the rows capture nothing, which lets them convert to plain function pointers;
// whatever they need to know or change has to come in through s. A file key must stand in one row,
// since MergeWithFile looks rows up by it.
const std::vector<OptionRow>& Table()
{
    using F = FileValueForm;
    static const std::vector<OptionRow> table = {
        {"--config", "FILE", kRun | kProbe | kCheck,
         "the configuration: {\"plugins\": [...], \"period_ms\": MS, \"threads\": N, "
         "\"devices\": [{\"type\", \"data_id\", \"ip\", \"port\", \"appSetting\", "
         "\"thresholdSetting\", ...}]} and the run options below that name a configuration key",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             const std::string path = NonEmpty(n, v);
             // One row serves three commands but has two destinations: a probe has options of its
             // own, while a run and check share those of Run(s). dump finds its --config in a
             // separate row further down.
             if (s.cl.kind == CommandLine::Kind::Probe)
                 s.cl.probe.config_path = path;
             else
                 Run(s).config_path = path;
         },
         nullptr},
        {"--rounds", "N", kRun | kCheck,
         "make N poll calls per device, then stop (default: until SIGINT or SIGTERM)", "rounds",
         F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // Starts at 1, because a run without an end is expressed by leaving rounds empty;
             // Finish reads the same optional to decide whether MQTT messages may be retained.
             Run(s).rounds = UnsignedOption(n, v, 1, std::numeric_limits<uint32_t>::max());
         },
         [](const RunOptions& r) { return Number(r.rounds, "until stopped"); }},
        {"--period-ms", "MS", kRun | kCheck,
         "poll period of every device (default: the configuration's \"period_ms\", else 1000)",
         "period_ms", F::ReadByConfig, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).period_ms = static_cast<uint32_t>(UnsignedOption(n, v, 0, 86400000));
         },
         [](const RunOptions& r) { return Number(r.period_ms, "1000"); }},
        {"--threads", "N|auto", kRun | kCheck,
         "worker threads (default: the configuration's \"threads\", else one per device, at "
         "most as many as auto gives); auto: one per core devhost may run on (nproc), at least "
         "16",
         "threads", F::ReadByConfig, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // "auto" is turned into a number at once, held to the same 256 as an explicit count,
             // so what the settings list shows is that number and not the word.
             Run(s).threads =
                 v == "auto" ? std::min(Scheduler::ThreadsForCores(OnlineCores()), 256u)
                             : static_cast<uint32_t>(UnsignedOption(n, v, 1, 256));
         },
         [](const RunOptions& r) { return Number(r.threads, "one per device, at most auto's"); }},
        {"--max-sockets", "N", kRun | kCheck,
         "device sockets open at once (default " + std::to_string(kDefaultDeviceSocketBudget) +
             ", at most " + std::to_string(kMaxDeviceSocketBudget) +
             "); a connect beyond it fails, as does one whose socket would be numbered 1024 or "
             "more (libmodbus's select() cannot wait on it)",
         "max_sockets", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).max_sockets =
                 static_cast<uint32_t>(UnsignedOption(n, v, 1, kMaxDeviceSocketBudget));
         },
         [](const RunOptions& r) {
             // The string made by to_string lives until the end of the full expression. By then
             // Number has copied the text into its result, so the pointer from c_str() is not used
             // after its string is gone.
             return Number(r.max_sockets, std::to_string(kDefaultDeviceSocketBudget).c_str());
         }},
        {"--workdir", "DIR", kRun | kProbe | kCheck,
         "working directory of the devices: their definition files are looked up in DIR/ini/ "
         "(default: the current directory)",
         "workdir", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             const std::string dir = NonEmpty(n, v);
             if (s.cl.kind == CommandLine::Kind::Probe)
                 s.cl.probe.workdir = dir;
             else
                 Run(s).workdir = dir;
         },
         [](const RunOptions& r) { return Or(r.workdir, "the current directory"); }},
        {"--history", "FILE", kRun | kCheck,
         std::string("SQLite history of every saved record (default: ") + kDefaultHistory +
             " in the working directory); check reads it, when it exists, for the devices' "
             "round times",
         "history.file", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).history_path = NonEmpty(n, v);
         },
         [](const RunOptions& r) { return Or(r.history_path, kDefaultHistory); }},
        {"--history-sync", "full|normal", kRun | kCheck,
         "full (the default): each group of records is on disk before it is reported stored, "
         "power cut included; normal: synced at checkpoints only, faster, survives a crash of "
         "devhost but a power cut may lose the last records reported stored",
         "history.sync", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // The two words are compared exactly; without this test "Full" would quietly select
             // normal in the comparison below.
             if (v != "full" && v != "normal")
                 throw UsageError("option " + n + " needs full or normal, got \"" + v + "\"");
             Run(s).history_sync_full = v == "full";
         },
         [](const RunOptions& r) { return std::string(r.history_sync_full ? "full" : "normal"); }},
        {"--history-group-ms", "MS", kRun | kCheck,
         "groups of records start at least MS milliseconds apart: records that come faster "
         "share one transaction and one sync, and are reported stored up to MS later "
         "(default: 100; 0: a group as soon as a record comes)",
         "history.group_ms", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).history_group_ms = static_cast<uint32_t>(UnsignedOption(n, v, 0, 60000));
         },
         [](const RunOptions& r) { return std::to_string(r.history_group_ms); }},
        {"--history-keep", "DURATION", kRun | kCheck,
         "keep the records of the last DURATION (7d, 12h, 30m, 45s)", "history.keep", F::Text,
         false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).history_keep = ParseDuration(v);
             // An empty history_keep otherwise means "for ever", so a duration that does not parse
             // has to throw here rather than leave the optional empty.
             if (!Run(s).history_keep)
                 throw UsageError("option " + n +
                                  " needs a duration such as 7d, 12h, 30m or 45s, got \"" + v +
                                  "\"");
         },
         [](const RunOptions& r) {
             return r.history_keep ? DurationText(*r.history_keep) : std::string("for ever");
         }},
        {"--history-keep-records", "N", kRun | kCheck,
         "keep the newest N records per device; with --history-keep, the stricter limit wins; "
         "the newest record is always kept",
         "history.keep_records", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // The upper bound is the largest signed 64-bit number, which is also the largest
             // integer SQLite can hold.
             Run(s).history_keep_records =
                 UnsignedOption(n, v, 1, std::numeric_limits<int64_t>::max());
         },
         [](const RunOptions& r) { return Number(r.history_keep_records, "all"); }},
        {"--history-damaged", "move|stop", kRun | kCheck,
         "a history file SQLite finds damaged at start: move (the default) moves it aside as "
         "FILE.damaged-TIME, says so and starts a new one; stop refuses to start",
         "history.damaged", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             if (v != "move" && v != "stop")
                 throw UsageError("option " + n + " needs move or stop, got \"" + v + "\"");
             Run(s).history_damaged_stop = v == "stop";
         },
         [](const RunOptions& r) { return std::string(r.history_damaged_stop ? "stop" : "move"); }},
        {"--events", "FILE", kRun | kProbe | kCheck,
         "write events as JSON lines to FILE (a file, /dev/null or a FIFO that has a reader), "
         "\"-\" for standard output (default: none)",
         "events.file", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // The "-" for standard output is stored like a path; Finish compares with it to keep
             // the plug-in's lines out of the events.
             const std::string path = NonEmpty(n, v);
             if (s.cl.kind == CommandLine::Kind::Probe)
                 s.cl.probe.events_path = path;
             else
                 Run(s).events_path = path;
         },
         [](const RunOptions& r) { return Or(r.events_path, "none"); }},
        {"--events-append", nullptr, kRun | kCheck,
         "add to the --events file instead of starting it anew (as a service that is restarted "
         "does)",
         "events.append", F::Flag, false, false,
         [](ParseState& s, const std::string&, const std::string&) { Run(s).events_append = true; },
         [](const RunOptions& r) { return std::string(r.events_append ? "yes" : "no"); }},
        {"--events-queue", "N", kRun | kCheck,
         "event lines kept while the --events reader is behind; beyond, the oldest are dropped "
         "and counted (default: 8192)",
         "events.queue", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).events_queue = static_cast<std::size_t>(UnsignedOption(n, v, 1, 1000000));
         },
         [](const RunOptions& r) { return std::to_string(r.events_queue); }},
        {"--command", "CODE[:PAYLOAD]", kRun | kCheck,
         "after its first poll call, send this control command to every device; repeatable, "
         "sent in the order given",
         "commands", F::TextList, true, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // Appended, since the order given is the order of sending. Entries from the file are
             // already in the list when the arguments are read; ReadArgs empties it before the
             // first one from the command line.
             Run(s).commands.push_back(ParseControlCommand(n, v));
         },
         [](const RunOptions& r) {
             std::vector<std::string> list;
             // Shows the text as it was entered, not one rebuilt from code and payload, so "7" and
             // "7:" can still be told apart.
             for (const ControlCommand& c : r.commands) list.push_back(c.text);
             return Joined(list);
         }},
        {"--query", "NAME", kRun | kCheck,
         "after each poll call, ask every device for the value NAME; repeatable", "queries",
         F::TextList, true, false,
         [](ParseState& s, const std::string&, const std::string& v) {
             Run(s).queries.push_back(v);
         },
         [](const RunOptions& r) { return Joined(r.queries); }},
        {"--shard", "K/N", kRun | kCheck,
         "drive only the devices whose data id % N == K (K counts from 0: --shard 0/3, 1/3 and "
         "2/3 share a site); a shard that owns no device warns and ends with exit status 2",
         "shard", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).shard = ParseShard(n, v);
         },
         [](const RunOptions& r) {
             return r.shard ? std::to_string(r.shard->index) + "/" + std::to_string(r.shard->count)
                            : std::string("every device");
         }},
        {"--host-name", "NAME", kRun | kCheck,
         "this host's name in MQTT topics and on the status page (default: the machine's host "
         "name)",
         "host_name", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).host_name = NonEmpty(n, v);
         },
         [](const RunOptions& r) { return Or(r.host_name, "the machine's host name"); }},
        {"--mqtt", "mqtt://HOST[:PORT]", kRun | kCheck,
         "publish to this MQTT broker (port default 1883; mqtts:// for TLS, port default 8883): "
         "PREFIX<id>/values after each round, PREFIX<id>/alarm on each alarm change, and "
         "retained PREFIX<id>/status, PREFIX<id>/meta and PREFIX_host/<host name>; on every "
         "connection the host's online, then every device's status; a run with --rounds "
         "publishes nothing retained",
         "mqtt.url", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // Starts from the broker settings already present, if any, so a URL on the command
             // line over one from the file changes TLS, host and port and leaves the rest of
             // MqttOptions as it was.
             MqttOptions m = Run(s).mqtt.value_or(MqttOptions());
             ParseMqttUrl(n, v, m);
             Run(s).mqtt = m;
         },
         [](const RunOptions& r) {
             return r.mqtt ? std::string(r.mqtt->tls ? "mqtts://" : "mqtt://") + r.mqtt->host +
                                 ":" + std::to_string(r.mqtt->port)
                           : std::string("off");
         }},
        {"--mqtt-auth", "FILE", kRun | kCheck,
         "user name (first line) and password (second line) for the broker; the file must not "
         "be open to group or others. \"credential:NAME\" (or a bare NAME while "
         "$CREDENTIALS_DIRECTORY is set) reads NAME from the service's systemd credentials "
         "(LoadCredential=), so that the file can stay root's; without this option, the "
         "credential mqtt-auth when the service has one",
         "mqtt.auth", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // Parked in ParseState, because there may be no MqttOptions to write to yet: --mqtt
             // can come later or from the other source. The setters for prefix, queue, layout,
             // discovery and the TLS files do the same, and Finish puts the values in place.
             s.mqtt_auth = NonEmpty(n, v);
         },
         [](const RunOptions& r) {
             return r.mqtt ? Or(r.mqtt->auth_path, "none") : std::string("none");
         }},
        {"--mqtt-prefix", "PREFIX", kRun | kCheck, "topic prefix (default: devhost/)",
         "mqtt.prefix", F::Text, false, false,
         [](ParseState& s, const std::string&, const std::string& v) { s.mqtt_prefix = v; },
         [](const RunOptions& r) {
             // With MQTT off, a newly made MqttOptions supplies the default, so the list shows
             // what the struct really starts with instead of a second copy of it.
             return r.mqtt ? r.mqtt->prefix : MqttOptions().prefix;
         }},
        {"--mqtt-queue", "N", kRun | kCheck,
         "messages kept while the broker is away; beyond, the oldest are dropped and counted "
         "(default: 10000)",
         "mqtt.queue", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.mqtt_queue = UnsignedOption(n, v, 1, 10000000);
         },
         [](const RunOptions& r) {
             return std::to_string(r.mqtt ? r.mqtt->queue_limit : MqttOptions().queue_limit);
         }},
        {"--mqtt-queue-bytes", "N", kRun | kCheck,
         "the queue's bound in bytes (topics and payloads; K, M or G for KiB, MiB, GiB), beside "
         "--mqtt-queue; beyond either the oldest are dropped and counted (default: 16M)",
         "mqtt.queue_bytes", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.mqtt_queue_bytes = ByteSizeOption(n, v);
         },
         [](const RunOptions& r) {
             // Listed in plain bytes, whatever form was entered: "16M" is shown as 16777216.
             return std::to_string(r.mqtt ? r.mqtt->queue_bytes : MqttOptions().queue_bytes);
         }},
        {"--mqtt-ca", "FILE", kRun | kCheck,
         "mqtts://: the CA certificate(s) the broker's certificate must chain to; the broker's "
         "name is checked against its certificate",
         "mqtt.ca", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.mqtt_ca = NonEmpty(n, v);
         },
         [](const RunOptions& r) {
             return r.mqtt ? Or(r.mqtt->ca_path, "none") : std::string("none");
         }},
        {"--mqtt-cert", "FILE", kRun | kCheck,
         "mqtts://: a client certificate for the broker (with --mqtt-key)", "mqtt.cert", F::Text,
         false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.mqtt_cert = NonEmpty(n, v);
         },
         [](const RunOptions& r) {
             return r.mqtt ? Or(r.mqtt->cert_path, "none") : std::string("none");
         }},
        {"--mqtt-key", "FILE", kRun | kCheck, "mqtts://: the client certificate's private key",
         "mqtt.key", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.mqtt_key = NonEmpty(n, v);
         },
         [](const RunOptions& r) {
             return r.mqtt ? Or(r.mqtt->key_path, "none") : std::string("none");
         }},
        {"--mqtt-layout", "json|flat", kRun | kCheck,
         "json (the default): one PREFIX<id>/values message a round; flat: PREFIX<id>/<signal> "
         "with the bare number, a topic a named signal",
         "mqtt.layout", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             if (v == "json")
                 s.mqtt_layout = MqttOptions::Layout::Json;
             else if (v == "flat")
                 s.mqtt_layout = MqttOptions::Layout::Flat;
             else
                 throw UsageError("option " + n + " needs json or flat, got \"" + v + "\"");
         },
         [](const RunOptions& r) {
             return std::string(r.mqtt && r.mqtt->layout == MqttOptions::Layout::Flat ? "flat"
                                                                                     : "json");
         }},
        {"--mqtt-discovery", "PREFIX", kRun | kCheck,
         "publish Home Assistant discovery configs (retained) under PREFIX (usually "
         "homeassistant), one per named signal, with its unit, device and state class, a device "
         "block per field device and availability from the host and device status topics",
         "mqtt.discovery", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             const std::string p = NonEmpty(n, v);
             // "+" and "#" are wildcards in MQTT and may not occur in a topic that is published
             // to; a slash at either end would add an empty topic level. NonEmpty has run before,
             // so front() and back() have a character to look at.
             if (p.find_first_of("+#") != std::string::npos || p.front() == '/' || p.back() == '/')
                 throw UsageError("option " + n + " needs a topic prefix without wildcards or a "
                                  "leading or trailing '/' (usually homeassistant), got \"" +
                                  p + "\"");
             s.mqtt_discovery = p;
         },
         [](const RunOptions& r) {
             return r.mqtt ? Or(r.mqtt->discovery_prefix, "off") : std::string("off");
         }},
        {"--mqtt-commands", nullptr, kRun | kCheck,
         "take commands and queries over MQTT: subscribe to PREFIX<id>/command and answer on "
         "PREFIX<id>/command/result; the broker's ACLs decide who may command (see docs/api.md)",
         "mqtt.commands", F::Flag, false, false,
         [](ParseState& s, const std::string&, const std::string&) { Run(s).mqtt_commands = true; },
         [](const RunOptions& r) { return std::string(r.mqtt_commands ? "yes" : "no"); }},
        {"--http", "ADDR:PORT", kRun | kCheck,
         "serve metrics (/metrics), the status page (/) and /status.json here (port 0: a free "
         "port, named on standard error; an IPv6 address in brackets: [::1]:9464); off by "
         "default. Reads carry no authentication: an address other than loopback is warned "
         "about",
         "http.listen", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             const auto hp = HostAndPort(n, v, 0);
             // Builds the whole struct anew, with 64 connections and no token file. The values of
             // --http-max-connections and --http-token therefore wait in ParseState until Finish;
             // written here directly, they would be lost when --http came after them.
             Run(s).http = HttpOptions{hp.first, hp.second, 64, ""};
         },
         [](const RunOptions& r) {
             if (!r.http) return std::string("off");
             // HostAndPort took the brackets off, so an address with a colon in it gets them back:
             // "::1" and 9464 are shown as "[::1]:9464", a form the option itself accepts.
             const bool v6 = r.http->address.find(':') != std::string::npos;
             return (v6 ? "[" + r.http->address + "]" : r.http->address) + ":" +
                    std::to_string(r.http->port);
         }},
        {"--http-max-connections", "N", kRun | kCheck,
         "connections the listener holds at once (default 64); at the cap a new one closes the "
         "one idle longest",
         "http.max_connections", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.http_max_connections = UnsignedOption(n, v, 1, 4096);
         },
         [](const RunOptions& r) {
             return std::to_string(r.http ? r.http->max_connections : HttpOptions().max_connections);
         }},
        {"--http-token", "FILE", kRun | kCheck,
         "the bearer token (first line, 16 characters or more) that writes over HTTP need; the "
         "file must not be open to group or others; without it, writes are off (403)",
         "http.token", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.http_token = NonEmpty(n, v);
         },
         [](const RunOptions& r) {
             return r.http ? Or(r.http->token_path, "none") : std::string("none");
         }},
        {"--plugin-log", "WHERE", kRun | kCheck,
         "the plug-in's own lines: stdout (left alone; the default), events (as \"plugin_log\" "
         "events; the default with --events -) or stderr (each line prefixed)",
         "plugin_log", F::Text, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             if (v == "stdout")
                 Run(s).plugin_log = PluginLogTo::Stdout;
             else if (v == "events")
                 Run(s).plugin_log = PluginLogTo::Events;
             else if (v == "stderr")
                 Run(s).plugin_log = PluginLogTo::Stderr;
             else
                 throw UsageError("option " + n + " needs events, stderr or stdout, got \"" + v +
                                  "\"");
             s.plugin_log_given = true;
         },
         [](const RunOptions& r) { return std::string(PluginLogText(r.plugin_log)); }},
        {"--status-every", "S", kRun | kCheck,
         "in a run without --rounds, every S seconds a line per device whose state changed and "
         "a total line on standard error (default 60, 0: never)",
         "status_every", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).status_every_s = static_cast<uint32_t>(UnsignedOption(n, v, 0, 86400));
         },
         [](const RunOptions& r) { return Number(r.status_every_s, "60"); }},
        {"--no-spread", nullptr, kRun | kCheck,
         "poll every device first at once, not each at a point of the period of its own (its "
         "data id's)",
         "spread", F::NegatedFlag, false, false,
         [](ParseState& s, const std::string&, const std::string&) { Run(s).spread = false; },
         [](const RunOptions& r) { return std::string(r.spread ? "no" : "yes"); }},
        {"--stop-grace", "SECONDS", kRun | kCheck,
         "after SIGINT or SIGTERM, wait at most this long for calls under way, then end without "
         "them (default: 2); a second signal ends the wait at once",
         "stop_grace", F::Number, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             Run(s).stop_grace = SecondsOption(n, v, 3600);
         },
         [](const RunOptions& r) { return GraceText(r.stop_grace); }},

        // dump
        {"--history", "FILE", kDump, "the history file to read (needed)", nullptr, F::None,
         false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.cl.dump.history_path = NonEmpty(n, v);
         },
         nullptr},
        {"--device", "ID", kDump | kProbe | kClient,
         "only the device with this data id (dump: without it, a first line lists the devices "
         "with their numbers of records; command and query: the device to ask)",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             const auto id = static_cast<uint32_t>(
                 UnsignedOption(n, v, 0, std::numeric_limits<uint32_t>::max()));
             // Start fixed the kind before any option was read, so it can decide here whose
             // options get the id. The fields are optional because 0 is a valid data id and cannot
             // stand for "not given".
             if (s.cl.kind == CommandLine::Kind::Command || s.cl.kind == CommandLine::Kind::Query)
                 s.cl.client.device = id;
             else if (s.cl.kind == CommandLine::Kind::Probe)
                 s.cl.probe.device = id;
             else
                 s.cl.dump.device = id;
         },
         nullptr},
        {"--json", nullptr, kDump | kProbe,
         "one JSON object per record (probe: per device, with its values or registers)", nullptr,
         F::None, false, false,
         [](ParseState& s, const std::string&, const std::string&) {
             if (s.cl.kind == CommandLine::Kind::Probe)
                 s.cl.probe.json = true;
             else
                 s.cl.dump.format = DumpOptions::Format::Json;
         },
         nullptr},
        {"--url", "URL", kClient, "the running devhost's listener: http://HOST:PORT", nullptr,
         F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.cl.client.url = NonEmpty(n, v);
         },
         nullptr},
        {"--token-file", "FILE", kClient,
         "the file with the bearer token of the devhost's --http-token (first line); a command "
         "needs it",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.cl.client.token_path = NonEmpty(n, v);
         },
         nullptr},
        {"--csv", nullptr, kDump, "one row per record, a column per register", nullptr, F::None,
         false, false,
         [](ParseState& s, const std::string&, const std::string&) {
             s.cl.dump.format = DumpOptions::Format::Csv;
         },
         nullptr},
        {"--since", "TIME", kDump,
         "records saved at or after this local time (YYYY-MM-DD[THH:MM[:SS]])", nullptr, F::None,
         false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             // Keeps the full form that ParseLocalTime builds, so "2024-03-05" asks for records
             // from 2024-03-05T00:00:00.000 on.
             s.cl.dump.since = ParseLocalTime(v);
             if (!s.cl.dump.since)
                 throw UsageError("option " + n +
                                  " needs a local time YYYY-MM-DD[THH:MM[:SS]], got \"" + v +
                                  "\"");
         },
         nullptr},
        {"--last", "N", kDump, "the newest N of those records", nullptr, F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.cl.dump.last = UnsignedOption(n, v, 1, std::numeric_limits<int64_t>::max());
         },
         nullptr},
        {"--alarms", nullptr, kDump,
         "the alarm journal (raise, clear, acknowledge) in place of the records; with --device, "
         "--since, --json and --csv only",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string&, const std::string&) { s.cl.dump.alarms = true; },
         nullptr},
        {"--signals", nullptr, kDump,
         "each record's named signals, from the devices of --config FILE, in place of its "
         "registers",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string&, const std::string&) { s.cl.dump.signals = true; },
         nullptr},
        {"--config", "FILE", kDump, "the configuration whose devices' signals --signals shows",
         nullptr, F::None, false, false,
         [](ParseState& s, const std::string& n, const std::string& v) {
             s.cl.dump.config_path = NonEmpty(n, v);
         },
         nullptr},

        // Any command.
        {"--help", nullptr, kAnyCommand, "this text (also -h)", nullptr, F::None, false, false,
         [](ParseState& s, const std::string&, const std::string&) {
             // Overwrites the command: "devhost dump --help" ends up with the kind Help. ReadArgs
             // returns right after this call, so no later option is read under the changed kind.
             s.cl.kind = CommandLine::Kind::Help;
         },
         nullptr},
        {"--version", nullptr, kAnyCommand, "the version", nullptr, F::None, false, false,
         [](ParseState& s, const std::string&, const std::string&) {
             s.cl.kind = CommandLine::Kind::Version;
         },
         nullptr},
        // The OPTIONS section of the man page, made from this table at build time.
        {"--man-options", nullptr, kAnyCommand, "the man page's options as groff", nullptr,
         F::None, false, true,
         [](ParseState& s, const std::string&, const std::string&) {
             s.cl.kind = CommandLine::Kind::ManOptions;
         },
         nullptr},
    };
    return table;
}

// Name and command have to match together, so an option that belongs to another command counts as
// unknown: "devhost dump --rounds 3" gets a null pointer here and an error in ReadArgs.
const OptionRow* Find(const std::string& name, unsigned command)
{
    for (const OptionRow& o : Table())
        if (name == o.name && (o.commands & command) != 0) return &o;
    return nullptr;
}

// The first time a list option is met on the command line, it drops what the configuration
// file gave.
void ClearList(ParseState& s, const OptionRow& o)
{
    // The lists are found by name. Another repeatable option needs a line of its own here, or its
    // values from the command line would be added to those of the file instead of replacing them.
    if (std::string(o.name) == "--command") s.cl.run.commands.clear();
    if (std::string(o.name) == "--query") s.cl.run.queries.clear();
}

// Reads args (after the command word at first) into s; file settings may already be in it.
// Returns false when an option that ends the parse (--help, --version) was met.
bool ReadArgs(ParseState& s, const std::vector<std::string>& args, std::size_t first)
{
    const unsigned command = MaskOf(s.cl.kind);
    // An option given twice is refused rather than the last one silently winning; only the
    // options that add to a list may repeat. A list given on the command line replaces the
    // configuration file's.
    std::set<std::string> seen;
    // Set here and not in Start, because MergeWithFile fills origin with places in the file before
    // it calls this function.
    s.origin = "command line";
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") {
            s.cl.kind = CommandLine::Kind::Help;
            return false;
        }
        // Whatever does not begin with "--" is positional, a single dash included, so a negative
        // code needs no special form: in "devhost command ... -5" the "-5" becomes the code. One
        // such argument is taken, for command and query; a second finds what already filled and is
        // refused.
        if (arg.rfind("--", 0) != 0) {
            // command CODE[:PAYLOAD], query NAME
            if (command == kClient && s.cl.client.what.empty() && !arg.empty()) {
                s.cl.client.what = arg;
                continue;
            }
            throw UsageError("unexpected argument \"" + arg + "\"");
        }
        // Cut at the first "=", so a value may contain more of them: "--events=a=b" gives the name
        // "--events" and the value "a=b". Without one, eq is npos and the name is the whole
        // argument.
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool has_inline = eq != std::string::npos;
        const OptionRow* o = Find(name, command);
        // Ends the parse on the spot. Arguments after it are not looked at, and as both callers
        // return on false, Finish does not run: "devhost dump --help" works without --history. A
        // mistake that stands before it is still reported first.
        if (o != nullptr && (o->commands & kAnyCommand) == kAnyCommand && o->value_name == nullptr) {
            o->set(s, name, std::string());
            return false;
        }
        // insert tells whether the name is new. The answer serves twice: to refuse a repeated
        // option, and to find the moment when a list drops the file's values.
        const bool first_time = seen.insert(name).second;
        if ((o == nullptr || !o->repeatable) && !first_time)
            throw UsageError("option " + name + " is given more than once");
        if (o == nullptr) {
            if (s.cl.kind == CommandLine::Kind::Run)
                throw UsageError("unknown option \"" + name + "\"");
            throw UsageError("unknown option \"" + name + "\" for " + CommandName(s.cl.kind));
        }
        std::string value;
        if (o->value_name == nullptr) {
            if (has_inline) throw UsageError("option " + name + " takes no value");
        } else {
            // With no "=", eq + 1 would wrap round to 0 and give the whole argument;
            // substr(arg.size()) is valid and gives an empty string instead, which TakeValue
            // passes over in favour of the next argument.
            value = TakeValue(args, i, name, arg.substr(has_inline ? eq + 1 : arg.size()),
                              has_inline);
        }
        // Has to come before set, or the value just given would be dropped as well. At a second
        // --command first_time is false, and the list grows.
        if (o->repeatable && first_time) ClearList(s, *o);
        o->set(s, name, value);
        // Replaces the place in the file that MergeWithFile may have recorded, so a setting given
        // in both is listed as coming from the command line, which is the value that holds.
        if (o->show != nullptr) s.cl.run.origin[o->name] = s.origin;
    }
    return true;
}

// What can only be judged once every source is read.
void Finish(ParseState& s)
{
    CommandLine& cl = s.cl;
    // dump, probe, command and query return from their own branches, so the checks further down
    // apply to a run and to check alone.
    if (cl.kind == CommandLine::Kind::Dump) {
        if (cl.dump.history_path.empty()) throw UsageError("dump needs --history FILE");
        if (cl.dump.signals && cl.dump.config_path.empty())
            throw UsageError("dump --signals needs --config FILE (the devices' signals)");
        // Without --signals the configuration would be read by nobody, so it is refused instead of
        // being silently ignored.
        if (!cl.dump.signals && !cl.dump.config_path.empty())
            throw UsageError("dump --config FILE is for --signals");
        if (cl.dump.alarms && (cl.dump.signals || cl.dump.last))
            throw UsageError("dump --alarms takes --device, --since, --json and --csv only");
        return;
    }
    if (cl.kind == CommandLine::Kind::Probe) {
        if (cl.probe.config_path.empty()) throw UsageError("probe needs --config FILE");
        return;
    }
    if (cl.kind == CommandLine::Kind::Command || cl.kind == CommandLine::Kind::Query) {
        const std::string name = CommandName(cl.kind);
        if (cl.client.url.empty()) throw UsageError(name + " needs --url http://HOST:PORT");
        if (!cl.client.device) throw UsageError(name + " needs --device ID");
        if (cl.client.what.empty())
            throw UsageError(cl.kind == CommandLine::Kind::Command ? "command needs CODE[:PAYLOAD]"
                                                                   : "query needs a NAME");
        // Parsed this late because ReadArgs stores the positional word in the same way for both
        // commands; a query's name needs no parsing and stays as text.
        if (cl.kind == CommandLine::Kind::Command)
            cl.client.command = ParseControlCommand("command", cl.client.what);
        return;
    }
    RunOptions& r = cl.run;
    // ParseCommandLine calls Finish for a missing path and counts on this throw: the checks below
    // would judge settings before the file's share of them is known.
    if (r.config_path.empty())
        throw UsageError(cl.kind == CommandLine::Kind::Check ? "check needs --config FILE"
                                                             : "--config FILE is required");
    if (r.mqtt) {
        if (s.mqtt_auth) r.mqtt->auth_path = *s.mqtt_auth;
        // The service's unit names the credential; nothing else needs to.
        if (!s.mqtt_auth) {
            // Looked up just when neither source names a file, so an explicit --mqtt-auth wins. No
            // setter ran for this value, so its origin is written by hand; otherwise the settings
            // list would call the path a default.
            if (const auto credential = ServiceCredential(kMqttCredential)) {
                r.mqtt->auth_path = *credential;
                r.origin["--mqtt-auth"] = "$CREDENTIALS_DIRECTORY";
            }
        }
        // These assignments happen just for what was given, so the rest keeps the defaults of
        // MqttOptions.
        if (s.mqtt_prefix) r.mqtt->prefix = *s.mqtt_prefix;
        if (s.mqtt_queue) r.mqtt->queue_limit = static_cast<std::size_t>(*s.mqtt_queue);
        MqttOptions& m = *r.mqtt;
        if (s.mqtt_queue_bytes) m.queue_bytes = static_cast<std::size_t>(*s.mqtt_queue_bytes);
        if (s.mqtt_layout) m.layout = *s.mqtt_layout;
        if (s.mqtt_discovery) m.discovery_prefix = *s.mqtt_discovery;
        if (s.mqtt_ca) m.ca_path = *s.mqtt_ca;
        if (s.mqtt_cert) m.cert_path = *s.mqtt_cert;
        if (s.mqtt_key) m.key_path = *s.mqtt_key;
        if (!m.tls && (s.mqtt_ca || s.mqtt_cert || s.mqtt_key))
            throw UsageError("--mqtt-ca, --mqtt-cert and --mqtt-key are for an mqtts:// broker");
        // The CA is required and not optional, as without it there would be nothing to check the
        // broker's certificate against.
        if (m.tls && !s.mqtt_ca)
            throw UsageError("an mqtts:// broker needs --mqtt-ca FILE (the CA that signed its "
                             "certificate)");
        // The two differ when one was given without the other: a client certificate cannot be used
        // without its private key, nor the key without the certificate.
        if (s.mqtt_cert.has_value() != s.mqtt_key.has_value())
            throw UsageError("--mqtt-cert and --mqtt-key go together");
        // A run with an end publishes nothing that would outlive it.
        m.retain = !r.rounds;
    } else if (s.mqtt_auth || s.mqtt_prefix || s.mqtt_queue || s.mqtt_queue_bytes || s.mqtt_ca ||
               s.mqtt_cert || s.mqtt_key || s.mqtt_discovery || s.mqtt_layout) {
        // Can be judged only after both sources are read: a URL in the file is enough for a
        // companion on the command line, and the other way round.
        throw UsageError("--mqtt-auth, --mqtt-prefix, --mqtt-queue and the other --mqtt-* "
                         "options need --mqtt URL");
    }
    if (r.mqtt_commands && !r.mqtt) throw UsageError("--mqtt-commands needs --mqtt URL");
    if (r.http) {
        if (s.http_max_connections)
            r.http->max_connections = static_cast<std::size_t>(*s.http_max_connections);
        if (s.http_token) r.http->token_path = *s.http_token;
    } else if (s.http_max_connections || s.http_token) {
        throw UsageError("--http-max-connections and --http-token need --http ADDR:PORT");
    }
    // With the events on standard output, the plug-in's lines must not share it.
    const bool events_on_stdout = r.events_path == "-";
    // Must stand before the next test. With the default moved to events first, that test refuses
    // stdout where it was asked for by name and leaves a plain "--events -" alone.
    if (!s.plugin_log_given && events_on_stdout) r.plugin_log = PluginLogTo::Events;
    if (events_on_stdout && r.plugin_log == PluginLogTo::Stdout)
        throw UsageError("--plugin-log stdout with --events - would mix the plug-in's lines "
                         "into the events; use --plugin-log events or stderr");
    // The plug-in's lines would become events, and without an events path there is nowhere to
    // write them.
    if (r.plugin_log == PluginLogTo::Events && r.events_path.empty())
        throw UsageError("--plugin-log events needs --events FILE or --events -");
    if (cl.kind == CommandLine::Kind::Check) {
        // Copied after both sources are merged, so a working directory or history file that stands
        // in the configuration file alone reaches check as well.
        cl.check.config_path = r.config_path;
        cl.check.workdir = r.workdir;
        cl.check.history_path = r.history_path;
    }
}

// Both passes begin here with the same arguments and so agree on the command and on where its
// options start. The command word counts in args[0] alone. Without one, the kind stays as a new
// CommandLine has it and reading begins at args[0]. "run" is not among the words: "devhost run"
// fails in ReadArgs as an unexpected argument.
ParseState Start(const std::vector<std::string>& args, std::size_t& first)
{
    ParseState s;
    s.cl.args = args;
    first = 0;
    if (!args.empty()) {
        for (const auto kind : {CommandLine::Kind::Dump, CommandLine::Kind::Probe,
                                CommandLine::Kind::Check, CommandLine::Kind::Command,
                                CommandLine::Kind::Query})
            if (args[0] == CommandName(kind)) {
                s.cl.kind = kind;
                first = 1;
            }
    }
    return s;
}

// Text wrapped to width columns, every line after the first indented by indent.
std::string Wrapped(const std::string& text, std::size_t first_column, std::size_t indent,
                    std::size_t width)
{
    std::string out, line;
    // The column at which the current output line begins: first_column at the start, since the
    // caller has printed up to there, and indent after each break. The text gathered in line does
    // not include it.
    std::size_t column = first_column;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        // Two blanks in a row yield an empty word; skipping it reduces them to one.
        if (word.empty()) continue;
        // The 1 is the blank before the word. From column 23 to a width of 79, 56 characters of
        // text fit on a line. The first word of a line is taken without this test, so a word
        // longer than the width stands alone and uncut instead of leaving an empty line before it.
        if (!line.empty() && column + line.size() + 1 + word.size() > width) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
            column = indent;
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The loop writes a line out when the next word does not fit, so the last one is still held in
    // line here.
    return out + line + "\n";
}

std::string Synopsis(const OptionRow& o)
{
    return std::string(o.name) + (o.value_name ? std::string(" ") + o.value_name : "");
}

// Shows where the setting goes in the file, at most two levels deep: "history.keep" gives
// [configuration: "history": {"keep"}], "events.append", a flag, gives {"append": true} inside
// "events", and --no-spread gives "spread": false. The help wraps this text together with the
// option's own.
std::string FileKeyNote(const OptionRow& o)
{
    if (o.file_key == nullptr) return "";
    const std::string key = o.file_key;
    const std::string value = o.file_form == FileValueForm::Flag          ? ": true"
                              : o.file_form == FileValueForm::NegatedFlag ? ": false"
                                                                          : "";
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) return " [configuration: \"" + key + "\"" + value + "]";
    return " [configuration: \"" + key.substr(0, dot) + "\": {\"" + key.substr(dot + 1) + "\"" +
           value + "}]";
}

// The help's entries of the options of one command: "  --name VALUE  help..." in two columns.
std::string HelpEntries(unsigned command, unsigned already)
{
    constexpr std::size_t kHelpColumn = 23;
    constexpr std::size_t kWidth = 79;
    std::string out;
    std::vector<std::string> as_above;
    for (const OptionRow& o : Table()) {
        if (o.hidden || (o.commands & command) == 0) continue;
        // already holds the commands whose options were printed further up. A row shared with them
        // is just named in the closing "as above" line. The test goes by row and not by name:
        // dump's own --history has no bit of a run, so it is explained again with its different
        // meaning.
        if ((o.commands & already) != 0 && (o.commands & kAnyCommand) != kAnyCommand) {
            if (std::find(as_above.begin(), as_above.end(), o.name) == as_above.end())
                as_above.push_back(o.name);
            continue;
        }
        // The options of all commands are explained in the first section, where already is 0, and
        // left out of later ones without being named as above.
        if ((o.commands & kAnyCommand) == kAnyCommand && already != 0) continue;
        const std::string head = "  " + Synopsis(o);
        out += head;
        std::size_t column = head.size();
        // At least one blank must separate the option from its text. "  --rounds N" is 12 wide and
        // gets 11 blanks; "  --history-keep DURATION" is 25 wide, so its text starts on the next
        // line after 23 blanks. The test also keeps the subtraction below, which is unsigned, from
        // wrapping.
        if (column + 1 > kHelpColumn) {
            out += "\n";
            column = 0;
        }
        out += std::string(kHelpColumn - column, ' ');
        out += Wrapped(o.help + FileKeyNote(o), kHelpColumn, kHelpColumn, kWidth);
    }
    if (!as_above.empty()) {
        std::string names;
        for (const std::string& n : as_above) names += (names.empty() ? "" : ", ") + n;
        // The two blanks already written are why the wrapping starts at column 2; further lines
        // are indented by 4 to set them off from the entries.
        out += "  " + Wrapped(names + ": as above", 2, 4, kWidth);
    }
    return out;
}

// Text for groff: a backslash, a minus (which would be a hyphen), a dot or quote at a line's
// start all escaped.
std::string Groff(const std::string& text)
{
    // The result is built in one pass over the characters, so the backslashes added here are not
    // escaped a second time.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // groff takes a line that begins with a dot or a quote as a request and would not print it.
    // The \& prints nothing but holds the first place. Looking at the start of the text is enough
    // as long as the text has no line breaks.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The counterpart of HelpEntries for groff, with the same two masks. groff does the wrapping, so a
// help text goes out as a single line. Options of all commands overlap any non-zero already and so
// drop out of the later sections, unnamed, as they do in the help.
std::string ManEntries(unsigned command, unsigned already)
{
    std::string out;
    std::vector<std::string> as_above;
    for (const OptionRow& o : Table()) {
        if (o.hidden || (o.commands & command) == 0) continue;
        if ((o.commands & already) != 0) {
            if ((o.commands & kAnyCommand) != kAnyCommand &&
                std::find(as_above.begin(), as_above.end(), o.name) == as_above.end())
                as_above.push_back(o.name);
            continue;
        }
        out += ".TP\n";
        // .BI sets its arguments in bold and italic by turns and joins them without a blank, so
        // the blank has to stand inside the quotes: .BI \-\-rounds " N".
        out += o.value_name ? ".BI " + Groff(o.name) + " \" " + Groff(o.value_name) + "\"\n"
                            : ".B " + Groff(o.name) + "\n";
        out += Groff(o.help + FileKeyNote(o)) + "\n";
    }
    if (!as_above.empty()) {
        out += ".PP\nAlso\n";
        for (std::size_t i = 0; i < as_above.size(); ++i)
            out += ".B " + Groff(as_above[i]) + (i + 1 < as_above.size() ? "\n" : "\n");
        out += "as above.\n";
    }
    return out;
}

}  // namespace

// Final for dump, probe, command and query. A run or check comes back unfinished: its config_path
// can be used to load the file, but the file's settings, the combinations and the defaults that
// depend on other options wait for MergeWithFile, which needs the same args. A single value that a
// setter refuses throws UsageError already here.
CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    std::size_t first = 0;
    ParseState s = Start(args, first);
    if (!ReadArgs(s, args, first)) return s.cl;
    // A run's settings may come from its configuration file as well: MergeWithFile judges
    // them together.
    if (s.cl.kind == CommandLine::Kind::Run || s.cl.kind == CommandLine::Kind::Check) {
        // With an empty path Finish throws, so control does not go on from here and the caller
        // gets no run without a configuration.
        if (s.cl.run.config_path.empty()) Finish(s);  // says what is missing
        s.cl.check.args = args;
        // These copies know the arguments alone; in a check, Finish writes them again from the
        // merged settings.
        s.cl.check.config_path = s.cl.run.config_path;
        s.cl.check.workdir = s.cl.run.workdir;
        s.cl.check.history_path = s.cl.run.history_path;
        return s.cl;
    }
    Finish(s);
    return s.cl;
}

// Begins with a new ParseState instead of the result of ParseCommandLine, because the arguments
// have to be applied over the file's values. With "rounds": 10 in the file and "--rounds 3", the
// setter runs twice and 3 stays. Finish comes last, so a broker URL from the file and --mqtt-auth
// from the command line are judged together.
CommandLine MergeWithFile(const std::vector<std::string>& args, const HostConfig& config)
{
    std::size_t first = 0;
    ParseState s = Start(args, first);
    const CommandLine::Kind kind = s.cl.kind;
    for (const FileSetting& f : config.run_settings) {
        const OptionRow* o = nullptr;
        for (const OptionRow& row : Table())
            if (row.file_key != nullptr && f.key == row.file_key) o = &row;
        // A key without a row has no setter to take its value, so it is an error at its place in
        // the file and is not skipped.
        if (o == nullptr) throw ConfigError(f.place + ": \"" + f.key + "\" is no run option");
        s.origin = f.place;
        // A list in the file has several values; each goes through the setter as a repeated option
        // would, and they add up in the file's order.
        for (const std::string& v : f.values) {
            try {
                // The quoted key is passed as the name, so that the setter's message speaks of
                // what the file says and not of an option the user never typed.
                o->set(s, "\"" + f.key + "\"", v);
            } catch (const UsageError& e) {
                std::string what = e.what();
                // "option " has 7 characters. Cutting it turns: option "history.keep" needs a
                // duration, into: "history.keep" needs a duration, with the place in the file put
                // before it. A message that begins otherwise is kept whole.
                if (what.rfind("option ", 0) == 0) what.erase(0, 7);
                throw ConfigError(f.place + ": " + what);
            }
        }
        // A setting with no values, such as an empty list, changes nothing, so it stays listed as
        // a default.
        if (!f.values.empty()) s.cl.run.origin[o->name] = f.place;
    }
    if (!ReadArgs(s, args, first)) return s.cl;
    s.cl.kind = kind;
    Finish(s);
    s.cl.check.args = args;
    return s.cl;
}

// Derived from the table, so a new row with a file key turns up here without a second list to
// maintain. The vector is made on the first call, and the reference stays valid after it.
const std::vector<FileKey>& RunFileKeys()
{
    static const std::vector<FileKey> keys = [] {
        std::vector<FileKey> k;
        for (const OptionRow& o : Table())
            if (o.file_key != nullptr) k.push_back(FileKey{o.file_key, o.file_form, o.name});
        return k;
    }();
    return keys;
}

// Gives lines such as "--rounds until stopped (default)" or "--no-spread yes (command line)"; a
// value from the file carries its place there. An option without an entry in origin was set by
// neither source. dump's rows have no show, so --history and --config are not listed a second time
// for it.
std::vector<std::string> RunSettingsLines(const RunOptions& options)
{
    std::vector<std::string> lines;
    for (const OptionRow& o : Table()) {
        if (o.show == nullptr) continue;
        const auto from = options.origin.find(o.name);
        std::string line = std::string(o.name) + " " + o.show(options);
        line += from == options.origin.end() ? " (default)" : " (" + from->second + ")";
        lines.push_back(line);
    }
    return lines;
}

// Start compares the first argument with these same words, so changing one here changes what the
// user has to type as well as the messages.
std::string CommandName(CommandLine::Kind kind)
{
    switch (kind) {
        case CommandLine::Kind::Dump: return "dump";
        case CommandLine::Kind::Probe: return "probe";
        case CommandLine::Kind::Check: return "check";
        case CommandLine::Kind::Command: return "command";
        case CommandLine::Kind::Query: return "query";
        default: return "run";
    }
}

unsigned OnlineCores()
{
    // A process pinned to a few cores (taskset, a service's CPUAffinity, a container's cpuset)
    // runs on those only: a thread for each of the others would only wait for a turn.
    cpu_set_t set;
    CPU_ZERO(&set);
    // The 0 stands for the caller itself. A cpu_set_t has room for 1024 processors, and the call
    // fails where the kernel's own mask is larger; the count of processors online is then the next
    // best answer.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell; falling back to 1 keeps the result fit for sizing a
    // pool of threads.
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// The second argument of each HelpEntries call names the commands printed above it, so the order
// of the sections and the masks belong together: with probe moved above dump, its "as above" would
// point to options not shown yet. The usage lines and the prose are written by hand; a new row in
// the table shows up in the entries but not in them.
std::string HelpText()
{
    return std::string(
               "usage: devhost --config FILE [options]\n"
               "       devhost dump --history FILE [--device ID] [--json | --csv] [--since TIME]\n"
               "                    [--last N] [--signals --config FILE]\n"
               "       devhost dump --history FILE --alarms [--device ID] [--since TIME]\n"
               "                    [--json | --csv]\n"
               "       devhost probe --config FILE [--device ID] [--workdir DIR] [--events FILE]\n"
               "       devhost check --config FILE [options of a run]\n"
               "       devhost command --url http://HOST:PORT --token-file FILE --device ID\n"
               "                       CODE[:PAYLOAD]\n"
               "       devhost query --url http://HOST:PORT --device ID NAME\n"
               "\n"
               "Loads the device plug-ins named in FILE and drives their devices as the site\n"
               "controller does: Init and InitSetting with each device's JSON object, the newest\n"
               "record of its history back through LoadFromCache, then RefreshStatus once per\n"
               "period, each device on its own schedule, on a bounded pool of threads.\n"
               "\n"
               "Options:\n") +
           HelpEntries(kRun, 0) +
           "\n"
           "An option marked [configuration: ...] may be given in the --config file instead;\n"
           "the command line overrides the file. Relative paths on the command line, in\n"
           "those keys and plug-in paths in the configuration are taken from the directory\n"
           "that devhost is started in. A plug-in named by its bare file name is looked up\n"
           "in the plug-in folder beside devhost (PREFIX/lib/krv/plugins for\n"
           "PREFIX/bin/devhost) first, then by the system's loader.\n"
           "\n"
           "Output: the plug-ins' own lines on standard output (see --plugin-log); progress and a\n"
           "closing summary on standard error, each line with its local time; events (\"poll\",\n"
           "\"record\", \"history\", \"threshold\", \"threshold_state\", \"ao_report\", \"command\",\n"
           "\"query\", \"cache_restored\", \"set_up\", \"plugin_log\", \"error\", ...) to the\n"
           "--events file.\n"
           "\n"
           "SIGINT and SIGTERM stop devhost (see --stop-grace); SIGHUP reopens the --events\n"
           "file, appending (for logrotate, after it moved the file away). Run by systemd\n"
           "(Type=notify), devhost reports READY=1, STOPPING=1 and watchdog pings.\n"
           "\n"
           "dump prints the records of a history file, oldest first: origin (poll or\n"
           "restore), the time stamp and every register with its address and value. Its\n"
           "options:\n" +
           HelpEntries(kDump, kRun) +
           "\n"
           "check loads the plug-ins and sets every device up (Init, InitSetting) without\n"
           "polling or writing history, prints what each device will do and the run options\n"
           "as the configuration file and its own command line set them, and warns about\n"
           "what is probably not meant; exit status 0 clean, 1 errors, 4 warnings only. It\n"
           "takes the options of a run.\n"
           "\n"
           "probe sets up every device of FILE (or only --device ID) and makes one poll call\n"
           "for each, in the foreground, with no history read or written and events only with\n"
           "--events; it prints, per device, the round time or where and why the round failed.\n"
           "Its exit status is 0 only when every device completed its round (3 otherwise, 2\n"
           "when a device could not be set up, 1 for bad input). Its options:\n" +
           HelpEntries(kProbe, kRun | kDump) +
           "\n"
           "command sends one command to one device of a running devhost (POST\n"
           "/api/devices/ID/commands; its --http-token), query asks one (GET\n"
           "/api/devices/ID/values/NAME); each prints the answer as JSON. Exit status 0 when\n"
           "the driver answered, 1 for bad input (a request the listener refused as such), 7\n"
           "when devhost cannot be reached, 8 when the token was refused, 9 for a device it\n"
           "does not drive, 10 when that device's queue is full, 11 when the device did not\n"
           "answer (in time, not driven, or its call raised). Their options:\n" +
           HelpEntries(kClient, kRun | kDump | kProbe) +
           "\n"
           "Exit status: 0 when every device was driven to the end, 1 for bad input (nothing\n"
           "is driven then), 2 when a device could not be set up and was not driven (or a\n"
           "--shard owns no device), 3 when a --rounds run ended with a device that completed\n"
           "no round, 4 when a stop left calls under way at the end of the stop grace, 5 when\n"
           "events could not be written (a failed write, or lines left to a writer still\n"
           "blocked at the end of the stop grace), 6 when a --rounds run's MQTT messages were\n"
           "not all delivered. Of several, the first of 1, 5, 4, 2, 3, 6.\n";
}

// Uses the same order and the same masks as HelpText, and the two have to be changed together. The
// first line is a comment to groff and does not appear on the printed page.
std::string ManOptionsText()
{
    return ".\\\" The options of devhost, made by devhost --man-options from its option table.\n" +
           ManEntries(kRun, 0) + ".SS \"devhost dump\"\n" + ManEntries(kDump, kRun) +
           ".SS \"devhost probe\"\n" + ManEntries(kProbe, kRun | kDump) +
           ".SS \"devhost command and devhost query\"\n" +
           ManEntries(kClient, kRun | kDump | kProbe) +
           ".SS \"devhost check\"\n"
           "takes the options of a run and shows the run options as the configuration file and "
           "its command line set them.\n";
}
std::string VersionText()
{
    return std::string("devhost ") + MIRELO_VERSION + "\n";
}

// Finish leaves history_path empty when no source names a file, so code that needs the actual name
// has to ask for it here.
std::string DefaultHistoryFileName()
{
    return kDefaultHistory;
}
