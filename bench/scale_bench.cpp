// devhost at scale, on two cores, against several fieldsims on other cores:
//   1. completed rounds per second at saturation (every device polled back to back), next to
//      bare libmodbus loops of the same 436 reads, one process per devhost thread, on the same
//      cores and servers, in the same run;
//   2. start lateness (p95) at half that rate, with a 1 s period;
//   3. 10,000 devices at a 100 s period: the share of polls started within 100 ms of plan, and
//      devhost's resident memory per device.
// Not a test: run it by hand (build/bin/scale_bench, a few minutes). It needs at least 4 cores
// to keep the servers off devhost's two.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "register_map.h"

using namespace devhost_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    unsigned devhost_cpus = 2;       // devhost (and the bare loops) on cpus 0..devhost_cpus-1
    unsigned sims = 8;               // fieldsims, on the cpus after those
    unsigned threads = 8;            // devhost's shared threads, and bare loop processes
    unsigned saturation_devices = 64;
    double run_s = 10.0;
    unsigned large_devices = 10000;
    unsigned large_period_s = 100;
    bool large = true;  // the 10,000-device part (most of the run time)
};

void Pin(unsigned first, unsigned count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = first; c < first + count; ++c) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Fieldsims started while this process is pinned to the server cpus inherit that.
std::vector<std::unique_ptr<FieldSim>> StartSims(const Settings& s)
{
    Pin(s.devhost_cpus, s.sims);
    std::vector<std::unique_ptr<FieldSim>> sims;
    for (unsigned i = 0; i < s.sims; ++i) sims.push_back(std::make_unique<FieldSim>());
    return sims;
}

std::string Config(const std::vector<std::unique_ptr<FieldSim>>& sims, unsigned devices)
{
    std::vector<Json::Value> list;
    for (unsigned i = 0; i < devices; ++i)
        list.push_back(Device(100000 + i, sims[i % sims.size()]->port()));
    return ConfigText(list);
}

long RssKib(pid_t pid)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct DevhostRun {
    double seconds = 0.0;     // from the start of driving to the stop signal
    uint64_t rounds = 0;      // completed, from the summary
    std::string schedule;     // the summary's "schedule:" line
    long rss_driving_kib = 0; // when driving began
    long rss_end_kib = 0;     // just before the stop
    std::string err;
};

// Runs devhost pinned to the devhost cpus for run_s seconds of driving.
DevhostRun RunDevhostFor(const Settings& s, const std::vector<std::unique_ptr<FieldSim>>& sims,
                         unsigned devices, uint32_t period_ms, double run_s)
{
    TempDir dir;
    WriteFile(dir / "config.json", Config(sims, devices));
    Pin(0, s.devhost_cpus);
    DevhostProcess p({"--config", dir / "config.json", "--history", dir / "h.db", "--period-ms",
                      std::to_string(period_ms), "--threads", std::to_string(s.threads),
                      "--status-every", "0"},
                     dir.path());
    DevhostRun r;
    Clock::time_point start;
    for (int i = 0;; ++i) {
        if (p.Stderr().find(" devhost: driving ") != std::string::npos) {
            start = Clock::now();
            break;
        }
        if (i > 60000) {
            std::fprintf(stderr, "devhost did not start driving:\n%s\n", p.Stderr().c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.rss_driving_kib = RssKib(p.pid());
    std::this_thread::sleep_until(start + std::chrono::duration<double>(run_s));
    r.rss_end_kib = RssKib(p.pid());
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.Signal(SIGTERM);
    const Outcome o = p.Wait(120000);
    r.err = o.err;
    const std::regex completed(R"(: \d+ calls, (\d+) rounds completed)");
    for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), completed);
         it != std::sregex_iterator(); ++it)
        r.rounds += std::stoull((*it)[1]);
    const std::size_t at = o.err.find("schedule: ");
    if (at != std::string::npos) r.schedule = o.err.substr(at, o.err.find('\n', at) - at);
    return r;
}

