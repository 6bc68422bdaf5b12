// One poll round against fieldsim, through devhost's whole path and on its own, next to the pieces it is made of: a single read request on an
// open connection, and a round of one read (connection set-up, one exchange, tear-down). Client
// and server share one core, so the ratios printed at the end say how much a round adds beyond
// its exchanges, on any machine; absolute times say little on a shared core.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <modbus/modbus.h>

#include "fieldsim.h"
#include "mirelo214k_2.h"
#include "register_map.h"

// Counts the C++ allocations of this process, so a round can report how many it makes. Left to
// the sanitizer's own allocator in sanitizer builds.
static std::atomic<uint64_t> g_allocations{0};

#if !defined(__SANITIZE_ADDRESS__)
// GCC pairs the inlined malloc of operator new with the free below and takes them for a
// mismatch; they are the replacement pair, so they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

// The poll alone: completing the round is the host's work and is measured elsewhere.
class PollOnlyDevice : public mirelo214k_2 {
public:
    void RoundDone() override { ++rounds; }
    uint64_t rounds = 0;
};

FieldSim* g_sim = nullptr;

void BM_Round(benchmark::State& state)
{
    PollOnlyDevice d;
    d.device_ip_ = "127.0.0.1";
    d.device_port_ = static_cast<uint16_t>(g_sim->port());
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations;
        d.RefreshStatus();
        allocations += g_allocations - before;
    }
    if (d.rounds != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a round did not complete");
    state.counters["requests"] = benchmark::Counter(
        static_cast<double>(kRegisterReads) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["new_per_round"] =
        benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}

void BM_SingleRequest(benchmark::State& state)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", g_sim->port());
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        state.SkipWithError("cannot connect");
        if (ctx) modbus_free(ctx);
        return;
    }
    modbus_set_slave(ctx, 1);
    uint16_t regs[2];
    std::size_t i = 0;
    for (auto _ : state) {
        const RegisterRead& read = kRegisterMap[i++ % kRegisterReads];
        if (modbus_read_registers(ctx, read.address, read.count, regs) == -1) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(regs);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

// A round of one read: connection set-up, one exchange, tear-down. The read makes each
// iteration wait for the server to take the connection, as a round does; a bare connect would
// only fill the listen backlog of a server that shares the core.
void BM_OneReadRound(benchmark::State& state)
{
    uint16_t regs[1];
    for (auto _ : state) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", g_sim->port());
        if (ctx == nullptr || modbus_connect(ctx) != 0) {
            state.SkipWithError((std::string("cannot connect: ") + modbus_strerror(errno)).c_str());
            if (ctx) modbus_free(ctx);
            break;
        }
        modbus_set_slave(ctx, 1);
        const int rc = modbus_read_registers(ctx, kFirstRegister, 1, regs);
        modbus_close(ctx);
        modbus_free(ctx);
        if (rc == -1) {
            state.SkipWithError("read failed");
            break;
        }
    }
}

BENCHMARK(BM_Round)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneReadRound)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                seconds_[r.run_name.function_name] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        const auto round = seconds_.find("BM_Round");
        const auto request = seconds_.find("BM_SingleRequest");
        const auto one_read = seconds_.find("BM_OneReadRound");
        if (round == seconds_.end() || request == seconds_.end() || one_read == seconds_.end())
            return;
        // A round is a one-read round plus 435 more exchanges on the same connection.
        const double parts = one_read->second + (kRegisterReads - 1) * request->second;
        std::printf("\nround / single request:                      %8.1f  (436 reads a round)\n",
                    round->second / request->second);
        std::printf("round / (one-read round + 435 requests):     %8.3f  (1.0: nothing beyond "
                    "its exchanges)\n",
                    round->second / parts);
        std::printf("one-read round / single request:             %8.1f  (cost of a connection)\n",
                    one_read->second / request->second);
    }

private:
    std::map<std::string, double> seconds_;
};

// --- A round through devhost's path, next to a bare libmodbus loop of the same 436 reads. ---
//
// devhost runs one device back to back (--period-ms 0) as a child on the same core; its own
// processor time (wait4) and its wall time, for two numbers of rounds, give the cost of a round
// without devhost's start and end. The bare loop runs here, measured with getrusage, twice: as a
// single-threaded process, and with one idle extra thread (the "threaded floor": a process with
// threads pays for libc's cancellation points and a shared descriptor table on every call,
// which devhost, a threaded host, cannot avoid).
//
// The sides alternate within each repetition (the order flips every repetition), and what is
// reported is the median over the repetitions of each repetition's own ratio, with the
// interquartile range: a burst of load from the rest of the machine falls into one repetition
// and moves one ratio, not a best-of figure of one side only.

struct RoundCost {
    double wall_ms = 0.0;
    double cpu_ms = 0.0;
};

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

