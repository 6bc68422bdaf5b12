// Run options in the configuration file: each one given there reaches the run, the command line
// overrides it, and a file value that is refused says where it stands (file, line, column).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "app/config.h"
#include "app/options.h"

namespace {

const char* kOrigin = "site.json";

// A configuration with one device and the given extra top-level members (a JSON text without
// braces, e.g. "\"history\": {\"keep\": \"7d\"}"), laid out so that the extra ones start on
// line 2.
std::string Config(const std::string& extra)
{
    // The first line ends just before the extra members, so the columns in the expected messages
    // are counted from the first character of extra. A comma follows it, so extra must hold at
    // least one member and must not end in a comma itself.
    return "{\"plugins\": [\"p.so\"],\n" + extra +
           ",\n\"devices\": [{\"type\": \"t\", \"data_id\": 1, \"ip\": \"127.0.0.1\", "
           "\"port\": 502}]}\n";
}

// The line of RunSettingsLines for option.
std::string SettingLine(const RunOptions& r, const std::string& option)
{
    // The space after the name makes the match exact: without it, "--mqtt" would also take the
    // line of "--mqtt-auth". If there is no such line, the text returned names the option, so that
    // the failed comparison explains itself.
    for (const std::string& line : RunSettingsLines(r))
        if (line.rfind(option + " ", 0) == 0) return line;
    return "(no line for " + option + ")";
}

// Goes the way of a real start: the file is parsed first, then the command line is put over it. A
// bad value in the file therefore throws ConfigError before the arguments are looked at, while a
// conflict between the two shows up in the merge as UsageError.
RunOptions Merged(const std::string& text, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--config", kOrigin});
    return MergeWithFile(args, ParseConfig(text, kOrigin)).run;
}

// One option given both ways. The two expected values are as the settings lines print them, which
// is not always how they were written.
struct Case {
    const char* option;
    std::string file;                 // top-level members giving it
    std::string from_file;            // the setting as check shows it, from the file
    std::vector<std::string> args;    // the same option on the command line
    std::string from_command_line;    // and then
};

// One row for every run option the file can give; the coverage test below keeps it complete.
const std::vector<Case>& Cases()
{
    // Printed values are the ones in effect: "1M" shows as 1048576 and "64K" as 65536, a broker
    // without a port gets 1883, and lists are joined by spaces. A flag shows as yes when it is on,
    // so "spread": false in the file appears as --no-spread yes. Rows for companions of --mqtt
    // also give a url, since without one the merge refuses them.
    static const std::vector<Case> cases = {
        {"--rounds", "\"rounds\": 3", "3", {"--rounds", "5"}, "5"},
        {"--period-ms", "\"period_ms\": 250", "250", {"--period-ms", "100"}, "100"},
        {"--threads", "\"threads\": 3", "3", {"--threads", "2"}, "2"},
        {"--max-sockets", "\"max_sockets\": 64", "64", {"--max-sockets", "32"}, "32"},
        {"--workdir", "\"workdir\": \"/srv/a\"", "/srv/a", {"--workdir", "/srv/b"}, "/srv/b"},
        {"--history", "\"history\": {\"file\": \"/var/h.db\"}", "/var/h.db",
         {"--history", "other.db"}, "other.db"},
        {"--history-sync", "\"history\": {\"sync\": \"normal\"}", "normal",
         {"--history-sync", "full"}, "full"},
        {"--history-group-ms", "\"history\": {\"group_ms\": 100}", "100",
         {"--history-group-ms", "0"}, "0"},
        {"--history-keep", "\"history\": {\"keep\": \"90d\"}", "90d", {"--history-keep", "12h"},
         "12h"},
        {"--history-keep-records", "\"history\": {\"keep_records\": 40}", "40",
         {"--history-keep-records", "7"}, "7"},
        {"--events", "\"events\": {\"file\": \"/var/e.jsonl\"}", "/var/e.jsonl",
         {"--events", "e2.jsonl"}, "e2.jsonl"},
        {"--events-append", "\"events\": {\"file\": \"e\", \"append\": true}", "yes",
         {"--events-append"}, "yes"},
        {"--command", "\"commands\": [\"1:a\", \"2\"]", "1:a 2", {"--command", "7"}, "7"},
        {"--query", "\"queries\": [\"x\", \"y\"]", "x y", {"--query", "z"}, "z"},
        {"--shard", "\"shard\": \"1/3\"", "1/3", {"--shard", "0/2"}, "0/2"},
        {"--host-name", "\"host_name\": \"site-a\"", "site-a", {"--host-name", "b"}, "b"},
        {"--mqtt", "\"mqtt\": {\"url\": \"mqtt://10.0.0.1:1884\"}", "mqtt://10.0.0.1:1884",
         {"--mqtt", "mqtt://127.0.0.1"}, "mqtt://127.0.0.1:1883"},
        {"--mqtt-commands", "\"mqtt\": {\"url\": \"mqtt://h\", \"commands\": true}", "yes",
         {"--mqtt", "mqtt://h", "--mqtt-commands"}, "yes"},
        {"--mqtt-auth", "\"mqtt\": {\"url\": \"mqtt://h\", \"auth\": \"credential:mqtt\"}",
         "credential:mqtt", {"--mqtt-auth", "/etc/a"}, "/etc/a"},
        {"--mqtt-prefix", "\"mqtt\": {\"url\": \"mqtt://h\", \"prefix\": \"a/\"}", "a/",
         {"--mqtt-prefix", "b/"}, "b/"},
        {"--mqtt-queue", "\"mqtt\": {\"url\": \"mqtt://h\", \"queue\": 50}", "50",
         {"--mqtt-queue", "60"}, "60"},
        {"--mqtt-queue-bytes", "\"mqtt\": {\"url\": \"mqtt://h\", \"queue_bytes\": \"1M\"}",
         "1048576", {"--mqtt-queue-bytes", "64K"}, "65536"},
        {"--mqtt-ca", "\"mqtt\": {\"url\": \"mqtts://h\", \"ca\": \"/etc/a.pem\"}", "/etc/a.pem",
         {"--mqtt-ca", "/etc/b.pem"}, "/etc/b.pem"},
        {"--mqtt-cert",
         "\"mqtt\": {\"url\": \"mqtts://h\", \"ca\": \"c\", \"cert\": \"/a.pem\", \"key\": \"k\"}",
         "/a.pem", {"--mqtt-cert", "/b.pem"}, "/b.pem"},
        {"--mqtt-key",
         "\"mqtt\": {\"url\": \"mqtts://h\", \"ca\": \"c\", \"cert\": \"p\", \"key\": \"/a.key\"}",
         "/a.key", {"--mqtt-key", "/b.key"}, "/b.key"},
        {"--mqtt-layout", "\"mqtt\": {\"url\": \"mqtt://h\", \"layout\": \"flat\"}", "flat",
         {"--mqtt-layout", "json"}, "json"},
        {"--mqtt-discovery", "\"mqtt\": {\"url\": \"mqtt://h\", \"discovery\": \"ha\"}", "ha",
         {"--mqtt-discovery", "homeassistant"}, "homeassistant"},
        {"--history-damaged", "\"history\": {\"damaged\": \"stop\"}", "stop",
         {"--history-damaged", "move"}, "move"},
        {"--events-queue", "\"events\": {\"file\": \"e.jsonl\", \"queue\": 100}", "100",
         {"--events-queue", "200"}, "200"},
        {"--http", "\"http\": {\"listen\": \"127.0.0.1:8080\"}", "127.0.0.1:8080",
         {"--http", "127.0.0.1:0"}, "127.0.0.1:0"},
        {"--http-max-connections",
         "\"http\": {\"listen\": \"127.0.0.1:8080\", \"max_connections\": 12}", "12",
         {"--http-max-connections", "20"}, "20"},
        {"--http-token", "\"http\": {\"listen\": \"127.0.0.1:8080\", \"token\": \"t.txt\"}",
         "t.txt", {"--http-token", "u.txt"}, "u.txt"},
        {"--plugin-log", "\"plugin_log\": \"stderr\"", "stderr", {"--plugin-log", "stdout"},
         "stdout"},
        {"--status-every", "\"status_every\": 15", "15", {"--status-every", "0"}, "0"},
        {"--no-spread", "\"spread\": false", "yes", {"--no-spread"}, "yes"},
        {"--stop-grace", "\"stop_grace\": 0.5", "0.5", {"--stop-grace", "3"}, "3"},
    };
    return cases;
}

// Runs every row twice, with the file alone and with the same option on the command line too, and
// reads the results from the settings lines, which also say where a value came from.
TEST(RunOptionsInTheFile, EachIsTakenFromTheFileAndTheCommandLineOverridesIt)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.option);
        const std::string text = Config(c.file);
        const RunOptions from_file = Merged(text, {});
        const std::string file_line = SettingLine(from_file, c.option);
        EXPECT_EQ(file_line.substr(0, file_line.find(" (")),
                  std::string(c.option) + " " + c.from_file);
        EXPECT_NE(file_line.find("(site.json: line 2, column "), std::string::npos) << file_line;

        const RunOptions over = Merged(text, c.args);
        // Here the whole line is compared, origin included. For flags such as --events-append,
        // both sources give yes, so the origin is the only sign that the command line took over.
        EXPECT_EQ(SettingLine(over, c.option),
                  std::string(c.option) + " " + c.from_command_line + " (command line)");
    }
}

