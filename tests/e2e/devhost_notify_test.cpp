// devhost as a systemd service of Type=notify: what it tells the notification socket (READY=1
// once it drives its devices, WATCHDOG=1 pings at half of WATCHDOG_USEC, STOPPING=1 on SIGTERM),
// read from a datagram socket of the test's own that stands in for systemd's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// An AF_UNIX datagram socket bound to a path, as NOTIFY_SOCKET names it.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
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

    // The messages that came, until one contains `until` or timeout_ms passed.
    std::vector<std::string> ReadUntil(const std::string& until, int timeout_ms = 60000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got_;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            got_.emplace_back(buf, static_cast<std::size_t>(n));
            if (got_.back().find(until) != std::string::npos) return got_;
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> got_;
};

std::size_t CountWith(const std::vector<std::string>& messages, const std::string& text)
{
    std::size_t n = 0;
    for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(DevhostNotify, ReadyThenWatchdogPingsThenStoppingOnSigterm)
{
#ifndef MIRELO_DEVHOST_NOTIFIES
    GTEST_SKIP() << "devhost was built without libsystemd";
#endif
    FieldSim sim;
    TempDir dir;
    NotifySocket notify(dir / "notify");
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    // The child inherits these; each test runs in a process of its own.
    setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "100000", 1);
    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "history.db",
                      "--period-ms", "20"},
                     dir.path());
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");

    std::vector<std::string> got = notify.ReadUntil("READY=1");
    ASSERT_EQ(CountWith(got, "READY=1"), 1u) << p.Stderr();
    EXPECT_EQ(got.back(), "READY=1\nSTATUS=driving 1 device(s)");
    // Pings every 50 ms; wait for a few.
    for (int i = 0; i < 3; ++i) got = notify.ReadUntil("WATCHDOG=1");
    EXPECT_GE(CountWith(got, "WATCHDOG=1"), 3u);
    EXPECT_EQ(CountWith(got, "STOPPING=1"), 0u);

    p.Signal(SIGTERM);
    got = notify.ReadUntil("STOPPING=1");
    ASSERT_GE(CountWith(got, "STOPPING=1"), 1u);
    EXPECT_NE(got.back().find("STATUS=stopping on SIGTERM"), std::string::npos) << got.back();
    const Outcome o = p.Wait();
    ASSERT_TRUE(o.exited) << "killed by signal " << o.signal;
    EXPECT_EQ(o.exit_code, 0) << o.err;
}

}  // namespace
