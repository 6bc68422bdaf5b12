#include "app/options.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>

#include "plugin_host/descriptor_budget.h"
#include "mirelo_version.h"

namespace {

constexpr const char* kDefaultHistory = "devhost-history.db";

// Splits "--name=value" and "--name value" alike; advances i past what it used.
std::string TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                      const std::string& inline_value, bool has_inline)
{
    if (has_inline) return inline_value;
    if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
    return args[++i];
}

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
    uint64_t unit = 1;
    if (!digits.empty()) {
        const char last = digits.back();
        if (last == 'K' || last == 'k') unit = 1024;
        if (last == 'M' || last == 'm') unit = 1024 * 1024;
        if (last == 'G' || last == 'g') unit = 1024 * 1024 * 1024;
        if (unit != 1) digits.pop_back();
    }
    const auto n = ParseUnsigned(digits, kMax);
    if (!n || *n * unit < kMin || *n * unit > kMax)
        throw UsageError("option " + name + " needs a size from 4K to 1G (bytes, or with K, M or "
                         "G), got \"" + value + "\"");
    return *n * unit;
}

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
    if (value.empty() || r.ec != std::errc() || r.ptr != end || !(seconds >= 0.0) ||
        seconds > max_seconds)
        throw UsageError("option " + name + " needs a number of seconds from 0 to " +
                         std::to_string(static_cast<long>(max_seconds)) + ", got \"" + value +
                         "\"");
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

ControlCommand ParseControlCommand(const std::string& value)
{
    ControlCommand c;
    c.text = value;
    const std::size_t colon = value.find(':');
    const std::string code = value.substr(0, colon);
    const auto n = ParseInt32(code);
    if (!n)
        throw UsageError("option --command needs CODE[:PAYLOAD] with a whole-number CODE, got \"" +
                         value + "\"");
    c.code = *n;
    if (colon != std::string::npos) c.payload = value.substr(colon + 1);
    return c;
}

Shard ParseShard(const std::string& value)
{
    const std::size_t slash = value.find('/');
    const auto index = ParseUnsigned(value.substr(0, slash), std::numeric_limits<uint32_t>::max());
    const auto count = slash == std::string::npos
                           ? std::nullopt
                           : ParseUnsigned(value.substr(slash + 1), 1000000);
    if (!index || !count || *count == 0 || *index >= *count)
        throw UsageError("option --shard needs K/N with 0 <= K < N (K counts from 0), got \"" +
                         value + "\"");
    return Shard{static_cast<uint32_t>(*index), static_cast<uint32_t>(*count)};
}

// "HOST:PORT" with a port number from min; a bracketed IPv6 address is not taken.
std::pair<std::string, uint16_t> HostAndPort(const std::string& name, const std::string& text,
                                             uint64_t min_port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("option " + name + " needs HOST:PORT, got \"" + text + "\"");
    const auto port = ParseUnsigned(text.substr(colon + 1), 65535);
    if (!port || *port < min_port)
        throw UsageError("option " + name + " needs a port from " + std::to_string(min_port) +
                         " to 65535, got \"" + text + "\"");
    return {text.substr(0, colon), static_cast<uint16_t>(*port)};
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
void ParseMqttUrl(const std::string& value, MqttOptions& m)
{
    m.tls = value.rfind("mqtts://", 0) == 0;
    const std::string scheme = m.tls ? "mqtts://" : "mqtt://";
    if (value.rfind(scheme, 0) != 0 || value.size() == scheme.size())
        throw UsageError("option --mqtt needs mqtt://HOST[:PORT] or mqtts://HOST[:PORT], got \"" +
                         value + "\"");
    const std::string rest = value.substr(scheme.size());
    if (rest.find_first_of("/@?#") != std::string::npos)
        throw UsageError("option --mqtt takes mqtt://HOST[:PORT] only (a user name and password "
                         "go in the --mqtt-auth file), got \"" + value + "\"");
    if (rest.find(':') == std::string::npos) {
        m.host = rest;
        m.port = m.tls ? 8883 : 1883;
        return;
    }
    const auto hp = HostAndPort("--mqtt", rest, 1);
    m.host = hp.first;
    m.port = hp.second;
}

}  // namespace