// Keeps the table above in step with the parser's own list: a key added to RunFileKeys without a
// row in Cases fails here and is named.
TEST(RunOptionsInTheFile, EveryKeyOfTheTableHasACase)
{
    std::set<std::string> tested;
    for (const Case& c : Cases()) tested.insert(c.option);
    for (const FileKey& k : RunFileKeys())
        EXPECT_EQ(tested.count(k.option), 1u) << k.key << " (" << k.option << ") has no case";
}

// The values the run uses, not only the lines check shows.
TEST(RunOptionsInTheFile, TheMergedValuesAreTheRunsOwn)
{
    // The members run over several source lines but hold just one line break of consequence to
    // nobody: this test looks at values, not positions, so the layout is free.
    const std::string text = Config(
        "\"history\": {\"file\": \"h.db\", \"sync\": \"normal\", \"keep\": \"2h\", "
        "\"keep_records\": 9},\n\"events\": {\"file\": \"-\"},\n\"mqtt\": {\"url\": "
        "\"mqtt://broker:1999\", \"queue\": 5},\n\"stop_grace\": 1.25, \"spread\": false, "
        "\"commands\": [\"3:x\"]");
    const RunOptions r = Merged(text, {});
    EXPECT_EQ(r.history_path, "h.db");
    // "normal" in the file is the opposite of the full sync that this flag stands for.
    EXPECT_FALSE(r.history_sync_full);
    ASSERT_TRUE(r.history_keep);
    // Kept in seconds: "2h" is 2 * 3600 = 7200.
    EXPECT_EQ(r.history_keep->count(), 7200);
    EXPECT_EQ(r.history_keep_records, 9u);
    EXPECT_EQ(r.events_path, "-");
    // Events on standard output move the plug-in's lines, as --events - does.
    EXPECT_EQ(r.plugin_log, PluginLogTo::Events);
    ASSERT_TRUE(r.mqtt);
    EXPECT_EQ(r.mqtt->host, "broker");
    EXPECT_EQ(r.mqtt->port, 1999);
    EXPECT_EQ(r.mqtt->queue_limit, 5u);
    // The file gives seconds with a fraction and the run counts milliseconds, so 1.25 becomes
    // 1250.
    EXPECT_EQ(r.stop_grace.count(), 1250);
    EXPECT_FALSE(r.spread);
    ASSERT_EQ(r.commands.size(), 1u);
    // "3:x" is split at the colon into the code 3 and the payload "x".
    EXPECT_EQ(r.commands[0].code, 3);
    EXPECT_EQ(r.commands[0].payload, "x");

    // A companion on the command line joins the file's --mqtt; flags left off stay off.
    const RunOptions over = Merged(text, {"--mqtt-prefix", "p/", "--command", "4", "--command",
                                          "5"});
    EXPECT_EQ(over.mqtt->prefix, "p/");
    EXPECT_EQ(over.mqtt->host, "broker");
    // A list on the command line replaces the file's list instead of adding to it: the file's
    // "3:x" is gone and only 4 and 5 remain, in the order given.
    ASSERT_EQ(over.commands.size(), 2u);
    EXPECT_EQ(over.commands[0].code, 4);
    EXPECT_EQ(over.commands[1].code, 5);
    // Writing a flag's default value in the file has to do the same as leaving the key out: append
    // false does not append, and spread true keeps the spreading on.
    const RunOptions flags_off = Merged(Config("\"events\": {\"file\": \"e\", \"append\": "
                                               "false}, \"spread\": true"),
                                        {});
    EXPECT_FALSE(flags_off.events_append);
    EXPECT_TRUE(flags_off.spread);
}

