// A device whose poll call stalls: once its last poll started longer ago than its stale limit,
// /status.json, /metrics, the status lines and the events say "stale", and the service watchdog
// is no longer pinged while no call starts; when the call returns, all of it comes back. The
// call is held by the test (a fixture plug-in waits while a file exists), and the test judges
// states it waits for, bounded, never how long anything took.
#include <gtest/gtest.h>

#ifdef DEVHOST_WITH_HTTP

#include "http_client.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include "devhost_harness.h"

using namespace devhost_test;

namespace {

constexpr uint32_t kHeld = 1001;

// An AF_UNIX datagram socket bound to a path, as NOTIFY_SOCKET names it.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
        path.copy(addr.sun_path, path.size());
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind failed");
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The messages that come within timeout_ms, or until one contains `until` (when given).
    std::vector<std::string> Read(int timeout_ms, const std::string& until = "")
    {
        std::vector<std::string> got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            got.emplace_back(buf, static_cast<std::size_t>(n));
            if (!until.empty() && got.back().find(until) != std::string::npos) return got;
        }
    }

    // Whatever came so far.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> got;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.emplace_back(buf, static_cast<std::size_t>(n));
        return got;
    }

private:
    int fd_ = -1;
};

std::size_t Pings(const std::vector<std::string>& messages)
{
    std::size_t n = 0;
    for (const std::string& m : messages) n += m.find("WATCHDOG=1") != std::string::npos ? 1 : 0;
    return n;
}

std::string StateOf(int port)
{
    const std::string body = http_test::BodyOf(port, "/status.json");
    if (body.empty()) return "";
    const Json::Value st = ParseJson(body);
    return st["devices"][0]["state"].asString();
}

// Waits (bounded) until pred holds.

TEST(DevhostStall, AHeldCallMakesTheDeviceStaleAndStopsTheWatchdog)
{
#ifndef MIRELO_DEVHOST_NOTIFIES
    GTEST_SKIP() << "devhost was built without libsystemd";
#endif
    TempDir dir;
    const std::string hold = dir / "hold";
    Json::Value device;
    device["type"] = "held_device";
    device["data_id"] = kHeld;
    device["ip"] = "127.0.0.1";
    device["port"] = 502;
    device["hold_file"] = hold;
    Json::Value config;
    config["plugins"].append(MIRELO_TIMED_PLUGIN_PATH);
    config["devices"].append(device);
    WriteFile(dir / "config.json", Json::writeString(Json::StreamWriterBuilder(), config));
    const std::string events = dir / "events.jsonl";

    NotifySocket notify(dir / "notify");
    // The child inherits these; each test runs in a process of its own. Pings every 100 ms.
    setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1);
    // Stale after 1 s, the floor and the stop grace: 3 periods of 100 ms are shorter. (The
    // grace lets the stop wait for a call under way.)
    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--events",
                      events, "--period-ms", "100", "--stop-grace", "1", "--status-every", "1",
                      "--http", "127.0.0.1:0"},
                     dir.path());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    const int port = ListeningPort(p);
    ASSERT_NE(port, 0) << p.Stderr();

    // Polling: ok, named so on a status line, and the watchdog pinged.
    ASSERT_TRUE(Eventually([&] { return StateOf(port) == "ok"; })) << p.Stderr();
    ASSERT_TRUE(Eventually([&] {
        return p.Stderr().find("status: device 1001 ok (was never reached)") != std::string::npos;
    })) << p.Stderr();
    ASSERT_GE(Pings(notify.Read(30000, "WATCHDOG=1")), 1u) << p.Stderr();

    // The next call is held: the device goes stale everywhere.
    WriteFile(hold, "");
    ASSERT_TRUE(Eventually([&] { return StateOf(port) == "stale"; })) << p.Stderr();
    const Json::Value st = ParseJson(http_test::BodyOf(port, "/status.json"));
    EXPECT_TRUE(st["devices"][0]["in_call"].asBool());
    const std::string metrics = http_test::BodyOf(port, "/metrics");
    EXPECT_NE(metrics.find("\ndevhost_up{device=\"1001\"} 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ndevhost_device_state{device=\"1001\",state=\"stale\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\ndevhost_device_state{device=\"1001\",state=\"ok\"} 0\n"),
              std::string::npos)
        << metrics;
    const std::regex stale_line(
        R"(status: device 1001 stale \(was ok\), last poll started \d+\.\d s ago)");
    EXPECT_TRUE(Eventually([&] { return std::regex_search(p.Stderr(), stale_line); }))
        << p.Stderr();
    EXPECT_TRUE(Eventually([&] {
        return p.Stderr().find("0 ok, 0 failing, 0 never reached, 1 stale;") != std::string::npos;
    })) << p.Stderr();

    // No call starts, so no ping: a healthy schedule would ping about 15 times in 1.5 s. One
    // may have been on its way when the device went stale; a busy machine only sends fewer.
    notify.Drain();
    EXPECT_LE(Pings(notify.Read(1500)), 1u);
    ASSERT_EQ(StateOf(port), "stale") << "the call is still held";

    // Released: polls again, ok again, pinged again.
    std::remove(hold.c_str());
    EXPECT_TRUE(Eventually([&] { return StateOf(port) == "ok"; })) << p.Stderr();
    EXPECT_GE(Pings(notify.Read(30000, "WATCHDOG=1")), 1u) << p.Stderr();
    EXPECT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "stale" && !e["stale"].asBool();
    })) << p.Stderr();

    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // The events: stale once, with how long ago its poll began, then back.
    const auto marks = EventsOf(ReadEvents(events), "stale", kHeld);
    ASSERT_EQ(marks.size(), 2u) << o.err;
    EXPECT_TRUE(marks[0]["stale"].asBool());
    EXPECT_GT(marks[0]["since_poll_s"].asDouble(), 1.0);
    EXPECT_FALSE(marks[1]["stale"].asBool());
}

}  // namespace

#endif  // DEVHOST_WITH_HTTP