std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t max)
{
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end || v > max) return std::nullopt;
    return v;
}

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
    if (!n || *n == 0) return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*n * unit));
}

std::optional<std::string> ParseLocalTime(const std::string& text)
{
    static const std::regex form(
        R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{3}))?)?)?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    auto part = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    try {
        boost::gregorian::date check(static_cast<unsigned short>(part(1)),
                                     static_cast<unsigned short>(part(2)),
                                     static_cast<unsigned short>(part(3)));
        (void)check;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (part(4) > 23 || part(5) > 59 || part(6) > 59) return std::nullopt;
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", part(1), part(2),
                  part(3), part(4), part(5), part(6), part(7));
    return std::string(out);
}

std::optional<int32_t> ParseInt32(const std::string& text)
{
    int32_t v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v);
    if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    std::optional<std::string> mqtt_auth;
    std::optional<std::string> mqtt_prefix;
    std::optional<uint64_t> mqtt_queue;
    std::optional<uint64_t> mqtt_queue_bytes;
    std::optional<std::string> mqtt_ca, mqtt_cert, mqtt_key, mqtt_discovery;
    std::optional<MqttOptions::Layout> mqtt_layout;
    bool plugin_log_given = false;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "dump") {
        cl.kind = CommandLine::Kind::Dump;
        i = 1;
    } else if (!args.empty() && args[0] == "probe") {
        cl.kind = CommandLine::Kind::Probe;
        i = 1;
    } else if (!args.empty() && args[0] == "check") {
        cl.kind = CommandLine::Kind::Check;
        i = 1;
    }
    // An option given twice is refused rather than the last one silently winning; only the
    // options that add to a list may repeat.
    std::set<std::string> seen;
    const std::set<std::string> repeatable = {"--command", "--query"};
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            cl.kind = CommandLine::Kind::Help;
            return cl;
        }
        if (arg == "--version") {
            cl.kind = CommandLine::Kind::Version;
            return cl;
        }
        if (arg.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + arg + "\"");
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool has_inline = eq != std::string::npos;
        const std::string inline_value = has_inline ? arg.substr(eq + 1) : std::string();
        auto value = [&] { return TakeValue(args, i, name, inline_value, has_inline); };
        if (!repeatable.count(name) && !seen.insert(name).second)
            throw UsageError("option " + name + " is given more than once");

        if (cl.kind == CommandLine::Kind::Dump) {
            if (name == "--history")
                cl.dump.history_path = NonEmpty(name, value());
            else if (name == "--device")
                cl.dump.device = static_cast<uint32_t>(
                    UnsignedOption(name, value(), 0, std::numeric_limits<uint32_t>::max()));
            else if ((name == "--json" || name == "--csv") && has_inline)
                throw UsageError("option " + name + " takes no value");
            else if (name == "--json")
                cl.dump.format = DumpOptions::Format::Json;
            else if (name == "--csv")
                cl.dump.format = DumpOptions::Format::Csv;
            else if (name == "--since") {
                const std::string v = value();
                cl.dump.since = ParseLocalTime(v);
                if (!cl.dump.since)
                    throw UsageError("option --since needs a local time YYYY-MM-DD[THH:MM[:SS]], "
                                     "got \"" + v + "\"");
            } else if (name == "--signals")
                cl.dump.signals = true;
            else if (name == "--config")
                cl.dump.config_path = NonEmpty(name, value());
            else if (name == "--last")
                cl.dump.last = UnsignedOption(name, value(), 1, std::numeric_limits<int64_t>::max());
            else
                throw UsageError("unknown option \"" + name + "\" for dump");
            continue;
        }

        if (cl.kind == CommandLine::Kind::Check) {
            CheckOptions& c = cl.check;
            if (name == "--config")
                c.config_path = NonEmpty(name, value());
            else if (name == "--workdir")
                c.workdir = NonEmpty(name, value());
            else if (name == "--history")
                c.history_path = NonEmpty(name, value());
            else
                throw UsageError("unknown option \"" + name + "\" for check");
            continue;
        }

        if (cl.kind == CommandLine::Kind::Probe) {
            ProbeOptions& p = cl.probe;
            if (name == "--config")
                p.config_path = NonEmpty(name, value());
            else if (name == "--device")
                p.device = static_cast<uint32_t>(
                    UnsignedOption(name, value(), 0, std::numeric_limits<uint32_t>::max()));
            else if (name == "--workdir")
                p.workdir = NonEmpty(name, value());
            else if (name == "--events")
                p.events_path = NonEmpty(name, value());
            else
                throw UsageError("unknown option \"" + name + "\" for probe");
            continue;
        }

        RunOptions& r = cl.run;
        auto mqtt = [&r]() -> MqttOptions& {
            if (!r.mqtt) r.mqtt = MqttOptions();
            return *r.mqtt;
        };
        if (name == "--config")
            r.config_path = NonEmpty(name, value());
        else if (name == "--rounds")
            r.rounds = UnsignedOption(name, value(), 1, std::numeric_limits<uint32_t>::max());
        else if (name == "--period-ms")
            r.period_ms = static_cast<uint32_t>(UnsignedOption(name, value(), 0, 86400000));
        else if (name == "--threads")
            r.threads = static_cast<uint32_t>(UnsignedOption(name, value(), 1, 256));
        else if (name == "--max-sockets")
            r.max_sockets = static_cast<uint32_t>(
                UnsignedOption(name, value(), 1, kMaxDeviceSocketBudget));
        else if (name == "--workdir")
            r.workdir = NonEmpty(name, value());
        else if (name == "--history")
            r.history_path = NonEmpty(name, value());
        else if (name == "--history-sync") {
            const std::string v = value();
            if (v != "full" && v != "normal")
                throw UsageError("option --history-sync needs full or normal, got \"" + v + "\"");
            r.history_sync_full = v == "full";
        } else if (name == "--history-keep") {
            const std::string v = value();
            r.history_keep = ParseDuration(v);
            if (!r.history_keep)
                throw UsageError("option --history-keep needs a duration such as 7d, 12h, 30m or "
                                 "45s, got \"" + v + "\"");
        } else if (name == "--history-keep-records")
            r.history_keep_records =
                UnsignedOption(name, value(), 1, std::numeric_limits<int64_t>::max());
        else if (name == "--events")
            r.events_path = NonEmpty(name, value());
        else if (name == "--events-append") {
            if (has_inline) throw UsageError("option --events-append takes no value");
            r.events_append = true;
        } else if (name == "--command")
            r.commands.push_back(ParseControlCommand(value()));
        else if (name == "--query")
            r.queries.push_back(value());
        else if (name == "--plugin-log") {
            const std::string v = value();
            if (v == "stdout")
                r.plugin_log = PluginLogTo::Stdout;
            else if (v == "events")
                r.plugin_log = PluginLogTo::Events;
            else if (v == "stderr")
                r.plugin_log = PluginLogTo::Stderr;
            else
                throw UsageError("option --plugin-log needs events, stderr or stdout, got \"" + v +
                                 "\"");
            plugin_log_given = true;
        } else if (name == "--status-every")
            r.status_every_s = static_cast<uint32_t>(UnsignedOption(name, value(), 0, 86400));
        else if (name == "--stop-grace")
            r.stop_grace = SecondsOption(name, value(), 3600);
        else if (name == "--no-spread" && !has_inline)
            r.spread = false;
        else if (name == "--shard")
            r.shard = ParseShard(value());
        else if (name == "--host-name")
            r.host_name = NonEmpty(name, value());
        else if (name == "--mqtt")
            ParseMqttUrl(value(), mqtt());
        else if (name == "--mqtt-auth")
            mqtt_auth = NonEmpty(name, value());
        else if (name == "--mqtt-prefix")
            mqtt_prefix = value();
        else if (name == "--mqtt-queue")
            mqtt_queue = UnsignedOption(name, value(), 1, 10000000);
        else if (name == "--mqtt-queue-bytes")
            mqtt_queue_bytes = ByteSizeOption(name, value());
        else if (name == "--mqtt-ca")
            mqtt_ca = NonEmpty(name, value());
        else if (name == "--mqtt-cert")
            mqtt_cert = NonEmpty(name, value());
        else if (name == "--mqtt-key")
            mqtt_key = NonEmpty(name, value());
        else if (name == "--mqtt-discovery") {
            const std::string v = NonEmpty(name, value());
            if (v.find_first_of("+#") != std::string::npos || v.front() == '/' || v.back() == '/')
                throw UsageError("option --mqtt-discovery needs a topic prefix without wildcards "
                                 "or a leading or trailing '/' (usually homeassistant), got \"" +
                                 v + "\"");
            mqtt_discovery = v;
        } else if (name == "--mqtt-layout") {
            const std::string v = value();
            if (v == "json")
                mqtt_layout = MqttOptions::Layout::Json;
            else if (v == "flat")
                mqtt_layout = MqttOptions::Layout::Flat;
            else
                throw UsageError("option --mqtt-layout needs json or flat, got \"" + v + "\"");
        }
        else if (name == "--http") {
            const auto hp = HostAndPort(name, value(), 0);
            r.http = HttpOptions{hp.first, hp.second};
        } else
            throw UsageError("unknown option \"" + name + "\"");
    }

    if (cl.kind == CommandLine::Kind::Dump) {
        if (cl.dump.history_path.empty()) throw UsageError("dump needs --history FILE");
        if (cl.dump.signals && cl.dump.config_path.empty())
            throw UsageError("dump --signals needs --config FILE (the devices' signals)");
        if (!cl.dump.signals && !cl.dump.config_path.empty())
            throw UsageError("dump --config FILE is for --signals");
    } else if (cl.kind == CommandLine::Kind::Check) {
        if (cl.check.config_path.empty()) throw UsageError("check needs --config FILE");
    } else if (cl.kind == CommandLine::Kind::Probe) {
        if (cl.probe.config_path.empty()) throw UsageError("probe needs --config FILE");
    } else if (cl.run.config_path.empty()) {
        throw UsageError("--config FILE is required");
    } else if (cl.run.mqtt) {
        if (mqtt_auth) cl.run.mqtt->auth_path = *mqtt_auth;
        if (mqtt_prefix) cl.run.mqtt->prefix = *mqtt_prefix;
        if (mqtt_queue) cl.run.mqtt->queue_limit = static_cast<std::size_t>(*mqtt_queue);
        MqttOptions& m = *cl.run.mqtt;
        if (mqtt_queue_bytes) m.queue_bytes = static_cast<std::size_t>(*mqtt_queue_bytes);
        if (mqtt_layout) m.layout = *mqtt_layout;
        if (mqtt_discovery) m.discovery_prefix = *mqtt_discovery;
        if (mqtt_ca) m.ca_path = *mqtt_ca;
        if (mqtt_cert) m.cert_path = *mqtt_cert;
        if (mqtt_key) m.key_path = *mqtt_key;
        if (!m.tls && (mqtt_ca || mqtt_cert || mqtt_key))
            throw UsageError("--mqtt-ca, --mqtt-cert and --mqtt-key are for an mqtts:// broker");
        if (m.tls && !mqtt_ca)
            throw UsageError("an mqtts:// broker needs --mqtt-ca FILE (the CA that signed its "
                             "certificate)");
        if (mqtt_cert.has_value() != mqtt_key.has_value())
            throw UsageError("--mqtt-cert and --mqtt-key go together");
        m.retain = !cl.run.rounds;
    } else if (mqtt_auth || mqtt_prefix || mqtt_queue || mqtt_queue_bytes || mqtt_ca ||
               mqtt_cert || mqtt_key || mqtt_discovery || mqtt_layout) {
        throw UsageError("--mqtt-auth, --mqtt-prefix, --mqtt-queue and the other --mqtt-* "
                         "options need --mqtt URL");
    }
    if (cl.kind == CommandLine::Kind::Run) {
        // With the events on standard output, the plug-in's lines must not share it.
        const bool events_on_stdout = cl.run.events_path == "-";
        if (!plugin_log_given && events_on_stdout) cl.run.plugin_log = PluginLogTo::Events;
        if (events_on_stdout && cl.run.plugin_log == PluginLogTo::Stdout)
            throw UsageError("--plugin-log stdout with --events - would mix the plug-in's lines "
                             "into the events; use --plugin-log events or stderr");
        if (cl.run.plugin_log == PluginLogTo::Events && cl.run.events_path.empty())
            throw UsageError("--plugin-log events needs --events FILE or --events -");
    }
    return cl;
}