// One process per devhost thread, each polling the servers in turn with bare libmodbus rounds.
double BareRoundsPerSecond(const Settings& s, const std::vector<std::unique_ptr<FieldSim>>& sims,
                           double run_s)
{
    Pin(0, s.devhost_cpus);
    std::vector<std::pair<pid_t, int>> children;
    for (unsigned k = 0; k < s.threads; ++k) {
        int fds[2];
        if (pipe(fds) != 0) std::exit(1);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            uint64_t rounds = 0;
            uint16_t regs[4];
            const auto end = Clock::now() + std::chrono::duration<double>(run_s);
            for (std::size_t n = k; Clock::now() < end; ++n) {
                modbus_t* ctx = modbus_new_tcp("127.0.0.1", sims[n % sims.size()]->port());
                bool ok = ctx != nullptr && modbus_connect(ctx) == 0;
                if (ok) modbus_set_slave(ctx, 1);
                for (std::size_t i = 0; ok && i < kRegisterReads; ++i)
                    ok = modbus_read_registers(ctx, kRegisterMap[i].address, kRegisterMap[i].count,
                                               regs) != -1;
                if (ctx) {
                    modbus_close(ctx);
                    modbus_free(ctx);
                }
                if (ok) ++rounds;
            }
            if (write(fds[1], &rounds, sizeof rounds) != sizeof rounds) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    uint64_t total = 0;
    for (const auto& c : children) {
        uint64_t n = 0;
        if (read(c.second, &n, sizeof n) == sizeof n) total += n;
        close(c.second);
        waitpid(c.first, nullptr, 0);
    }
    return static_cast<double>(total) / run_s;
}

// A number of the "schedule:" line, by the pattern around it.
double Field(const std::string& line, const char* pattern)
{
    std::smatch m;
    return std::regex_search(line, m, std::regex(pattern)) ? std::stod(m[1]) : -1.0;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
        if (a == "--seconds") s.run_s = next();
        else if (a == "--threads") s.threads = static_cast<unsigned>(next());
        else if (a == "--large-devices") s.large_devices = static_cast<unsigned>(next());
        else if (a == "--large-period-s") s.large_period_s = static_cast<unsigned>(next());
        else if (a == "--skip-large") s.large = false;
        else {
            std::fprintf(stderr,
                         "usage: scale_bench [--seconds S] [--threads N] [--large-devices N] "
                         "[--large-period-s S] [--skip-large]\n");
            return 2;
        }
    }
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus < s.devhost_cpus + 2) {
        std::fprintf(stderr, "needs at least %u cpus, has %u\n", s.devhost_cpus + 2, cpus);
        return 1;
    }
    s.sims = std::min(s.sims, cpus - s.devhost_cpus);
    std::printf("devhost on cpus 0-%u, %u fieldsims on cpus %u-%u, %u threads\n",
                s.devhost_cpus - 1, s.sims, s.devhost_cpus, s.devhost_cpus + s.sims - 1,
                s.threads);

    // 1. Saturation.
    double bare = 0.0;
    double host = 0.0;
    {
        auto sims = StartSims(s);
        bare = BareRoundsPerSecond(s, sims, s.run_s);
        const DevhostRun r = RunDevhostFor(s, sims, s.saturation_devices, 0, s.run_s);
        host = static_cast<double>(r.rounds) / r.seconds;
        std::printf("\nsaturation (%u devices, period 0):\n", s.saturation_devices);
        std::printf("  bare libmodbus loops, %u processes: %8.1f rounds/s\n", s.threads, bare);
        std::printf("  devhost, %u threads:                %8.1f rounds/s\n", s.threads, host);
        std::printf("  devhost / bare:                     %8.3f  (goal >= 0.95)\n", host / bare);
        std::printf("  %s\n", r.schedule.c_str());
    }

    // 2. Half of that rate, 1 s period.
    {
        auto sims = StartSims(s);
        const unsigned devices = std::max(1u, static_cast<unsigned>(bare / 2.0));
        const DevhostRun r = RunDevhostFor(s, sims, devices, 1000, s.run_s + 2.0);
        std::printf("\nhalf rate (%u devices, 1 s period, %.0f s):\n", devices, r.seconds);
        std::printf("  rounds/s %.1f\n", static_cast<double>(r.rounds) / r.seconds);
        std::printf("  start lateness p95 %.1f ms  (goal <= 20 ms)\n",
                    Field(r.schedule, R"(p95 ([\d.]+) ms)"));
        std::printf("  %s\n", r.schedule.c_str());
    }

    // 3. Many devices, long period.
    if (s.large) {
        auto sims = StartSims(s);
        const DevhostRun small = RunDevhostFor(s, sims, 10, s.large_period_s * 1000, 2.0);
        const DevhostRun r = RunDevhostFor(s, sims, s.large_devices, s.large_period_s * 1000,
                                           s.large_period_s + 5.0);
        const double per_device_kib =
            static_cast<double>(r.rss_end_kib - small.rss_end_kib) / (s.large_devices - 10);
        std::printf("\n%u devices, %u s period, %.0f s:\n", s.large_devices, s.large_period_s,
                    r.seconds);
        std::printf("  polls started within 100 ms of plan: %.2f%%  (goal >= 99%%)\n",
                    Field(r.schedule, R"(([\d.]+)% within 100 ms)"));
        std::printf("  resident memory: %ld KiB with 10 devices, %ld KiB with %u when driving "
                    "began, %ld KiB at the end: %.1f KiB per device\n",
                    small.rss_end_kib, r.rss_driving_kib, s.large_devices, r.rss_end_kib,
                    per_device_kib);
        std::printf("  %s\n", r.schedule.c_str());
    }
    return 0;
}
