// Every file devhost is given is opened without waiting: a FIFO with nobody at its other end, or
// a device where a file is meant, is refused at once with the path and the reason, whichever
// option or configuration entry names it; and SIGTERM would end devhost if one were not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "devhost_harness.h"

using namespace devhost_test;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;  // "FIFO" stands for the FIFO's path, "CONFIG" a good file
    const char* reason;             // in the refusal
    bool plugin_is_fifo = false;    // the configuration's plug-in is the FIFO
    bool needs_mqtt = false;
};

TEST(DevhostFileOptions, AFifoOrDeviceWhereAFileIsMeantIsRefusedAtOnce)
{
    const std::vector<Case> cases = {
        {"run --config", {"--config", "FIFO"}, "not a regular file but a FIFO"},
        {"run --history", {"--config", "CONFIG", "--history", "FIFO"},
         "not a regular file but a FIFO"},
        {"run --history /dev/null", {"--config", "CONFIG", "--history", "/dev/null"},
         "not a regular file but a character device"},
        {"run --events", {"--config", "CONFIG", "--history", "h.db", "--events", "FIFO"},
         "a FIFO that nobody reads"},
        {"run --mqtt-auth",
         {"--config", "CONFIG", "--history", "h.db", "--mqtt", "mqtt://127.0.0.1:1",
          "--mqtt-auth", "FIFO"},
         "not a regular file", false, true},
        {"run --mqtt-ca",
         {"--config", "CONFIG", "--history", "h.db", "--mqtt", "mqtts://127.0.0.1:1",
          "--mqtt-ca", "FIFO"},
         "not a regular file", false, true},
        {"run --mqtt-cert",
         {"--config", "CONFIG", "--history", "h.db", "--mqtt", "mqtts://127.0.0.1:1",
          "--mqtt-ca", "CONFIG", "--mqtt-key", "CONFIG", "--mqtt-cert", "FIFO"},
         "not a regular file", false, true},
        {"run --mqtt-key",
         {"--config", "CONFIG", "--history", "h.db", "--mqtt", "mqtts://127.0.0.1:1",
          "--mqtt-ca", "CONFIG", "--mqtt-cert", "CONFIG", "--mqtt-key", "FIFO"},
         "not a regular file", false, true},
#ifdef DEVHOST_WITH_HTTP
        {"run --http-token",
         {"--config", "CONFIG", "--history", "h.db", "--http", "127.0.0.1:0", "--http-token",
          "FIFO"},
         "not a regular file"},
#endif
        {"run --workdir", {"--config", "CONFIG", "--workdir", "FIFO"}, "Not a directory"},
        {"run, the configuration's plug-in", {"--config", "CONFIG", "--history", "h.db"},
         "not a regular file but a FIFO", true},
        {"dump --history", {"dump", "--history", "FIFO"}, "not a regular file but a FIFO"},
        {"dump --signals --config",
         {"dump", "--history", "h.db", "--signals", "--config", "FIFO"},
         "not a regular file but a FIFO"},
        {"check --config", {"check", "--config", "FIFO"}, "not a regular file but a FIFO"},
        {"check --history", {"check", "--config", "CONFIG", "--history", "FIFO"},
         "not a regular file but a FIFO"},
        {"probe --config", {"probe", "--config", "FIFO"}, "not a regular file but a FIFO"},
        {"probe --events", {"probe", "--config", "CONFIG", "--events", "FIFO"},
         "a FIFO that nobody reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef DEVHOST_WITH_MQTT
        if (c.needs_mqtt) continue;
#endif
        TempDir dir;
        const std::string fifo = dir / "named.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Json::Value config;
        config["plugins"].append(c.plugin_is_fifo ? fifo : MIRELO_PLUGIN_PATH);
        Json::Value device = Device(1001, 1);
        config["devices"].append(device);
        WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));
        // A history to dump, where the case reads one.
        WriteFile(dir / "h.db", "");
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "FIFO" ? fifo : a == "CONFIG" ? dir / "config.json" : a);

        DevhostProcess p(args, dir.path());
        // Refused at once: it ends by itself, long before this bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // Seen to end, and left for Wait to collect.
            siginfo_t info{};
            ended = waitid(P_PID, static_cast<id_t>(p.pid()), &info,
                           WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == p.pid();
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            // Held up: SIGTERM must still end it.
            p.Signal(SIGTERM);
            const Outcome o = p.Wait(30000);
            ADD_FAILURE() << "not refused; " << (o.timed_out ? "SIGTERM did not end it either"
                                                              : "ended by SIGTERM")
                          << "\n" << o.err;
            continue;
        }
        const Outcome o = p.Wait();  // it has ended already
        ASSERT_TRUE(o.exited) << "killed by signal " << o.signal << "\n" << o.err;
        EXPECT_EQ(o.exit_code, 1) << o.err;
        const std::string named = c.args.back() == "/dev/null" ? "/dev/null" : fifo;
        // check reports on standard output, the others on standard error.
        const std::string said = o.out + o.err;
        EXPECT_NE(said.find(named), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
}

}  // namespace