std::string HelpText()
{
    return std::string(
               "usage: devhost --config FILE [options]\n"
               "       devhost dump --history FILE [--device ID] [--json | --csv] [--since TIME]\n"
               "                    [--last N] [--signals --config FILE]\n"
               "       devhost probe --config FILE [--device ID] [--workdir DIR] [--events FILE]\n"
               "       devhost check --config FILE [--workdir DIR] [--history FILE]\n"
               "\n"
               "Loads the device plug-ins named in FILE and drives their devices as the site\n"
               "controller does: Init and InitSetting with each device's JSON object, the newest\n"
               "record of its history back through LoadFromCache, then RefreshStatus once per\n"
               "period, each device on its own schedule, on a bounded pool of threads.\n"
               "\n"
               "Options:\n"
               "  --config FILE        the configuration: {\"plugins\": [...], \"period_ms\": MS,\n"
               "                       \"threads\": N, \"devices\": [{\"type\", \"data_id\", "
               "\"ip\",\n"
               "                       \"port\", \"appSetting\", \"thresholdSetting\", ...}]}\n"
               "  --rounds N           make N poll calls per device, then stop (default: until\n"
               "                       SIGINT or SIGTERM)\n"
               "  --period-ms MS       poll period of every device (default: the configuration's\n"
               "                       \"period_ms\", else 1000)\n"
               "  --threads N          worker threads (default: the configuration's \"threads\",\n"
               "                       else one per device, at most 8)\n"
               "  --max-sockets N      device sockets open at once (default " +
               std::to_string(kDefaultDeviceSocketBudget) + ", at most " +
               std::to_string(kMaxDeviceSocketBudget) + "); a\n"
               "                       connect beyond it fails, as does one whose socket would\n"
               "                       be numbered 1024 or more (libmodbus's select() cannot\n"
               "                       wait on it)\n"
               "  --workdir DIR        working directory of the devices: their definition files\n"
               "                       are looked up in DIR/ini/ (default: the current directory)\n"
               "  --history FILE       SQLite history of every saved record (default: ") +
           kDefaultHistory +
           " in the\n"
           "                       working directory)\n"
           "  --history-sync full|normal\n"
           "                       full (the default): each group of records is on disk before\n"
           "                       it is reported stored, power cut included; normal: synced at\n"
           "                       checkpoints only, faster, survives a crash of devhost but a\n"
           "                       power cut may lose the last records reported stored\n"
           "  --history-keep DURATION\n"
           "                       keep the records of the last DURATION (7d, 12h, 30m, 45s)\n"
           "  --history-keep-records N\n"
           "                       keep the newest N records per device; with --history-keep,\n"
           "                       the stricter limit wins; the newest record is always kept\n"
           "  --events FILE        write events as JSON lines to FILE, \"-\" for standard output\n"
           "                       (default: none)\n"
           "  --events-append      add to the --events file instead of starting it anew (as a\n"
           "                       service that is restarted does)\n"
           "  --command CODE[:PAYLOAD]\n"
           "                       after its first poll call, send this control command to every\n"
           "                       device; repeatable, sent in the order given\n"
           "  --query NAME         after each poll call, ask every device for the value NAME;\n"
           "                       repeatable\n"
           "  --shard K/N          drive only the devices whose data id % N == K (K counts\n"
           "                       from 0: --shard 0/3, 1/3 and 2/3 share a site)\n"
           "  --host-name NAME     this host's name in MQTT topics and on the status page\n"
           "                       (default: the machine's host name)\n"
           "  --mqtt mqtt://HOST[:PORT]\n"
           "                       publish to this MQTT broker (port default 1883; mqtts://\n"
           "                       for TLS, port default 8883): PREFIX<id>/values after each\n"
           "                       round, PREFIX<id>/alarm on each alarm change, and retained\n"
           "                       PREFIX<id>/status, PREFIX<id>/meta and PREFIX_host/<host\n"
           "                       name>; a run with --rounds publishes nothing retained\n"
           "  --mqtt-ca FILE       mqtts://: the CA certificate(s) the broker's certificate\n"
           "                       must chain to; the broker's name is checked against it\n"
           "  --mqtt-cert FILE     mqtts://: a client certificate for the broker (with\n"
           "                       --mqtt-key)\n"
           "  --mqtt-key FILE      mqtts://: the client certificate's private key\n"
           "  --mqtt-layout json|flat\n"
           "                       json (the default): one PREFIX<id>/values message a round;\n"
           "                       flat: PREFIX<id>/<signal> with the bare number, a topic a\n"
           "                       named signal\n"
           "  --mqtt-discovery PREFIX\n"
           "                       publish Home Assistant discovery configs (retained) under\n"
           "                       PREFIX (usually homeassistant), one per named signal\n"
           "  --mqtt-auth FILE     user name (first line) and password (second line) for the\n"
           "                       broker; the file must not be open to group or others\n"
           "  --mqtt-prefix PREFIX topic prefix (default: devhost/)\n"
           "  --mqtt-queue N       messages kept while the broker is away; beyond, the oldest\n"
           "                       are dropped and counted (default: 10000)\n"
           "  --mqtt-queue-bytes N the queue's bound in bytes (topics and payloads; K, M or G\n"
           "                       for KiB, MiB, GiB), beside --mqtt-queue (default: 16M)\n"
           "  --http ADDR:PORT     serve metrics (/metrics), the status page (/) and\n"
           "                       /status.json here (port 0: a free port, named on standard\n"
           "                       error); off by default\n"
           "  --plugin-log WHERE   the plug-in's own lines: stdout (left alone; the default),\n"
           "                       events (as \"plugin_log\" events; the default with\n"
           "                       --events -) or stderr (each line prefixed)\n"
           "  --status-every S     in a run without --rounds, every S seconds a line per device\n"
           "                       whose state changed and a total line on standard error\n"
           "                       (default 60, 0: never)\n"
           "  --no-spread          poll every device first at once, not each at a point of\n"
           "                       the period of its own (its data id's)\n"
           "  --stop-grace SECONDS after SIGINT or SIGTERM, wait at most this long for calls\n"
           "                       under way, then end without them (default: 2); a second\n"
           "                       signal ends the wait at once\n"
           "  --help               this text\n"
           "  --version            the version\n"
           "\n"
           "Relative paths on the command line and plug-in paths in the configuration are taken\n"
           "from the directory devhost is started in. A plug-in named by its bare file name is\n"
           "looked up in the plug-in folder beside devhost (PREFIX/lib/krv/plugins for\n"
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
           "dump prints the records of a history file, oldest first: origin (poll or restore),\n"
           "the time stamp and every register with its address and value; without --device a\n"
           "first line lists the devices with their numbers of records. --json: one object per\n"
           "record; --csv: one row per record, a column per register; --since TIME: records\n"
           "saved at or after that local time; --last N: the newest N of those; --signals\n"
           "--config FILE: the named signals of FILE's devices, in place of their registers.\n"
           "\n"
           "check loads the plug-ins and sets every device up (Init, InitSetting) without\n"
           "polling or writing history, prints what each device will do and warns about what\n"
           "is probably not meant; exit status 0 clean, 1 errors, 4 warnings only.\n"
           "\n"
           "probe sets up every device of FILE (or only --device ID) and makes one poll call\n"
           "for each, in the foreground, with no history read or written and events only with\n"
           "--events; it prints, per device, the round time or where and why the round failed.\n"
           "Its exit status is 0 only when every device completed its round (3 otherwise, 2\n"
           "when a device could not be set up, 1 for bad input).\n"
           "\n"
           "Exit status: 0 when every device was driven to the end, 1 for bad input (nothing is\n"
           "driven then), 2 when a device could not be set up and was not driven, 3 when a\n"
           "--rounds run ended with a device that completed no round, 4 when a stop left calls\n"
           "under way at the end of the stop grace, 5 when events could not be written, 6 when\n"
           "a --rounds run's MQTT messages were not all delivered. Of several, the first of 1,\n"
           "5, 4, 2, 3, 6.\n";
}

std::string VersionText()
{
    return std::string("devhost ") + MIRELO_VERSION + "\n";
}

std::string DefaultHistoryFileName()
{
    return kDefaultHistory;
}
