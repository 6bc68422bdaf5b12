// One poll round against fieldsim, next to the pieces it is made of: a single read request on an
// open connection, and a round of one read (connection set-up, one exchange, tear-down). Client
// and server share one core, so the ratios printed at the end say how much a round adds beyond
// its exchanges, on any machine; absolute times say little on a shared core.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <atomic>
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
    g_sim = nullptr;
    sim.reset();
    benchmark::Shutdown();
    return 0;
}
