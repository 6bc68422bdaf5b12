// Bad input to devhost: a clear message, exit status 1, and nothing done: no device driven, no
// event written, no history file left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// Runs devhost as a child process on input it has to refuse and checks the refusal from outside:
// exit status, standard error, standard output and the files left in a scratch directory. The main
// test walks a table of cases, each building its configuration text from the simulator's port and
// adding command-line arguments, with small helpers assembling the JSON and filling in paths known
// only at run time. One simulator serves the whole table, so its trace, read after the last case,
// shows whether any of them reached a device. The remaining tests cover unreadable configuration
// paths, dumping a file that is no history, and the help text.
std::string HostLibrary()
{
    // A shared library without get_providers.
    return std::filesystem::path(MIRELO_PLUGIN_PATH).parent_path() / "libkrvhost.so";
}

// Gives one valid device entry aimed at the local simulator, so that a case using it fails only
// for the fault it adds elsewhere.
std::string Device1001(int port)
{
    return "{\"type\": \"mirelo214k_2\", \"data_id\": 1001, \"ip\": \"127.0.0.1\", \"port\": " +
           std::to_string(port) + "}";
}

// Pastes its arguments in as raw JSON, unescaped and unchecked, which is what lets a case inject a
// fault. plugins must carry its own brackets, devices must not, and a non-empty extra must end in
// a comma and a space because "devices" follows it directly.
std::string Config(const std::string& plugins, const std::string& devices,
                   const std::string& extra = "")
{
    // period_ms is always written here, so a case passing "\"period_ms\": 10, " as extra yields
    // that key twice.
    return "{\"plugins\": " + plugins + ", \"period_ms\": 50, " + extra + "\"devices\": [" +
           devices + "]}";
}

// The path comes back already wrapped as a one-element JSON list, ready to be the plugins argument
// of Config.
std::string Plugin()
{
    return std::string("[\"") + MIRELO_PLUGIN_PATH + "\"]";
}

// One row of the table, filled by position: the order of the fields is the order of the values in
// Cases(), and a row may leave out the last one.
struct BadInput {
    const char* name;
    // The configuration text, given the simulator's port.
    std::function<std::string(int)> config;
    // These come after the harness's own arguments, so a --config here is the second one on the
    // command line.
    std::vector<std::string> args;  // after --config FILE --events FILE; HISTORY, DIR expand
    // Looked up as a substring after the same expansion as args, so a row may give just the start
    // of a message and may mention DIR.
    const char* message;            // expected on standard error
    bool history_left = false;      // the history file was given and exists already
};

