// The command line of devhost: a run (the default) or the dump of a history file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A command line that cannot be used; what() says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One --command CODE[:PAYLOAD].
struct ControlCommand {
    int32_t code = 0;
    std::string payload;  // the bytes after the first ':', empty when there is none
    std::string text;     // as given, for messages
};

// --shard K/N: drive the devices whose data id % count == index (index 0..count-1).
struct Shard {
    uint32_t index = 0;
    uint32_t count = 1;
    bool Takes(uint32_t data_id) const { return data_id % count == index; }
};

// --mqtt and its companions.
struct MqttOptions {
    std::string host;
    uint16_t port = 1883;
    std::string auth_path;  // empty: no user name and password
    std::string prefix = "devhost/";
    std::size_t queue_limit = 10000;
    // The queue's bound in bytes (topics and payloads), beside queue_limit: whichever is
    // reached first drops the oldest.
    std::size_t queue_bytes = 16u * 1024 * 1024;
    bool tls = false;        // mqtts://
    std::string ca_path;     // --mqtt-ca: the CA that signed the broker's certificate
    std::string cert_path;   // --mqtt-cert and --mqtt-key: a client certificate, optional
    std::string key_path;
    enum class Layout { Json, Flat } layout = Layout::Json;
    std::string discovery_prefix;  // --mqtt-discovery: empty, none
    // Retained messages (device status, meta, discovery, the host's status and will): not for
    // a run with --rounds, whose status would outlive it and overwrite the driving host's.
    bool retain = true;
};

// --http ADDR:PORT and its companions.
struct HttpOptions {
    std::string address;  // an IPv6 address without its brackets
    uint16_t port = 0;  // 0: a free port chosen by the system, named on standard error
    std::size_t max_connections = 64;  // --http-max-connections
    std::string token_path;            // --http-token FILE; empty: writes are off
};

// Where the plug-in's own lines go.
enum class PluginLogTo {
    Stdout,  // left alone, on standard output (the default unless events go there)
    Events,  // "plugin_log" events (the default with --events -)
    Stderr,  // on standard error, each line prefixed
};

struct RunOptions {
    std::string config_path;
    std::optional<uint64_t> rounds;     // poll calls per device; none: until stopped
    std::optional<uint32_t> period_ms;  // overrides the configuration
    std::optional<uint32_t> threads;    // overrides the configuration
    std::optional<uint32_t> max_sockets;  // device sockets open at once
    std::string workdir;                // empty: the current directory
    std::string history_path;           // empty: the default file in the working directory
    bool history_sync_full = true;      // --history-sync full (true) or normal
    uint32_t history_group_ms = 100;    // --history-group-ms: the least gap between groups
    std::optional<std::chrono::seconds> history_keep;  // --history-keep DURATION
    std::optional<uint64_t> history_keep_records;      // --history-keep-records N
    // --history-damaged stop: a history file SQLite finds damaged stops the start instead of
    // being moved aside for a new one.
    bool history_damaged_stop = false;
    std::string events_path;            // empty: no events; "-": standard output
    bool events_append = false;         // add to an existing events file, not start it anew
    std::size_t events_queue = 8192;    // lines kept while the events' reader is behind
    std::vector<ControlCommand> commands;
    std::vector<std::string> queries;
    std::optional<Shard> shard;
    std::optional<MqttOptions> mqtt;
    std::optional<HttpOptions> http;
    std::string host_name;  // empty: the machine's host name
    PluginLogTo plugin_log = PluginLogTo::Stdout;
    std::optional<uint32_t> status_every_s;  // none: the default; 0: never
    // After SIGINT or SIGTERM: how long calls under way may take before devhost ends without them.
    std::chrono::milliseconds stop_grace{2000};
    bool spread = true;  // first polls spread over the period; false: all at once
    bool mqtt_commands = false;  // --mqtt-commands: commands and queries over MQTT
    // Where each run setting that was given came from, by option name: "command line" or its
    // place in the configuration file ("site.json: line 4, column 13").
    std::map<std::string, std::string> origin;
};