RoundCost BareLoop(int port, int rounds)
{
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    const auto t0 = std::chrono::steady_clock::now();
    uint16_t regs[4];
    int failures = 0;
    for (int r = 0; r < rounds;) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx == nullptr) std::exit(1);
        bool ok = modbus_connect(ctx) == 0;
        modbus_set_slave(ctx, 1);
        for (std::size_t i = 0; ok && i < kRegisterMap.size(); ++i)
            ok = modbus_read_registers(ctx, kRegisterMap[i].address, kRegisterMap[i].count,
                                       regs) != -1;
        modbus_close(ctx);
        modbus_free(ctx);
        // A reply slower than libmodbus's timeout on a loaded machine: that round again (the
        // time it took stays in the figure, as it would in devhost's).
        if (ok)
            ++r;
        else if (++failures > 20)
            std::exit(1);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) -
                       Seconds(before.ru_utime) - Seconds(before.ru_stime);
    return {wall * 1000.0 / rounds, cpu * 1000.0 / rounds};
}

// The bare loop in a child process of its own, so that a single-threaded loop and the loop
// beside one idle thread are measured alike. The child reports through a pipe.
RoundCost BareLoopProcess(int port, int rounds, bool idle_thread)
{
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::fflush(nullptr);  // the child must not write out what this process has buffered
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::thread idle;
        std::atomic<bool> stop{false};
        if (idle_thread)
            idle = std::thread([&] {
                while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        const RoundCost c = BareLoop(port, rounds);
        if (write(fds[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) _exit(1);
        if (idle_thread) {
            stop = true;
            idle.join();
        }
        _exit(0);
    }
    close(fds[1]);
    RoundCost c{};
    const ssize_t n = read(fds[0], &c, sizeof c);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof c) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bare loop failed\n");
        std::exit(1);
    }
    return c;
}

enum class Outputs { None, Events, All };

const char* OutputsName(Outputs o)
{
    switch (o) {
    case Outputs::None: return "devhost, no outputs";
    case Outputs::Events: return "devhost --events FILE";
    case Outputs::All: return "devhost, every output on";
    }
    return "";
}

// A broker for the "every output on" case, when Debian's mosquitto is there.
class Broker {
public:
    Broker()
    {
        if (access("/usr/sbin/mosquitto", X_OK) != 0) return;
        for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
            const int port = 20000 + static_cast<int>(getpid() % 20000) + attempt * 7;
            const std::string conf = "/tmp/poll-bench-mosquitto-" + std::to_string(getpid());
            if (FILE* f = std::fopen(conf.c_str(), "w")) {
                std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\n", port);
                std::fclose(f);
            }
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), nullptr);
                _exit(127);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == 0) {
                pid_ = pid;
                port_ = port;
            }
        }
    }
    ~Broker()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The whole devhost process: wall and processor seconds.
std::pair<double, double> DevhostRun(const std::string& devhost, int port, int rounds, Outputs outputs,
                                     int broker_port)
{
    char tmpl[] = "/tmp/poll-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::exit(1);
    const std::string dir = tmpl;
    const std::string config = dir + "/config.json";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fprintf(f,
                     "{\"plugins\": [\"%s\"], \"devices\": [{\"type\": \"mirelo214k_2\", "
                     "\"data_id\": 1001, \"ip\": \"127.0.0.1\", \"port\": %d, "
                     "\"appSetting\": {\"b_mode\": \"0\"}, \"thresholdSetting\": {}}]}\n",
                     MIRELO_PLUGIN_PATH, port);
        std::fclose(f);
    }
    std::vector<std::string> args = {devhost, "--config", config, "--history",
                                     dir + "/h.db", "--period-ms", "0", "--rounds",
                                     std::to_string(rounds), "--status-every", "0"};
    if (outputs != Outputs::None) args.insert(args.end(), {"--events", dir + "/events.jsonl"});
    if (outputs == Outputs::All) {
        args.insert(args.end(), {"--http", "127.0.0.1:0"});
        if (broker_port > 0)
            args.insert(args.end(),
                        {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker_port)});
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::system(("rm -rf '" + dir + "'").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A round that timed out on a loaded machine ends a --rounds run with a device short of
        // a round: that measurement is made again.
        static int failures = 0;
        std::fprintf(stderr, "devhost failed (status %d); measuring again\n", status);
        if (++failures > 10) std::exit(1);
        return {-1.0, -1.0};
    }
    return {wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime)};
}

constexpr int kFew = 50;
constexpr int kMany = 250;

RoundCost DevhostRound(const std::string& devhost, int port, Outputs outputs, int broker_port)
{
    const auto a = DevhostRun(devhost, port, kFew, outputs, broker_port);
    const auto b = DevhostRun(devhost, port, kMany, outputs, broker_port);
    if (a.first < 0 || b.first < 0) return DevhostRound(devhost, port, outputs, broker_port);
    const double n = kMany - kFew;
    return {(b.first - a.first) * 1000.0 / n, (b.second - a.second) * 1000.0 / n};
}

struct Spread {
    double median = 0.0, q1 = 0.0, q3 = 0.0;
};

Spread SpreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(pos);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    return {at(0.5), at(0.25), at(0.75)};
}