// The configurations are functions rather than finished texts because the port is known only once
// the simulator runs. They capture plugin by value, since they are called after this function has
// returned and a reference to the local would dangle.
std::vector<BadInput> Cases()
{
    const std::string plugin = Plugin();
    return {
        {"configuration that is not JSON",
         [](int) {
             return std::string("{\"plugins\": [\"x.so\"],\n  \"devices\": [\n    {\"type\": }\n");
         },
         {},
         "not valid JSON: line 3, column 14"},
        {"configuration with trailing text",
         [plugin](int p) { return Config(plugin, Device1001(p)) + " }"; },
         {},
         "not valid JSON: line 1"},
        {"configuration that is not an object",
         [](int) { return std::string("[1, 2]"); },
         {},
         "the configuration must be a JSON object"},
        {"unknown top-level key",
         [plugin](int p) { return Config(plugin, Device1001(p), "\"period\": 10, "); },
         {},
         "unknown top-level key \"period\""},
        {"duplicate top-level key",
         [plugin](int p) { return Config(plugin, Device1001(p), "\"period_ms\": 10, "); },
         {},
         "Duplicate key: 'period_ms'"},
        {"missing plug-in file",
         [](int p) { return Config("[\"/nonexistent/dir/mirelo214k_2.so\"]", Device1001(p)); },
         {},
         "/nonexistent/dir/mirelo214k_2.so: cannot open shared object file: No such file or "
         "directory"},
        {"plug-in without get_providers",
         [](int p) { return Config("[\"" + HostLibrary() + "\"]", Device1001(p)); },
         {},
         "has no get_providers: export extern \"C\" ProviderList get_providers()"},
        {"no plug-ins",
         [](int p) { return Config("[]", Device1001(p)); },
         {},
         "\"plugins\" must be a non-empty list"},
        {"device type no provider serves",
         [plugin](int p) {
             // The first device is valid and the second is not, which shows that the index in the
             // message counts from 0 and that one good entry does not let the run start.
             return Config(plugin, Device1001(p) +
                                       ", {\"type\": \"mirelo999\", \"data_id\": 7, \"ip\": "
                                       "\"127.0.0.1\", \"port\": " +
                                       std::to_string(p) + "}");
         },
         {},
         "devices[1] (data_id 7): no loaded plug-in serves device type \"mirelo999\" (served: "
         "\"mirelo214k_2\")"},
        {"duplicate data id",
         [plugin](int p) { return Config(plugin, Device1001(p) + ", " + Device1001(p + 0)); },
         {},
         "devices[1]: duplicate data_id 1001"},
        {"data id out of range",
         [plugin](int p) {
             // A whole number of the right type but below 0, so the range message is expected,
             // unlike the fraction below, which counts as a wrong type.
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": -1, \"ip\": "
                           "\"127.0.0.1\", \"port\": " +
                               std::to_string(p) + "}");
         },
         {},
         "devices[0]: \"data_id\" is out of range: a whole number from 0 to 4294967295, got -1"},
        {"data id missing",
         [plugin](int p) {
             // With no id to quote, the message can name the device only by its position in the
             // list.
             return Config(plugin, "{\"type\": \"mirelo214k_2\", \"ip\": \"127.0.0.1\", \"port\": " +
                                       std::to_string(p) + "}");
         },
         {},
         "devices[0]: \"data_id\" is missing (a whole number from 0 to 4294967295)"},
        {"data id with a fraction",
         [plugin](int p) {
             // 1.5 lies between the limits, so only a check for wholeness can refuse it; rounding
             // or truncating it would give the device another id.
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": 1.5, \"ip\": "
                           "\"127.0.0.1\", \"port\": " +
                               std::to_string(p) + "}");
         },
         {},
         "devices[0]: \"data_id\" has the wrong type: a whole number from 0 to 4294967295, not "
         "the number 1.5"},
        {"port given as text",
         [plugin](int) {
             // The text holds a usable number, so the message shows the corrected entry; the next
             // case, a word, has no such correction and gets the allowed range instead.
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": \"127.0.0.1\", "
                           "\"port\": \"502\"}");
         },
         {},
         "devices[0] (data_id 1): \"port\" has the wrong type: a number, not text; drop the quotes "
         "(\"port\": 502)"},
        {"port given as a word",
         [plugin](int) {
             // "modbus" cannot be turned into a number by dropping the quotes, so that advice must
             // not appear here.
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": \"127.0.0.1\", "
                           "\"port\": \"modbus\"}");
         },
         {},
         "devices[0] (data_id 1): \"port\" has the wrong type: a whole number from 1 to 65535, not "
         "text"},
        {"port missing",
         [plugin](int) {
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": \"127.0.0.1\"}");
         },
         {},
         "devices[0] (data_id 1): \"port\" is missing (a whole number from 1 to 65535)"},
        {"ip missing",
         [plugin](int p) {
             return Config(plugin, "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"port\": " +
                                       std::to_string(p) + "}");
         },
         {},
         "devices[0] (data_id 1): \"ip\" is missing"},
        {"ip as a number",
         [plugin](int p) {
             return Config(plugin, "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": 7, "
                                   "\"port\": " + std::to_string(p) + "}");
         },
         {},
         "devices[0] (data_id 1): \"ip\" has the wrong type: an IPv4 address text such as "
         "\"127.0.0.1\" or an IPv6 one such as \"::1\", not the number 7"},
        {"type missing",
         [plugin](int p) {
             // The device has a data_id, yet the expected message names it by position alone.
             return Config(plugin, "{\"data_id\": 1, \"ip\": \"127.0.0.1\", \"port\": " +
                                       std::to_string(p) + "}");
         },
         {},
         "devices[0]: \"type\" is missing"},
        {"period as text",
         [plugin](int p) { return Config(plugin, Device1001(p), "\"threads\": \"4\", "); },
         {},
         "\"threads\" has the wrong type: a number, not text; drop the quotes (\"threads\": 4)"},
        {"threads out of range",
         [plugin](int p) { return Config(plugin, Device1001(p), "\"threads\": 0, "); },
         {},
         "\"threads\" is out of range: a whole number from 1 to 256, got 0"},
        {"devices missing",
         [plugin](int) { return "{\"plugins\": " + plugin + "}"; },
         {},
         "\"devices\" is missing"},
        {"appSetting that is no object",
         [plugin](int p) {
             return Config(plugin, "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": "
                                   "\"127.0.0.1\", \"port\": " +
                                       std::to_string(p) + ", \"appSetting\": [1]}");
         },
         {},
         "devices[0] (data_id 1): \"appSetting\" has the wrong type: a JSON object, not a list"},
        {"configuration nested too deep",
         [plugin](int p) {
             return Config(plugin, Device1001(p)) + "\n" + std::string(1200, '[');
         },
         {},
         "not valid JSON: line 2, column 65: lists and objects nested deeper than 64 levels"},
        {"deep nesting inside a device",
         [plugin](int p) {
             // Three levels are already open here: the configuration, the devices list and the
             // device. The 62nd bracket is therefore level 65, and as "x": and its space take five
             // columns, it stands at column 67. The brackets are balanced, leaving depth as the
             // only fault.
             return Config(plugin, "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": "
                                   "\"127.0.0.1\", \"port\": " + std::to_string(p) +
                                   ",\n\"x\": " + std::string(100, '[') + std::string(100, ']') + "}");
         },
         {},
         "not valid JSON: line 2, column 67: lists and objects nested deeper than 64 levels"},
        {"unknown top-level key near a known one",
         [plugin](int p) { return Config(plugin, Device1001(p), "\"thread\": 2, "); },
         {},
         "unknown top-level key \"thread\" (did you mean \"threads\"?"},
        {"port out of range",
         [plugin](int) {
             // 70000 does not fit in 16 bits, so it must be refused before it is narrowed to a
             // port: cut down, it would become 4464, a valid one.
             return Config(plugin,
                           "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": \"127.0.0.1\", "
                           "\"port\": 70000}");
         },
         {},
         "devices[0] (data_id 1): \"port\" is out of range: a whole number from 1 to 65535, got "
         "70000"},
        {"ip that is no address",
         [plugin](int p) {
             // Text of the right type that is a host name; names are not looked up, only numeric
             // addresses are accepted.
             return Config(
                 plugin,
                 "{\"type\": \"mirelo214k_2\", \"data_id\": 1, \"ip\": \"localhost\", \"port\": " +
                     std::to_string(p) + "}");
         },
         {},
         "devices[0] (data_id 1): \"ip\" must be an IPv4 address text"},
        {"history file that is not a database (moved aside unless told to stop)",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--history", "HISTORY", "--history-damaged", "stop"},
         "history file DIR/history.db: ",
         true},
        {"history file in a missing directory",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--history", "DIR/missing/history.db"},
         "cannot open the history file DIR/missing/history.db: unable to open database file"},
        {"working directory that does not exist",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--workdir", "DIR/missing"},
         "cannot use the working directory DIR/missing: No such file or directory"},
        {"unknown option",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--roundz", "3"},
         "unknown option \"--roundz\""},
        {"zero rounds",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--rounds", "0"},
         "option --rounds needs a whole number from 1 to 4294967295, got \"0\""},
        {"command without a number",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--command", "x:1"},
         "option --command needs CODE[:PAYLOAD] with a whole-number CODE"},
        {"repeated option",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--config", "DIR/other.json"},
         "option --config is given more than once"},
        {"repeated option, written with =",
         [plugin](int p) { return Config(plugin, Device1001(p)); },
         {"--rounds=2", "--rounds", "3"},
         "option --rounds is given more than once"},
    };
}

