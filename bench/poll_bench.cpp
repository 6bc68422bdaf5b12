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
// without devhost's start and end. The bare loop runs here, measured with getrusage.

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
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    uint16_t regs[4];
    for (int r = 0; r < rounds; ++r) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx == nullptr || modbus_connect(ctx) != 0) std::exit(1);
        modbus_set_slave(ctx, 1);
        for (const RegisterRead& read : kRegisterMap)
            if (modbus_read_registers(ctx, read.address, read.count, regs) == -1) std::exit(1);
        modbus_close(ctx);
        modbus_free(ctx);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) -
                       Seconds(before.ru_utime) - Seconds(before.ru_stime);
    return {wall * 1000.0 / rounds, cpu * 1000.0 / rounds};
}

// The whole devhost process: wall and processor seconds.
std::pair<double, double> DevhostRun(int port, int rounds, bool events)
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
    std::vector<std::string> args = {MIRELO_DEVHOST_PATH, "--config", config, "--history",
                                     dir + "/h.db", "--period-ms", "0", "--rounds",
                                     std::to_string(rounds), "--status-every", "0"};
    if (events) args.insert(args.end(), {"--events", dir + "/events.jsonl"});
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
        std::fprintf(stderr, "devhost failed (status %d)\n", status);
        std::exit(1);
    }
    return {wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime)};
}

RoundCost DevhostRound(int port, int few, int many, bool events)
{
    // The best of three for each, against noise from the rest of the machine.
    auto best = [&](int rounds) {
        std::pair<double, double> b{1e9, 1e9};
        for (int i = 0; i < 3; ++i) {
            const auto r = DevhostRun(port, rounds, events);
            b.first = std::min(b.first, r.first);
            b.second = std::min(b.second, r.second);
        }
        return b;
    };
    const auto a = best(few);
    const auto b = best(many);
    const double n = many - few;
    return {(b.first - a.first) * 1000.0 / n, (b.second - a.second) * 1000.0 / n};
}

void PrintDevhostPath(int port)
{
    constexpr int kFew = 50;
    constexpr int kMany = 250;
    RoundCost bare{1e9, 1e9};
    for (int i = 0; i < 3; ++i) {
        const RoundCost c = BareLoop(port, kMany - kFew);
        bare.wall_ms = std::min(bare.wall_ms, c.wall_ms);
        bare.cpu_ms = std::min(bare.cpu_ms, c.cpu_ms);
    }
    std::printf("\nper round, one core (best of 3, devhost from %d and %d rounds):\n", kFew, kMany);
    std::printf("  bare libmodbus loop:        %7.3f ms wall, %7.3f ms processor\n", bare.wall_ms,
                bare.cpu_ms);
    for (const bool events : {false, true}) {
        const RoundCost d = DevhostRound(port, kFew, kMany, events);
        std::printf("  devhost%-20s %7.3f ms wall, %7.3f ms processor: %.3fx wall, %.3fx "
                    "processor\n",
                    events ? " with --events:" : ":", d.wall_ms, d.cpu_ms, d.wall_ms / bare.wall_ms,
                    d.cpu_ms / bare.cpu_ms);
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
    auto sim = std::make_unique<FieldSim>();  // the child inherits the affinity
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
