// devhost from outside with its run options in the configuration file: a run that takes them
// from there, the command line over them, check showing the merged result, refusals with
// their place, the MQTT credentials through the service's credentials directory, device
// addresses (control characters, IPv6) and a shard that owns no device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// The configuration text with run settings added at its top level.
std::string WithSettings(const std::vector<Json::Value>& devices, const Json::Value& settings)
{
    // The overlay is one level deep: a key in settings replaces the whole value under the same
    // name in the base text, so an object such as "history" goes in complete and is not merged
    // member by member.
    Json::Value c;
    Json::Reader().parse(ConfigText(devices), c);
    for (const std::string& key : settings.getMemberNames()) c[key] = settings[key];
    return Json::writeString(Json::StreamWriterBuilder(), c);
}

// Malformed text is reported with the text itself, but the caller goes on with whatever was
// parsed. EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
// in a function that returns one.
Json::Value Parsed(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// Two runs share one configuration file, and every option of the second names a value different
// from the file's, so the poll counts and file names tell which source was used.
TEST(DevhostRunSettings, ARunTakesItsSettingsFromTheFileAndTheCommandLineOverThem)
{
    FieldSim sim;
    TempDir dir;
    // The slash binds tighter than the plus, so each path is built first and then spliced between
    // the raw string pieces. The paths enter the JSON unescaped and must hold no quotes or
    // backslashes.
    WriteFile(dir / "site.json",
              WithSettings({Device(1001, sim.port())},
                           Parsed(R"({"rounds": 2, "spread": false, "stop_grace": 1,
                                      "history": {"file": ")" + dir / "h.db" + R"(", "keep": "1d"},
                                      "events": {"file": ")" + dir / "e.jsonl" + R"("}})")));
    const Outcome from_file = RunDevhost({"--config", dir / "site.json"}, dir.path());
    ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
    // One device times the file's two rounds gives two polls.
    EXPECT_EQ(EventsOf(ReadEvents(dir / "e.jsonl"), "poll").size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "h.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "devhost-history.db"));

    // The file still says two rounds into e.jsonl and h.db; only the command line asks for one
    // round and other files.
    const Outcome over = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--events",
                                     dir / "other.jsonl", "--history", dir / "other.db"},
                                    dir.path());
    ASSERT_EQ(over.exit_code, 0) << over.err;
    // One device times one round. The earlier file must still hold exactly two polls: a run that
    // appended to it would make three, and one that rewrote it would leave one.
    EXPECT_EQ(EventsOf(ReadEvents(dir / "other.jsonl"), "poll").size(), 1u);
    EXPECT_EQ(EventsOf(ReadEvents(dir / "e.jsonl"), "poll").size(), 2u);  // left as it was
    EXPECT_TRUE(std::filesystem::exists(dir / "other.db"));
}

TEST(DevhostRunSettings, CheckShowsTheMergedSettings)
{
    TempDir dir;
    const std::string text = "{\"plugins\": [\"" MIRELO_PLUGIN_PATH "\"],\n"
                             "\"history\": {\"keep\": \"90d\", \"sync\": \"normal\"},\n"
                             "\"status_every\": 30,\n"
                             "\"devices\": [{\"type\": \"mirelo214k_2\", \"data_id\": 1, "
                             "\"ip\": \"127.0.0.1\", \"port\": 1502, \"appSetting\": "
                             "{\"b_mode\": \"0\"}}]}\n";
    WriteFile(dir / "site.json", text);
    const Outcome o = RunDevhost(
        {"check", "--config", dir / "site.json", "--history-keep", "7d", "--mqtt",
         "mqtt://127.0.0.1:1884"},
        dir.path());
    // Status 4 passes as well as 0; the shard test below expects it from a check that prints a
    // warning. What matters here is the list of settings.
    EXPECT_TRUE(o.exit_code == 0 || o.exit_code == 4) << o.out << o.err;
    const std::string at = dir / "site.json";
    // Each origin a setting can show is covered: the command line, a place in the file, and the
    // default for one set nowhere. For the history's keep the file says 90d and the option 7d, so
    // 7d must be listed. The braced list needs elements of one type, which is why bare literals
    // are wrapped in std::string. The newline added in the search makes the origin the end of its
    // line.
    for (const std::string& line :
         {std::string("  --history-keep 7d (command line)"), "  --history-sync normal (" + at +
                                                    ": line 2, column 36)",
          "  --status-every 30 (" + at + ": line 3, column 17)",
          std::string("  --mqtt mqtt://127.0.0.1:1884 (command line)"),
          std::string("  --stop-grace 2 (default)")})
        EXPECT_NE(o.out.find(line + "\n"), std::string::npos) << line << "\n" << o.out;
}

TEST(DevhostRunSettings, ARefusedSettingStopsTheRunWithItsPlace)
{
    TempDir dir;
    const std::string text = "{\"plugins\": [\"" MIRELO_PLUGIN_PATH "\"],\n"
                             "\"history\": {\"file\": \"h.db\",\n"
                             "             \"keep_records\": \"forty\"},\n"
                             "\"devices\": [{\"type\": \"mirelo214k_2\", \"data_id\": 1, "
                             "\"ip\": \"127.0.0.1\", \"port\": 1502}]}\n";
    WriteFile(dir / "site.json", text);
    // A plain run and a check must refuse the same file with the same words. Both streams are
    // searched together, since the tests here find a check's errors on standard output and a run's
    // on standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config", dir / "site.json"},
          std::vector<std::string>{"check", "--config", dir / "site.json"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = RunDevhost(args, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE((o.out + o.err)
                      .find(dir / "site.json" +
                            ": line 3, column 30: \"history.keep_records\" has the wrong type: a "
                            "number (as --history-keep-records takes), not text"),
                  std::string::npos)
            << o.out << o.err;
    }
    // The history file's own setting is well formed, yet the file must not appear: the refusal has
    // to come before the store is opened.
    EXPECT_FALSE(std::filesystem::exists(dir / "h.db"));
}

// The service's MQTT credentials: root's file at rest, handed to devhost by systemd in
// $CREDENTIALS_DIRECTORY.
TEST(DevhostRunSettings, MqttCredentialsFromTheServicesCredentials)
{
    TempDir dir, credentials;
    WriteFile(credentials / "mqtt-auth", "user\npassword\n");
    ::chmod((credentials / "mqtt-auth").c_str(), 0400);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a devhost that simply opened it would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "site.json",
              WithSettings({Device(1, 1502)},
                           Parsed(R"({"mqtt": {"url": "mqtt://127.0.0.1:1", "auth": "credential:mqtt-auth"}})")));

    ::unsetenv("CREDENTIALS_DIRECTORY");
    // The variable is cleared first, so that one inherited from the test's own environment cannot
    // supply the credential.
    const Outcome without = RunDevhost({"check", "--config", dir / "site.json"}, dir.path());
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_NE(without.out.find("error: cannot read the MQTT credentials file "
                               "credential:mqtt-auth: $CREDENTIALS_DIRECTORY is not set"),
              std::string::npos)
        << without.out;

    ::setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
    // The same file is checked again with only the environment changed. The child processes
    // inherit the variable, so it stays set until the last of the three runs below is over, and
    // their results are judged after that.
    const Outcome with = RunDevhost({"check", "--config", dir / "site.json"}, dir.path());
    // Without an option naming it, the service's credential of that name.
    WriteFile(dir / "bare.json", WithSettings({Device(1, 1502)},
                                              Parsed(R"({"mqtt": {"url": "mqtt://127.0.0.1:1"}})")));
    const Outcome by_name = RunDevhost({"check", "--config", dir / "bare.json"}, dir.path());
    // The option overrides the file's credential, which is readable at this point, so a refusal
    // can only come from the FIFO.
    const Outcome fifo = RunDevhost(
        {"--config", dir / "site.json", "--rounds", "1", "--mqtt-auth", dir / "fifo"}, dir.path(),
        "", 20000);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    // The refusal text contains these words, so their absence shows that the credential was read.
    EXPECT_EQ(with.out.find("MQTT credentials"), std::string::npos) << with.out;
    EXPECT_NE(with.out.find("--mqtt-auth credential:mqtt-auth (" + dir / "site.json"),
              std::string::npos)
        << with.out;
    // The origin shown is the environment variable instead of a place in the file, since bare.json
    // has no "auth".
    EXPECT_NE(by_name.out.find("--mqtt-auth credential:mqtt-auth ($CREDENTIALS_DIRECTORY)"),
              std::string::npos)
        << by_name.out;
    EXPECT_EQ(by_name.out.find("MQTT credentials"), std::string::npos) << by_name.out;
    // A FIFO is refused at once rather than waited on.
    EXPECT_TRUE(fifo.exited) << fifo.err;
    EXPECT_EQ(fifo.exit_code, 1);
    // The match stops before the user's name, which depends on who runs the test.
    EXPECT_NE(fifo.err.find("cannot read the MQTT credentials file " + dir / "fifo" +
                            ": not a regular file; devhost runs as user "),
              std::string::npos)
        << fifo.err;
}

// Both ids divide by 3 (3 % 3 and 6 % 3 are 0), so shard 1/3 is left with nothing. No simulator is
// started, as no device is to be contacted.
TEST(DevhostRunSettings, AShardThatOwnsNoDeviceWarnsAndEndsWithStatus2)
{
    TempDir dir;
    WriteFile(dir / "site.json", ConfigText({Device(3, 1502), Device(6, 1502)}));
    const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--shard",
                                  "1/3", "--history", dir / "h.db"},
                                 dir.path());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 2) << o.err;
    EXPECT_NE(o.err.find("warning: shard 1/3 owns none of the 2 device(s): no data id % 3 == 1; "
                         "nothing to drive"),
              std::string::npos)
        << o.err;
    // The run ends before it creates its history file, even though the option names one.
    EXPECT_FALSE(std::filesystem::exists(dir / "h.db"));

    const Outcome check =
        RunDevhost({"check", "--config", dir / "site.json", "--shard", "1/3"}, dir.path());
    EXPECT_EQ(check.exit_code, 4) << check.out;
    EXPECT_NE(check.out.find("warning: shard 1/3 owns none of the 2 device(s): a run with it "
                             "drives nothing and ends with exit status 2"),
              std::string::npos)
        << check.out;
}

TEST(DevhostRunSettings, ControlCharactersInAnAddressAreRefusedWithTheirPlace)
{
    TempDir dir;
    const struct {
        const char* ip;  // as written in the JSON text
        const char* said;
    } cases[] = {
        {"127.0.0.1\\u0000x", "control character (U+0000, NUL) at character 10"},
        {"127.0.0.1\\t", "control character (U+0009) at character 10"},
        {"\\u001b[2J127.0.0.1", "control character (U+001B) at character 1"},
        {"::1\\u007f", "control character (U+007F) at character 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        WriteFile(dir / "site.json", std::string("{\"plugins\": [\"" MIRELO_PLUGIN_PATH "\"],\n"
                                                 "\"devices\": [\n"
                                                 "  {\"type\": \"mirelo214k_2\", \"data_id\": 4, "
                                                 "\"ip\": \"") +
                                         c.ip + "\", \"port\": 1502}]}\n");
        const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "1"}, dir.path());
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_NE(o.err.find(dir / "site.json" + ": devices[0] (data_id 4), line 3, column 48: "
                             "\"ip\" holds a " + c.said),
                  std::string::npos)
            << o.err;
    }
}

// A port on ::1 that refuses connections: bound, never listening. Nothing when this machine
// has no IPv6 loopback.
class RefusingPort6 {
public:
    RefusingPort6()
    {
        // The zeroed address leaves the port at 0, which lets the kernel pick a free one;
        // getsockname then reads it back. If any step fails, port_ keeps its 0, which callers must
        // test before using it.
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin6_port);
    }
    // The descriptor stays open for the object's lifetime, which keeps the port reserved, so the
    // object must outlive every run that is to be refused.
    ~RefusingPort6()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An IPv6 device address is taken, and the connect goes to it: the device's refusal is what
// the poll reports (an IPv4-only context could not even try).
TEST(DevhostRunSettings, AnIPv6DeviceAddressIsConnectedTo)
{
    RefusingPort6 refusing;
    if (refusing.port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
    TempDir dir;
    Json::Value device = Device(7, refusing.port());
    device["ip"] = "::1";
    WriteFile(dir / "site.json", ConfigText({device}));
    const Outcome check = RunDevhost({"check", "--config", dir / "site.json"}, dir.path());
    EXPECT_NE(check.out.find("device 7 (devices[0]): mirelo214k_2 at [::1]:" +
                             std::to_string(refusing.port())),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("error:"), std::string::npos) << check.out;

    const Outcome o = RunDevhost({"--config", dir / "site.json", "--rounds", "1", "--events",
                                  dir / "e.jsonl", "--history", dir / "h.db"},
                                 dir.path());
    // The round is completed although the only device refuses, and the status differs from the 1
    // of a refused configuration and the 2 of a shard without devices.
    EXPECT_EQ(o.exit_code, 3) << o.err;
    const auto polls = EventsOf(ReadEvents(dir / "e.jsonl"), "poll");
    ASSERT_EQ(polls.size(), 1u) << o.err;
    // Step and error text together show that a connect was tried over IPv6 and answered; an
    // unsupported address family would give another error.
    EXPECT_EQ(polls[0]["failure"]["step"].asString(), "connect") << polls[0];
    EXPECT_NE(polls[0]["failure"]["error"].asString().find("Connection refused"),
              std::string::npos)
        << polls[0];
}

}  // namespace