// Replaces the placeholders in arguments and expected messages alike, so both name the same real
// path. Each search starts again from the front, so dir itself must contain neither HISTORY nor
// DIR, or the loop would not end.
std::string Expand(std::string s, const std::string& dir)
{
    // 7 is the length of HISTORY, as 3 is that of DIR below; with dir "/tmp/a", HISTORY becomes
    // "/tmp/a/history.db".
    for (std::size_t at; (at = s.find("HISTORY")) != std::string::npos;)
        s.replace(at, 7, dir + "/history.db");
    for (std::size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir);
    return s;
}

TEST(DevhostInput, BadInputStopsDevhostBeforeItDoesAnything)
{
    // Started once, before the table, because every case needs a port at which a device really
    // would answer: a silent trace then means that devhost did not try.
    FieldSim sim({"--trace"});
    for (const BadInput& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so the checks for leftover files cannot be misled by an
        // earlier one.
        TempDir dir;
        const std::string config = dir / "config.json";
        const std::string events = dir / "events.jsonl";
        WriteFile(config, c.config(sim.port()));
        if (c.history_left) WriteFile(dir / "history.db", "this is no database, just text\n");
        std::vector<std::string> args = {"--config", config, "--events", events};
        for (const std::string& a : c.args) args.push_back(Expand(a, dir.path()));

        const Outcome o = RunDevhost(args, dir.path());
        // Stops the whole test, not just this case, since an exit code means nothing for a process
        // that did not exit by itself.
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(Expand(c.message, dir.path())), std::string::npos) << o.err;
        // Nothing half-done.
        EXPECT_EQ(o.out, "") << "a device was set up";
        // The path was handed over with --events, so even an empty file here would mean devhost
        // opened it before it had finished checking its input.
        EXPECT_FALSE(std::filesystem::exists(events));
        // No case passes this name, so a file here would be one devhost chose for itself in its
        // working directory.
        EXPECT_EQ(std::filesystem::exists(dir / "devhost-history.db"), false);
        // The contents are compared, not just the existence, so that moving the file aside and
        // starting a new one in its place would also be noticed.
        if (c.history_left) {
            EXPECT_EQ(ReadFile(dir / "history.db"), "this is no database, just text\n");
        }
    }
    // The trace gathers the connections of all cases, so one check after the loop is enough,
    // though a failure here does not say which case connected.
    EXPECT_EQ(sim.Trace().find("accepted"), std::string::npos) << "a device was polled";
}