struct DumpOptions {
    enum class Format { Text, Json, Csv };
    std::string history_path;
    std::optional<uint32_t> device;
    Format format = Format::Text;
    std::optional<std::string> since;  // as saved_at is written: "2026-12-18T09:03:48.123"
    std::optional<uint64_t> last;
    bool alarms = false;  // --alarms: the alarm journal instead of the records
    // --signals: each record's named signals, from the devices of this configuration, in place
    // of its registers.
    bool signals = false;
    std::string config_path;
};

// devhost probe: one round per device, in the foreground.
struct ProbeOptions {
    std::string config_path;
    std::optional<uint32_t> device;  // only this data id
    std::string workdir;
    std::string events_path;  // empty: no events; "-": standard output
    bool json = false;        // --json: one JSON object per device
};

// devhost check: everything a run would load and set up, without polling.
struct CheckOptions {
    std::vector<std::string> args;  // the command line, merged with the file's run settings
    std::string config_path;
    std::string workdir;
    std::string history_path;  // empty: the run's default; read only, and only when it exists
};

// devhost command / devhost query: a client of a running devhost's HTTP listener.
struct ClientOptions {
    std::string url;         // http://HOST:PORT
    std::string token_path;  // --token-file; empty: no Authorization header
    std::optional<uint32_t> device;
    std::string what;        // command: CODE[:PAYLOAD]; query: NAME
    ControlCommand command;  // command: what, read
};

struct CommandLine {
    enum class Kind { Run, Dump, Probe, Check, Help, Version, ManOptions, Command, Query };
    Kind kind = Kind::Run;
    std::vector<std::string> args;  // as given, for the merge with the configuration file
    RunOptions run;
    DumpOptions dump;
    ProbeOptions probe;
    CheckOptions check;
    ClientOptions client;
};

// Throws UsageError. The checks of a run's (and check's) options that the configuration file
// can change (--mqtt-auth needs --mqtt, ...) wait for MergeWithFile.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// How a run option is written in the configuration file.
enum class FileValueForm {
    None,          // not in the file
    Text,          // a JSON text
    Number,        // a JSON number, taken as written
    Flag,          // true: as if the option were given; false: as if not
    NegatedFlag,   // false: as if the option were given ("spread": false is --no-spread)
    TextList,      // a list of texts, each as if the option were given with it
    ReadByConfig,  // a key the configuration itself reads ("period_ms", "threads"): a number
};

// A run option's key in the configuration file: "history.keep" is "keep" in the top-level
// "history" object.
struct FileKey {
    std::string key;
    FileValueForm form;
    std::string option;  // "--history-keep"
};
const std::vector<FileKey>& RunFileKeys();

// One run setting read from the configuration file: the values are texts as an option takes
// them (empty for a flag left off), place is "FILE: line L, column C".
struct FileSetting {
    std::string key;
    std::vector<std::string> values;
    std::string place;
};

struct HostConfig;

// The command line (as ParseCommandLine took it) over the configuration file's run settings,
// with every check made. Throws UsageError for the command line, ConfigError (with its place)
// for a file setting that is refused.
CommandLine MergeWithFile(const std::vector<std::string>& args, const HostConfig& config);

// Every run option as it is set, one line each with where it came from, for devhost check.
std::vector<std::string> RunSettingsLines(const RunOptions& options);

// "run", "dump", "probe", "check", "command", "query".
std::string CommandName(CommandLine::Kind kind);

std::string HelpText();
// The processors this process may run on (at least 1): what --threads auto gives.
unsigned OnlineCores();

// The OPTIONS section of the man page, as groff: .TP entries made from the same table as the
// parser and the help.
std::string ManOptionsText();

// "devhost VERSION", the first line help2man and packagers read.
std::string VersionText();

// Strict decimal parsing of option values and configuration texts: the whole text must be a
// number in range. Return nothing otherwise.
std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t max);
std::optional<int32_t> ParseInt32(const std::string& text);

// "7d", "12h", "30m", "45s": a positive whole number and its unit. Nothing otherwise.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text);

// A local time "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", "YYYY-MM-DDTHH:MM:SS" or with ".mmm" (a space
// may stand for the T), in the form of the history's saved_at ("2026-12-18T09:03:00.000").
// Nothing when it is none of these or no real date and time.
std::optional<std::string> ParseLocalTime(const std::string& text);

// The name of the history file used when --history is not given.
std::string DefaultHistoryFileName();