TEST(RunOptionsInTheFile, RefusalsSayWhere)
{
    struct Refusal {
        std::string extra;
        std::string message;
    };
    // Columns point at the value, not at its key: in "history": {"keep": "7x"} the text "7x"
    // begins at column 21. An unknown key is also reported at its value. For a list, an element of
    // the wrong type is reported at that element (column 19 for the 2), but text with bad contents
    // is reported at the opening bracket (column 13).
    const Refusal cases[] = {
        {"\"history\": {\"keep\": \"7x\"}",
         "site.json: line 2, column 21: \"history.keep\" needs a duration such as 7d, 12h, 30m "
         "or 45s, got \"7x\""},
        {"\"history\": {\"keep_records\": 0}",
         "site.json: line 2, column 29: \"history.keep_records\" needs a whole number from 1"},
        {"\"history\": {\"keep\": 7}",
         "site.json: line 2, column 21: \"history.keep\" has the wrong type: text (as "
         "--history-keep takes), not the number 7"},
        {"\"history\": {\"kep\": \"7d\"}",
         "site.json: line 2, column 20: unknown key \"kep\" in \"history\" (did you mean "
         "\"keep\"?"},
        {"\"history\": \"h.db\"",
         "site.json: line 2, column 12: \"history\" has the wrong type: an object such as"},
        {"\"events\": {\"append\": \"yes\"}",
         "site.json: line 2, column 22: \"events.append\" has the wrong type: true or false"},
        {"\"stop_grace\": \"2\"",
         "site.json: line 2, column 15: \"stop_grace\" has the wrong type: a number"},
        {"\"stop_grace\": 7200",
         "site.json: line 2, column 15: \"stop_grace\" needs a number of seconds from 0 to 3600"},
        {"\"status_every\": -1",
         "site.json: line 2, column 17: \"status_every\" needs a whole number from 0 to 86400, "
         "got \"-1\""},
        {"\"commands\": [\"1\", 2]",
         "site.json: line 2, column 19: \"commands\"[1] has the wrong type: text, not the "
         "number 2"},
        {"\"commands\": [\"x:1\"]",
         "site.json: line 2, column 13: \"commands\" needs CODE[:PAYLOAD] with a whole-number "
         "CODE"},
        {"\"mqtt\": {\"url\": \"tcp://h\"}",
         "site.json: line 2, column 17: \"mqtt.url\" needs mqtt://HOST[:PORT]"},
        {"\"shard\": \"3/3\"", "site.json: line 2, column 10: \"shard\" needs K/N"},
        {"\"plugin_log\": \"syslog\"",
         "site.json: line 2, column 15: \"plugin_log\" needs events, stderr or stdout"},
        {"\"http\": {\"listen\": \"nowhere\"}",
         "site.json: line 2, column 20: \"http.listen\" needs HOST:PORT"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.extra);
        try {
            (void)Merged(Config(c.extra), {});
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // The expected text may be just the beginning of a longer message, so it is searched
            // for rather than compared. What matters is the position, the key and the start of the
            // explanation.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A value the command line overrides is still the file's to get right: the file is read
    // whole before the command line is put over it.
    EXPECT_THROW((void)Merged(Config("\"history\": {\"keep\": \"7x\"}"), {"--history-keep", "1d"}),
                 ConfigError);
}

// What the file alone leaves incomplete is judged with the command line, and the other way.
TEST(RunOptionsInTheFile, CompanionsAreJudgedTogether)
{
    // Credentials without a broker are no error while the file is being parsed, because the
    // command line may still name one. Only the merge can tell, which is why the first check
    // expects UsageError and the second, with --mqtt added, succeeds.
    const std::string auth_only = Config("\"mqtt\": {\"auth\": \"a\"}");
    EXPECT_THROW((void)Merged(auth_only, {}), UsageError);
    EXPECT_EQ(Merged(auth_only, {"--mqtt", "mqtt://h"}).mqtt->auth_path, "a");
    const std::string url_only = Config("\"mqtt\": {\"url\": \"mqtt://h\"}");
    // The reverse case: the file names the broker and the command line adds the credentials to it.
    EXPECT_EQ(Merged(url_only, {"--mqtt-auth", "b"}).mqtt->auth_path, "b");
    // Events on standard output from the file, the plug-in's lines on it from the command line.
    EXPECT_THROW((void)Merged(Config("\"events\": {\"file\": \"-\"}"), {"--plugin-log", "stdout"}),
                 UsageError);
    // An option given twice on the command line is refused even when the file gives it too.
    EXPECT_THROW((void)Merged(Config("\"rounds\": 2"), {"--rounds", "3", "--rounds", "4"}),
                 UsageError);
}

TEST(RunOptionsInTheFile, CommentKeysAreIgnoredEverywhere)
{
    // Written out in full instead of through Config, as the comment keys have to stand at the top
    // level, inside a section, among the types and inside a device.
    const std::string text =
        "{\"_comment\": \"top\", \"plugins\": [\"p.so\"], \"history\": {\"_comment_keep\": \"x\", "
        "\"keep\": \"1d\"}, \"types\": {\"_comment\": \"t\"}, \"devices\": [{\"_comment\": \"d\", "
        "\"type\": \"t\", \"data_id\": 1, \"ip\": \"127.0.0.1\", \"port\": 502}]}";
    const HostConfig cfg = ParseConfig(text, kOrigin);
    // warnings.front() is evaluated only when the check fails, that is, when there is a first
    // warning to show; on an empty list it is not reached.
    EXPECT_TRUE(cfg.warnings.empty()) << cfg.warnings.front();
    // The key next to the comment still counts: "1d" is 86400 seconds.
    EXPECT_EQ(Merged(text, {}).history_keep->count(), 86400);
}

// The shipped configuration and its annotated example both load, and the shipped one keeps
// its history for a bounded time.
TEST(RunOptionsInTheFile, TheShippedConfigurationsLoad)
{
    for (const char* name : {"packaging/site.json", "examples/site.example.json"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(MIRELO_SOURCE_DIR) + "/" + name;
        const HostConfig cfg = LoadConfig(path);
        EXPECT_TRUE(cfg.warnings.empty()) << cfg.warnings.front();
        // Merged with nothing but --config, so the settings checked below can come only from the
        // file or from defaults.
        const RunOptions r = MergeWithFile({"--config", path}, cfg).run;
        ASSERT_TRUE(r.history_keep);
        // Ninety days in seconds, 7776000. Changing the retention in either file means changing it
        // in both, and here.
        EXPECT_EQ(r.history_keep->count(), 90 * 86400);
    }
}

// Every key the annotated example sets, in every section, has its comment beside it.
TEST(RunOptionsInTheFile, TheExampleExplainsEveryRunOption)
{
    const std::string path = std::string(MIRELO_SOURCE_DIR) + "/examples/site.example.json";
    const HostConfig cfg = LoadConfig(path);
    std::set<std::string> given;
    // These are the settings the parser recognised in the example, so a key that is present only
    // as a comment does not count as given.
    for (const FileSetting& f : cfg.run_settings) given.insert(f.key);
    // rounds is explained but not set: the service never stops on its own.
    for (const FileKey& k : RunFileKeys()) {
        if (k.key != "rounds") {
            EXPECT_EQ(given.count(k.key), 1u) << k.key;
        }
    }
    std::ifstream in(path);
    // The file is read a second time as plain JSON because this check is about the comment keys
    // themselves, which the parser passes over.
    Json::Value root;
    in >> root;
    for (const std::string& key : root.getMemberNames()) {
        if (key.rfind("_comment", 0) == 0) continue;
        // The comment is found by name: "history" needs a "_comment_history" beside it in the same
        // object.
        EXPECT_TRUE(root.isMember("_comment_" + key)) << key;
        // Only objects are looked into, so the devices list needs its own comment but its entries
        // do not. Types is left out because its members are the names of device types, not
        // options.
        if (!root[key].isObject() || key == "types") continue;
        for (const std::string& inner : root[key].getMemberNames()) {
            if (inner.rfind("_comment", 0) != 0) {
                // A comment on an inner key belongs in the same section: "keep" in "history" needs
                // "_comment_keep" in "history", not at the top level.
                EXPECT_TRUE(root[key].isMember("_comment_" + inner)) << key << "." << inner;
            }
        }
    }
}

}  // namespace
