// The events' reader cannot stop the devices: a FIFO whose reader never reads leaves every device
// polling as often as beside it a run without events does, the lines that do not fit are dropped
// and counted, and SIGTERM ends the run within the stop grace with the summary. A reader that
// goes away (devhost --events - | head -1) is a failed write: exit status 5, summary said.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "devhost_harness.h"
#include "http_client.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

bool WaitForStderr(const DevhostProcess& p, const std::string& text, int timeout_ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (p.Stderr().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The time stamp of the first standard-error line holding text, in ms of the day (the runs of a
// test never span midnight in a way that matters: both stamps come from one run).
std::optional<int64_t> StampOf(const std::string& err, const std::string& text)
{
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"(T(\d\d):(\d\d):(\d\d)\.(\d\d\d) )")))
            return std::nullopt;
        return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
               std::stoll(m[4]);
    }
    return std::nullopt;
}

uint64_t CallsOf(const std::string& err, uint32_t device)
{
    std::smatch m;
    const std::regex calls("device " + std::to_string(device) + ": (\\d+) calls");
    return std::regex_search(err, m, calls) ? std::stoull(m[1]) : 0;
}

// GET of a path on 127.0.0.1:port, the whole answer (HTTP/1.0: the server closes when done).

constexpr uint32_t kPeriodMs = 200;
const uint32_t kDevices[] = {1001, 1002, 1003, 1004};

// Polls a device missed between the start of driving and the stop: due ones not made.
std::vector<int64_t> MissedPolls(const std::string& err)
{
    const auto from = StampOf(err, "devhost: driving ");
    const auto to = StampOf(err, "devhost: stopping on SIGTERM");
    EXPECT_TRUE(from && to) << err;
    std::vector<int64_t> missed;
    if (!from || !to) return missed;
    int64_t span = *to - *from;
    if (span < 0) span += 24 * 3600 * 1000;
    const int64_t due = span / kPeriodMs + 1;  // --no-spread: the first at the start
    for (const uint32_t d : kDevices) missed.push_back(due - static_cast<int64_t>(CallsOf(err, d)));
    return missed;
}

TEST(DevhostEventsReader, AFifoNobodyReadsLeavesEveryDevicePollingAndTheStopWithinItsGrace)
{
    FieldSim sim;
    TempDir dir;
    std::vector<Json::Value> devices;
    for (const uint32_t d : kDevices) devices.push_back(Device(d, sim.port()));
    WriteFile(dir / "config.json", ConfigText(devices));
    const std::string fifo = dir / "events.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader: there, so the FIFO can be opened, and never reading; its buffer as small as
    // the system allows, so that it is full after a few lines.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);

    const std::vector<std::string> common = {"--config", dir / "config.json", "--period-ms",
                                             std::to_string(kPeriodMs), "--no-spread",
                                             "--stop-grace", "2"};
    std::vector<std::string> stalled_args = common;
    for (const char* a : {"--history", "stalled.db", "--events", "events.fifo", "--events-queue",
                          "20"})
        stalled_args.push_back(a);
#ifdef DEVHOST_WITH_HTTP
    for (const char* a : {"--http", "127.0.0.1:0"}) stalled_args.push_back(a);
#endif
    std::vector<std::string> control_args = common;
    for (const char* a : {"--history", "control.db"}) control_args.push_back(a);

    // Side by side, so that both meet the same load.
    DevhostProcess stalled(stalled_args, dir.path());
    DevhostProcess control(control_args, dir.path());
    ASSERT_TRUE(WaitForStderr(stalled, "devhost: driving ")) << stalled.Stderr();
    ASSERT_TRUE(WaitForStderr(control, "devhost: driving ")) << control.Stderr();
    // The reader's buffer fills and the queue after it: dropping is said once.
    ASSERT_TRUE(WaitForStderr(stalled, "dropping the oldest")) << stalled.Stderr();
#ifdef DEVHOST_WITH_HTTP
    // The metrics count the drops as they happen.
    {
        std::smatch m;
        const std::string err = stalled.Stderr();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(http: listening on 127\.0\.0\.1:(\d+))")))
            << err;
        const std::string metrics = http_test::BodyOf(std::stoi(m[1]), "/metrics");
        std::smatch d;
        ASSERT_TRUE(std::regex_search(metrics, d,
                                      std::regex(R"(\ndevhost_events_dropped_total (\d+)\n)")))
            << metrics;
        EXPECT_GT(std::stoull(d[1]), 0u);
    }
#endif
    // A good number of periods more with the reader stalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * kPeriodMs));

    stalled.Signal(SIGTERM);
    control.Signal(SIGTERM);
    // The grace (2 s) and a generous margin: a writer stuck on the reader is left behind.
    const Outcome s = stalled.Wait(2000 + 15000);
    const Outcome c = control.Wait();
    close(reader);
    ASSERT_FALSE(s.timed_out) << "the stop waited on the events' reader\n" << s.err;
    ASSERT_TRUE(s.exited) << "killed by signal " << s.signal << "\n" << s.err;
    ASSERT_TRUE(c.exited) << c.err;
    EXPECT_EQ(c.exit_code, 0) << c.err;
    // Lines left to the stuck writer could not be written: the status says so.
    EXPECT_EQ(s.exit_code, 5) << s.err;

    const std::vector<int64_t> missed_stalled = MissedPolls(s.err);
    const std::vector<int64_t> missed_control = MissedPolls(c.err);
    ASSERT_EQ(missed_stalled.size(), std::size(kDevices));
    ASSERT_EQ(missed_control.size(), std::size(kDevices));
    for (std::size_t i = 0; i < std::size(kDevices); ++i) {
        SCOPED_TRACE(kDevices[i]);
        // As many calls as beside it without events, give or take a few: how many that is
        // depends on the machine, not on devhost.
        EXPECT_GE(CallsOf(s.err, kDevices[i]) + 3, CallsOf(c.err, kDevices[i]))
            << s.err << "\n" << c.err;
        // Not a poll more missed than beside it without events, give or take a few.
        EXPECT_LE(missed_stalled[i], missed_control[i] + 3) << s.err << "\n" << c.err;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        s.err, m, std::regex(R"(events: (\d+) line\(s\) written, (\d+) dropped while the writer )"
                             R"(was behind, (\d+) left unwritten at the end of the stop grace)")))
        << s.err;
    EXPECT_GT(std::stoull(m[2]), 0u);
    EXPECT_GT(std::stoull(m[3]), 0u);
}