void PrintDevhostPath(int port)
{
    int reps = 9;
    if (const char* r = std::getenv("POLL_BENCH_REPS")) reps = std::max(1, std::atoi(r));
    // POLL_BENCH_BASELINE: another devhost to measure beside this one (an older build, say),
    // with no outputs and with every output on, as two more sides of each repetition.
    const char* baseline = std::getenv("POLL_BENCH_BASELINE");
    Broker broker;
    const std::vector<Outputs> kinds = {Outputs::None, Outputs::Events, Outputs::All};
    // Per repetition: the ratios of each devhost kind to the bare loop and to the floor.
    std::map<Outputs, std::vector<double>> cpu_bare, cpu_floor, wall_bare;
    std::vector<double> floor_over_bare, baseline_cpu, baseline_all_cpu;
    RoundCost bare_sum{}, floor_sum{};
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<std::function<void()>> sides;
        RoundCost bare{}, floor{}, base{}, base_all{};
        std::map<Outputs, RoundCost> dev;
        sides.push_back([&] { bare = BareLoopProcess(port, kMany - kFew, false); });
        sides.push_back([&] { floor = BareLoopProcess(port, kMany - kFew, true); });
        for (const Outputs o : kinds)
            sides.push_back(
                [&, o] { dev[o] = DevhostRound(MIRELO_DEVHOST_PATH, port, o, broker.port()); });
        if (baseline != nullptr) {
            sides.push_back([&] { base = DevhostRound(baseline, port, Outputs::None, 0); });
            sides.push_back([&] {
                base_all = DevhostRound(baseline, port, Outputs::All, broker.port());
            });
        }
        if (rep % 2 == 1) std::reverse(sides.begin(), sides.end());
        for (auto& side : sides) side();
        bare_sum.wall_ms += bare.wall_ms;
        bare_sum.cpu_ms += bare.cpu_ms;
        floor_sum.wall_ms += floor.wall_ms;
        floor_sum.cpu_ms += floor.cpu_ms;
        floor_over_bare.push_back(floor.cpu_ms / bare.cpu_ms);
        for (const Outputs o : kinds) {
            cpu_bare[o].push_back(dev[o].cpu_ms / bare.cpu_ms);
            cpu_floor[o].push_back(dev[o].cpu_ms / floor.cpu_ms);
            wall_bare[o].push_back(dev[o].wall_ms / bare.wall_ms);
        }
        if (baseline != nullptr) {
            baseline_cpu.push_back(dev[Outputs::None].cpu_ms / base.cpu_ms);
            baseline_all_cpu.push_back(dev[Outputs::All].cpu_ms / base_all.cpu_ms);
        }
        std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, reps);
    }
    std::printf("\nper round, one core, %d alternating repetitions (devhost from %d and %d "
                "rounds); median of the per-repetition ratios [interquartile range]:\n",
                reps, kFew, kMany);
    std::printf("  bare libmodbus loop:              %7.3f ms wall, %7.3f ms processor (means)\n",
                bare_sum.wall_ms / reps, bare_sum.cpu_ms / reps);
    std::printf("  bare loop beside an idle thread:  %7.3f ms wall, %7.3f ms processor (means)\n",
                floor_sum.wall_ms / reps, floor_sum.cpu_ms / reps);
    const Spread f = SpreadOf(floor_over_bare);
    std::printf("  threaded floor / bare, processor: %.3fx [%.3f-%.3f]\n", f.median, f.q1, f.q3);
    for (const Outputs o : kinds) {
        const Spread b = SpreadOf(cpu_bare[o]);
        const Spread fl = SpreadOf(cpu_floor[o]);
        const Spread w = SpreadOf(wall_bare[o]);
        std::printf("  %-31s processor %.3fx bare [%.3f-%.3f], %.3fx floor [%.3f-%.3f]; "
                    "wall %.3fx bare [%.3f-%.3f]%s\n",
                    (std::string(OutputsName(o)) + ":").c_str(), b.median, b.q1, b.q3, fl.median,
                    fl.q1, fl.q3, w.median, w.q1, w.q3,
                    o == Outputs::All && broker.port() == 0 ? " (no mosquitto: without MQTT)"
                                                            : "");
    }
    if (baseline != nullptr) {
        const Spread b = SpreadOf(baseline_cpu);
        std::printf("  this devhost / %s, no outputs, processor: %.3fx [%.3f-%.3f]\n", baseline,
                    b.median, b.q1, b.q3);
        const Spread a = SpreadOf(baseline_all_cpu);
        std::printf("  this devhost / %s, every output on, processor: %.3fx [%.3f-%.3f]\n",
                    baseline, a.median, a.q1, a.q3);
    }
}

// Pins this process, and with it the fieldsim it starts, to the core it runs on now.
bool PinToOneCore()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return false;
    std::fprintf(stderr, "client and fieldsim pinned to cpu %d\n", cpu);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!PinToOneCore()) std::fprintf(stderr, "could not pin to one core; running unpinned\n");
    // The child inherits the affinity; nine repetitions take several minutes.
    auto sim = std::make_unique<FieldSim>(std::vector<std::string>{"--max-seconds", "3600"});
    g_sim = sim.get();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    PrintDevhostPath(g_sim->port());
    g_sim = nullptr;
    sim.reset();
    benchmark::Shutdown();
    return 0;
}
