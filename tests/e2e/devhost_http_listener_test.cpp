// devhost's HTTP listener from outside: a flood of idle connections leaves every device polling
// and a scrape answered, with devhost's descriptors within the cap; the addresses it takes
// (IPv6 included) and the warning for one other machines can reach; the options and token
// files it refuses, with the reason; and a descriptor limit with no room above 1024.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"
#include "local_ports.h"

namespace {

using namespace devhost_test;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The port of the "http: listening on SHOWN:PORT" line, SHOWN as given ("127.0.0.1", "[::1]").
int ListeningPort(const std::function<std::string()>& err, const std::string& shown)
{
    const std::regex line("http: listening on " + std::regex_replace(shown, std::regex(R"([.\[\]])"), R"(\$&)") +
                          ":([0-9]+)");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        std::smatch m;
        const std::string text = err();
        if (std::regex_search(text, m, line)) return std::stoi(m[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

int OpenDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Poll events per device, and whether any failed.
struct Polls {
    std::map<int64_t, int> per_device;
    int failed = 0;
    int Fewest() const
    {
        int n = per_device.empty() ? 0 : per_device.begin()->second;
        for (const auto& d : per_device) n = std::min(n, d.second);
        return n;
    }
};

Polls CountPolls(const std::string& events)
{
    Polls p;
    for (const Json::Value& e : ReadEvents(events)) {
        if (e["event"] != "poll") continue;
        ++p.per_device[e["device"].asInt64()];
        if (!e["completed"].asBool()) ++p.failed;
    }
    return p;
}

// Waits (bounded) until each of `devices` devices has made at least `at_least` polls.
Polls WaitForPolls(const std::string& events, std::size_t devices, int at_least)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Polls p = CountPolls(events);
    while ((p.per_device.size() < devices || p.Fewest() < at_least) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p = CountPolls(events);
    }
    return p;
}

// The soft descriptor limit of this process (and so of the devhost it starts) raised, as a
// service's LimitNOFILE would have it; put back after.
class RaisedLimit {
public:
    explicit RaisedLimit(rlim_t to)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit r = saved_;
        if (r.rlim_max != RLIM_INFINITY && r.rlim_max < to) return;
        r.rlim_cur = std::max<rlim_t>(r.rlim_cur, to);
        ok_ = setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~RaisedLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    RaisedLimit(const RaisedLimit&) = delete;
    RaisedLimit& operator=(const RaisedLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A connection to 127.0.0.1:port that says nothing, or only the start of a request; -1 when it
// could not be made.
int IdleConnection(int port, bool partial)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (partial) {
        const char head[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        (void)send(fd, head, sizeof head - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return fd;
}

class DevhostHttpAttack : public ::testing::Test {
protected:
    TempDir dir;
    std::string events = dir / "events.jsonl";
};

constexpr std::size_t kDevices = 8;
constexpr int kPeriodMs = 100;
constexpr int kIdleConnections = 1300;
constexpr int kCap = 64;

// 1,300 connections opened and held without a word (half of them with the start of a request):
// devhost holds no more than its cap of them, no poll fails, the devices keep their pace (against
// a control stretch of the same run), and a scrape is answered while they are held.
TEST_F(DevhostHttpAttack, IdleConnectionsLeaveEveryDevicePollingAndAScrapeAnswered)
{
    RaisedLimit limit(4096);
    if (!limit.ok()) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096 here";
    FieldSim sim;
    std::vector<Json::Value> devices;
    for (std::size_t i = 0; i < kDevices; ++i)
        devices.push_back(Device(3001 + static_cast<uint32_t>(i), sim.port()));
    WriteFile(dir / "site.json", ConfigText(devices));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", std::to_string(kPeriodMs),
                      "--http", "127.0.0.1:0", "--events", events, "--history", dir / "h.db"},
                     dir.path());
    const int port = ListeningPort([&] { return p.Stderr(); }, "127.0.0.1");
    ASSERT_NE(port, 0) << p.Stderr();
    ASSERT_GE(WaitForPolls(events, kDevices, 5).Fewest(), 5) << p.Stderr();

    // The control stretch: ten polls a device, nothing held.
    const Polls c0 = CountPolls(events);
    const auto tc0 = Clock::now();
    const Polls c1 = WaitForPolls(events, kDevices, c0.Fewest() + 10);
    const double control_s = std::chrono::duration<double>(Clock::now() - tc0).count();
    ASSERT_GE(c1.Fewest(), c0.Fewest() + 10);
    const int baseline = OpenDescriptors(p.pid());
    ASSERT_GT(baseline, 0);

    std::vector<int> held;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = IdleConnection(port, i % 2 == 1);
        if (fd >= 0) held.push_back(fd);
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(kIdleConnections));
    // The cap's connections and a few of the listener's own, beside a socket per device whose
    // round is under way at the moment of counting (none may have been at the baseline's).
    const int most = baseline + kCap + 4 + static_cast<int>(kDevices);
    EXPECT_LE(OpenDescriptors(p.pid()), most);

    const Polls h0 = CountPolls(events);
    const auto th0 = Clock::now();
    // A scrape while they are held. (How fast it comes is a benchmark's business; here only
    // that it comes.)
    http_test::Reply scrape;
    EXPECT_NO_THROW(scrape = http_test::Request("127.0.0.1", port, "GET", "/metrics", {}, "", 10000));
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("devhost_polls_total{device=\"3001\"}"), std::string::npos);
    // More held connections after it: still within the cap.
    for (int i = 0; i < 100; ++i) {
        const int fd = IdleConnection(port, false);
        if (fd >= 0) held.push_back(fd);
    }
    EXPECT_LE(OpenDescriptors(p.pid()), most);

    const Polls h1 = WaitForPolls(events, kDevices, h0.Fewest() + 10);
    const double held_s = std::chrono::duration<double>(Clock::now() - th0).count();
    EXPECT_LE(OpenDescriptors(p.pid()), most);
    for (int fd : held) close(fd);

    EXPECT_GE(h1.Fewest(), h0.Fewest() + 10) << "the devices stopped polling";
    for (const auto& d : h1.per_device) {
        const int polls = d.second - h0.per_device.at(d.first);
        const int control = c1.per_device.at(d.first) - c0.per_device.at(d.first);
        // Never more than the period allows, and (generously) not much slower than without
        // the connections.
        // (The counts come from the events, which their writer may hand over a few lines late.)
        EXPECT_LE(polls, static_cast<int>(held_s * 1000.0 / kPeriodMs) + 8) << d.first;
        EXPECT_GE(polls / held_s, control / control_s / 4.0) << d.first;
    }
    p.Signal(SIGTERM);
    const Outcome o = p.Wait();
    EXPECT_TRUE(o.exited) << o.err;
    EXPECT_EQ(CountPolls(events).failed, 0) << o.err;
    EXPECT_EQ(o.err.find("no descriptor below"), std::string::npos) << o.err;
}

// Whether this machine has an IPv6 loopback to listen on.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Loopback is quiet, anything else warns; IPv6 literals in brackets work like IPv4 ones.
TEST(DevhostHttpAddresses, LoopbackAndIPv6AndTheWarningForOtherMachines)
{
    TempDir dir;
    RefusingPort refused;
    WriteFile(dir / "site.json", ConfigText({Device(1001, refused.port())}));
    const bool v6 = HasIpv6Loopback();
    const struct {
        const char* given;
        const char* shown;
        const char* connect_to;
        bool warns;
        bool needs_v6;
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1", "127.0.0.1", false, false},
        {"0.0.0.0:0", "0.0.0.0", "127.0.0.1", true, false},
        {"[::1]:0", "[::1]", "::1", false, true},
        {"[::]:0", "[::]", "::1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        if (c.needs_v6 && !v6) {
            std::printf("skipped %s: no IPv6 loopback here\n", c.given);
            continue;
        }
        DevhostProcess p({"--config", dir / "site.json", "--period-ms", "60000", "--http", c.given},
                         dir.path());
        const int port = ListeningPort([&] { return p.Stderr(); }, c.shown);
        ASSERT_NE(port, 0) << p.Stderr();
        const http_test::Reply r = http_test::Request(c.connect_to, port, "GET", "/metrics");
        EXPECT_EQ(r.status, 200);
        const std::string err = p.Stderr();
        const std::string warning = "warning: --http " + std::string(c.shown) + ":" +
                                    std::to_string(port) +
                                    " can be reached from other machines: the status page, "
                                    "/status.json and /metrics carry no authentication";
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << err;
        p.Signal(SIGTERM);
        EXPECT_TRUE(p.Wait().exited);
    }
}

// What cannot be used is refused at start with what is wrong, and a FIFO for the token does
// not hang the start.
TEST(DevhostHttpOptions, RefusedAtStartWithTheReason)
{
    TempDir dir;
    RefusingPort taken;
    WriteFile(dir / "site.json", ConfigText({Device(1001, taken.port())}));
    WriteFile(dir / "token", kToken + "\n");
    chmod((dir / "token").c_str(), 0600);
    WriteFile(dir / "open-token", kToken + "\n");
    chmod((dir / "open-token").c_str(), 0644);
    WriteFile(dir / "short-token", "secret\n");
    chmod((dir / "short-token").c_str(), 0600);
    ASSERT_EQ(mkfifo((dir / "fifo-token").c_str(), 0600), 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--http", "[::1"}, "an IPv6 address in brackets"},
        {{"--http", "[::1]"}, "needs HOST:PORT"},
        {{"--http", "::1:9464"}, "needs an IPv6 address in brackets ([::1]:PORT)"},
        {{"--http", "127.0.0.1:0", "--http-max-connections", "0"}, "from 1 to 4096"},
        {{"--http-max-connections", "8"}, "need --http ADDR:PORT"},
        {{"--http-token", dir / "token"}, "need --http ADDR:PORT"},
        {{"--http", in_use}, "cannot listen there: the address is in use"},
        {{"--http", "192.0.2.1:0"}, "cannot listen there: the address is not one of this machine's"},
        {{"--http", "127.0.0.1:0", "--http-token", dir / "open-token"}, "is open to group or others"},
        {{"--http", "127.0.0.1:0", "--http-token", dir / "short-token"}, "fewer than 16"},
        {{"--http", "127.0.0.1:0", "--http-token", dir / "absent"}, "cannot read the HTTP token file"},
        {{"--http", "127.0.0.1:0", "--http-token", dir / "fifo-token"}, "not a regular file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--config", dir / "site.json", "--rounds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = RunDevhost(args, dir.path(), "", 20000);
        SCOPED_TRACE(c.args.back());
        EXPECT_FALSE(o.timed_out);
        EXPECT_TRUE(o.exited && o.exit_code == 1) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// With a token, reads stay open and the start line says writes need it.
TEST(DevhostHttpOptions, ATokenLeavesReadsOpen)
{
    TempDir dir;
    RefusingPort refused;
    WriteFile(dir / "site.json", ConfigText({Device(1001, refused.port())}));
    WriteFile(dir / "token", kToken + "\n");
    chmod((dir / "token").c_str(), 0600);
    for (bool with_token : {false, true}) {
        std::vector<std::string> args = {"--config", dir / "site.json", "--period-ms", "60000",
                                         "--http", "127.0.0.1:0", "--http-max-connections", "8"};
        if (with_token) args.insert(args.end(), {"--http-token", dir / "token"});
        DevhostProcess p(args, dir.path());
        const int port = ListeningPort([&] { return p.Stderr(); }, "127.0.0.1");
        ASSERT_NE(port, 0) << p.Stderr();
        EXPECT_NE(p.Stderr().find(with_token ? "at most 8 connections; writes need the token"
                                             : "at most 8 connections; writes off"),
                  std::string::npos)
            << p.Stderr();
        for (const char* path : {"/", "/status.json", "/metrics"})
            EXPECT_EQ(http_test::Request("127.0.0.1", port, "GET", path).status, 200) << path;
        EXPECT_EQ(http_test::Request("127.0.0.1", port, "POST", "/metrics").status, 405);
        p.Signal(SIGTERM);
        const Outcome o = p.Wait();
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.err.find(kToken), std::string::npos);
    }
}

// devhost started with a hard descriptor limit of 1024: no room above the devices' range. The
// listener says so at start, closes every connection unanswered (said once), and the devices
// poll as ever.
TEST(DevhostHttpLimits, NoRoomAboveTheSelectRangeClosesConnectionsNotPolls)
{
    TempDir dir;
    FieldSim sim;
    const std::string events = dir / "events.jsonl";
    WriteFile(dir / "site.json", ConfigText({Device(1001, sim.port())}));
    const std::string err_path = dir / "stderr";
    std::vector<std::string> argv_text = {MIRELO_DEVHOST_PATH, "--config", dir / "site.json",
                                          "--period-ms", "100", "--http", "127.0.0.1:0",
                                          "--events", events, "--history", dir / "h.db"};
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = open("/dev/null", O_WRONLY);
        rlimit r{1024, 1024};
        if (err < 0 || out < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            setrlimit(RLIMIT_NOFILE, &r) != 0 || chdir(dir.path().c_str()) != 0)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    const int port = ListeningPort([&] { return ReadFile(err_path); }, "127.0.0.1");
    ASSERT_NE(port, 0) << ReadFile(err_path);
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(http_test::Request("127.0.0.1", port, "GET", "/metrics", {}, "", 20000),
                     std::runtime_error);
    ASSERT_GE(WaitForPolls(events, 1, 3).Fewest(), 3);
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string err = ReadFile(err_path);
    EXPECT_NE(err.find("warning: http: the descriptor limit of 1024 leaves room for 0 "
                       "connection(s) above the 1024"),
              std::string::npos)
        << err;
    const std::string closed = "http: a connection was closed unanswered: no descriptor from 1024 up";
    const std::size_t first = err.find(closed);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(closed, first + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_EQ(CountPolls(events).failed, 0) << err;
}

}  // namespace