// devhost with its standard output into a pipe of the test's, standard error into a file.
struct PipedDevhost {
    pid_t pid = -1;
    int out = -1;  // the pipe's read end
    std::string err_path;
};

PipedDevhost StartPiped(const std::vector<std::string>& args, const std::string& dir)
{
    PipedDevhost p;
    p.err_path = dir + "/piped.stderr";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_text = {MIRELO_DEVHOST_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid < 0) throw std::runtime_error("fork failed");
    if (p.pid == 0) {
        const int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || dup2(fds[1], 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    p.out = fds[0];
    return p;
}

TEST(DevhostEventsReader, AReaderThatGoesAwayIsAFailedWriteWithTheSummaryAndStatus5)
{
    FieldSim sim;
    TempDir dir;
    WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
    PipedDevhost p = StartPiped({"--config", dir / "config.json", "--history", dir / "h.db",
                                 "--events", "-", "--period-ms", "50"},
                                dir.path());
    // As head -1 does: one line, then the pipe closed.
    std::string first;
    char c = 0;
    while (read(p.out, &c, 1) == 1 && c != '\n') first.push_back(c);
    close(p.out);
    EXPECT_TRUE(IsJsonObjectLine(first)) << first;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool said = false;
    while (!said && std::chrono::steady_clock::now() < deadline) {
        said = ReadFile(p.err_path).find("cannot write to the events file (standard output): " +
                                         std::string(std::strerror(EPIPE))) != std::string::npos;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(p.pid, SIGTERM);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
        ended = waitpid(p.pid, &status, WNOHANG) == p.pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(p.pid, SIGKILL);
        waitpid(p.pid, &status, 0);
    }
    const std::string err = ReadFile(p.err_path);
    EXPECT_TRUE(said) << err;
    ASSERT_TRUE(ended) << err;
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 5) << err;
    EXPECT_NE(err.find("devhost: summary:"), std::string::npos) << err;
    EXPECT_NE(err.find("device 1001: "), std::string::npos) << err;
    EXPECT_NE(err.find(" write(s) to the events file failed"), std::string::npos) << err;
}

}  // namespace