TEST(DevhostInput, AMissingConfigurationFileIsNamed)
{
    TempDir dir;
    // The second path exists but is a directory, which must give the same message as an absent
    // file rather than be taken for an empty configuration.
    for (const std::string& path : {dir / "absent.json", dir.path()}) {
        const Outcome o = RunDevhost({"--config", path}, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(path + ": cannot read the configuration file"), std::string::npos)
            << o.err;
    }
    const Outcome none = RunDevhost({}, dir.path());
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("--config FILE is required"), std::string::npos) << none.err;
}

TEST(DevhostInput, DumpOfAFileThatIsNoHistory)
{
    TempDir dir;
    WriteFile(dir / "text.db", "plain text\n");
    struct Case {
        std::string path;
        const char* message;
    };
    // The first file is absent and the second exists with the wrong contents; the two texts are
    // SQLite's own and tell these apart.
    for (const Case& c : {Case{dir / "absent.db", "unable to open database file"},
                          Case{dir / "text.db", "file is not a database"}}) {
        SCOPED_TRACE(c.path);
        const Outcome o = RunDevhost({"dump", "--history", c.path}, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    // SQLite's plain open creates a missing file, so a dump, which only reads, has to open without
    // creating or it would leave an empty database behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

// Help is a successful run: its text goes to standard output with status 0, where refusals use
// standard error and 1. The list is kept by hand, so a new option is checked only once it is added
// here.
TEST(DevhostInput, HelpExplainsEveryOption)
{
    TempDir dir;
    const Outcome o = RunDevhost({"--help"}, dir.path());
    EXPECT_EQ(o.exit_code, 0);
    for (const char* option : {"--config", "--rounds", "--period-ms", "--threads", "--workdir",
                               "--history", "--events", "--command", "--query", "dump", "--device",
                               "--plugin-log", "--status-every", "check", "--signals",
                               "--events-append", "--version"})
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

}  // namespace
