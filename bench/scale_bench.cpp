// devhost at scale, on two cores, against several fieldsims on other cores:
//   1. completed rounds per second at saturation (every device polled back to back), next to
//      bare libmodbus loops of the same 436 reads, one process per devhost thread, on the same
//      cores and servers: the two sides alternate over --reps repetitions (the order flipping
//      each time), and the figure is the median of the per-repetition ratios with its
//      interquartile range, so that a burst of other load moves one ratio, not the result;
//   2. start lateness (p95) at half that rate, with a 1 s period;
//   3. 10,000 devices at a 100 s period: the share of polls started within 100 ms of plan, and
//      devhost's resident memory per device.
// --sweep instead measures devhost with several --threads values (2, 8, 16, auto, or "default"
// for none) beside the
// bare loops, at saturation and at a period it cannot hold, every side in every repetition,
// and with --stress N under stress-ng's processor hogs on devhost's cores: rounds/s and start
// lateness, to see whether more threads keep a busy machine's lateness bounded.
// Not a test: run it by hand (build/bin/scale_bench, a few minutes). It needs at least 4 cores
// to keep the servers off devhost's two.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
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
    int reps = 9;                    // alternating repetitions of the saturation sides
    unsigned large_devices = 10000;
    unsigned large_period_s = 100;
    bool large = true;  // the 10,000-device part (most of the run time)
    // The thread sweep instead of the usual parts: devhost with each of these --threads values
    // at saturation and at a period it cannot hold, against the bare loops, alternating.
    bool sweep = false;
    std::vector<std::string> sweep_threads = {"2", "8", "16", "auto"};
    uint32_t overload_period_ms = 200;  // 64 devices at 200 ms: 320 rounds/s asked
    unsigned stress = 0;  // stress-ng --cpu N on the devhost cpus for the whole run
};

void Pin(unsigned first, unsigned count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = first; c < first + count; ++c) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

struct Spread {
    double median = 0.0, q1 = 0.0, q3 = 0.0;
};

Spread SpreadOf(std::vector<double> v)
{
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(pos);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    return {at(0.5), at(0.25), at(0.75)};
}

// Other load on the devhost cpus: stress-ng's processor hogs, for as long as it lives.
class Stress {
public:
    Stress(const Settings& s)
    {
        if (s.stress == 0) return;
        Pin(0, s.devhost_cpus);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const std::string n = std::to_string(s.stress);
            execlp("stress-ng", "stress-ng", "--cpu", n.c_str(), "--quiet", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Stress()
    {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Stress(const Stress&) = delete;
    Stress& operator=(const Stress&) = delete;

private:
    pid_t pid_ = -1;
};

std::vector<std::unique_ptr<FieldSim>> StartSims(const Settings& s)
{
    Pin(s.devhost_cpus, s.sims);
    std::vector<std::unique_ptr<FieldSim>> sims;
    // Alive for the whole of the longest part (the thread sweep under load takes many minutes).
    for (unsigned i = 0; i < s.sims; ++i)
        sims.push_back(
            std::make_unique<FieldSim>(std::vector<std::string>{"--max-seconds", "7200"}));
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
    unsigned workers = 0;     // shared threads, from the "driving" line
    bool said_behind = false; // the "schedule: behind" line came
    long rss_driving_kib = 0; // when driving began
    long rss_end_kib = 0;     // just before the stop
    std::string err;

    double rate() const { return seconds > 0.0 ? static_cast<double>(rounds) / seconds : 0.0; }
};

// A number of the "schedule:" line, by the pattern around it.
double Field(const std::string& line, const char* pattern)
{
    std::smatch m;
    return std::regex_search(line, m, std::regex(pattern)) ? std::stod(m[1]) : -1.0;
}

// Runs devhost pinned to the devhost cpus for run_s seconds of driving.
DevhostRun RunDevhostFor(const Settings& s, const std::vector<std::unique_ptr<FieldSim>>& sims,
                         unsigned devices, uint32_t period_ms, double run_s,
                         const std::string& threads)
{
    TempDir dir;
    WriteFile(dir / "config.json", Config(sims, devices));
    Pin(0, s.devhost_cpus);
    std::vector<std::string> args = {"--config",     dir / "config.json", "--history",
                                     dir / "h.db", "--period-ms",        std::to_string(period_ms),
                                     "--status-every", "0"};
    if (threads != "default") args.insert(args.end(), {"--threads", threads});  // else devhost's
    DevhostProcess p(args, dir.path());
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
    // The summary's line, not the "schedule: behind" ones said while driving.
    std::smatch m;
    if (std::regex_search(o.err, m, std::regex(R"(schedule: \d+ calls[^\n]*)"))) r.schedule = m[0];
    r.workers = static_cast<unsigned>(Field(o.err, R"(ms on (\d+) thread\(s\))"));
    r.said_behind = o.err.find("schedule: behind: ") != std::string::npos;
    return r;
}

// One process per devhost thread, each polling the servers in turn with bare libmodbus rounds.
double BareRoundsPerSecond(const Settings& s, const std::vector<std::unique_ptr<FieldSim>>& sims,
                           double run_s)
{
    Pin(0, s.devhost_cpus);
    std::fflush(nullptr);  // the children must not write out what this process has buffered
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

// Runs the sides of one repetition in turn, in reverse order every other repetition, so that a
// drift of the machine's load does not favour the side that always comes first.
void Alternate(int rep, std::vector<std::function<void()>> sides)
{
    if (rep % 2 == 1) std::reverse(sides.begin(), sides.end());
    for (auto& side : sides) side();
}

void PrintSpread(const char* what, const std::vector<double>& v, const char* unit)
{
    const Spread sp = SpreadOf(v);
    std::printf("  %-44s %9.3f%s [%.3f-%.3f]\n", what, sp.median, unit, sp.q1, sp.q3);
}

// 1. Saturation: 64 devices back to back against the bare loops, alternating. Returns the
// median of the bare rates.
double Saturation(const Settings& s)
{
    auto sims = StartSims(s);
    const std::string threads = std::to_string(s.threads);
    std::vector<double> bare, host, ratio, lane;
    std::string last_schedule;
    bool behind = false;
    for (int rep = 0; rep < s.reps; ++rep) {
        double b = 0.0;
        DevhostRun h;
        Alternate(rep, {[&] { b = BareRoundsPerSecond(s, sims, s.run_s); },
                        [&] {
                            h = RunDevhostFor(s, sims, s.saturation_devices, 0, s.run_s, threads);
                        }});
        bare.push_back(b);
        host.push_back(h.rate());
        ratio.push_back(h.rate() / b);
        lane.push_back(Field(h.schedule, R"(; (\d+) in the slow lane)"));
        last_schedule = h.schedule;
        behind = behind || h.said_behind;
        std::fprintf(stderr, "saturation repetition %d of %d: bare %.1f, devhost %.1f rounds/s, "
                             "%.3f\n",
                     rep + 1, s.reps, b, h.rate(), h.rate() / b);
    }
    std::printf("\nsaturation (%u devices, period 0, %d alternating repetitions of %.0f s); "
                "median [interquartile range]:\n",
                s.saturation_devices, s.reps, s.run_s);
    PrintSpread("bare libmodbus loops, rounds/s:", bare, "");
    PrintSpread("devhost, rounds/s:", host, "");
    PrintSpread("devhost / bare, per repetition:", ratio, "");
    std::printf("  (goal: median >= 0.97)\n");
    PrintSpread("calls in the slow lane, per run:", lane, "");
    std::printf("  the schedule said it was behind: %s\n  last: %s\n", behind ? "yes" : "no",
                last_schedule.c_str());
    return SpreadOf(bare).median;
}

// The thread sweep: devhost with each --threads value beside the bare loops, at saturation and
// at a period it cannot hold, every side in every repetition, alternating.
void Sweep(const Settings& s)
{
    auto sims = StartSims(s);
    const Stress stress(s);
    struct Schedule {
        const char* name;
        uint32_t period_ms;
    };
    const std::vector<Schedule> schedules = {{"saturation (period 0)", 0},
                                             {"a period it cannot hold", s.overload_period_ms}};
    std::printf("\nthread sweep, %u devices, %d alternating repetitions of %.0f s, %s\n",
                s.saturation_devices, s.reps, s.run_s,
                s.stress ? ("stress-ng --cpu " + std::to_string(s.stress) + " on the devhost cpus")
                               .c_str()
                         : "no other load on the devhost cpus");
    for (const Schedule& sc : schedules) {
        const std::size_t n = s.sweep_threads.size();
        std::vector<double> bare;
        std::vector<std::vector<double>> rate(n), ratio(n), p95(n), worst(n), lane(n);
        std::vector<unsigned> workers(n);
        std::vector<double> most(n, 0.0);
        std::vector<int> behind(n);
        for (int rep = 0; rep < s.reps; ++rep) {
            std::vector<std::function<void()>> sides;
            double b = 0.0;
            std::vector<DevhostRun> h(n);
            sides.push_back([&] { b = BareRoundsPerSecond(s, sims, s.run_s); });
            for (std::size_t i = 0; i < n; ++i)
                sides.push_back([&, i] {
                    h[i] = RunDevhostFor(s, sims, s.saturation_devices, sc.period_ms, s.run_s,
                                         s.sweep_threads[i]);
                });
            Alternate(rep, std::move(sides));
            bare.push_back(b);
            for (std::size_t i = 0; i < n; ++i) {
                rate[i].push_back(h[i].rate());
                ratio[i].push_back(h[i].rate() / b);
                p95[i].push_back(Field(h[i].schedule, R"(p95 ([\d.]+) ms)"));
                worst[i].push_back(Field(h[i].schedule, R"(worst ([\d.]+) ms)"));
                lane[i].push_back(Field(h[i].schedule, R"(; (\d+) in the slow lane)"));
                most[i] = std::max(most[i], Field(h[i].schedule, R"(at most (\d+) threads)"));
                workers[i] = h[i].workers;
                behind[i] += h[i].said_behind ? 1 : 0;
            }
            std::fprintf(stderr, "%s: repetition %d of %d done\n", sc.name, rep + 1, s.reps);
        }
        std::printf("\n%s, median [interquartile range] over the repetitions:\n", sc.name);
        if (sc.period_ms != 0)
            std::printf("  asked: %.0f rounds/s (%u devices every %u ms)\n",
                        1000.0 * s.saturation_devices / sc.period_ms, s.saturation_devices,
                        sc.period_ms);
        const Spread sb = SpreadOf(bare);
        std::printf("  bare loops (%u processes): %.1f rounds/s [%.1f-%.1f]\n", s.threads,
                    sb.median, sb.q1, sb.q3);
        std::printf("  %-14s %-24s %-22s %-26s %-10s %-12s %s\n", "--threads", "rounds/s",
                    "devhost / bare", "start lateness p95, ms", "worst, ms", "said behind",
                    "slow lane calls, most threads");
        for (std::size_t i = 0; i < n; ++i) {
            const Spread r = SpreadOf(rate[i]), q = SpreadOf(ratio[i]), p = SpreadOf(p95[i]),
                         w = SpreadOf(worst[i]);
            const std::string name = s.sweep_threads[i] + " (" + std::to_string(workers[i]) + ")";
            char cols[4][64];
            std::snprintf(cols[0], sizeof cols[0], "%.1f [%.1f-%.1f]", r.median, r.q1, r.q3);
            std::snprintf(cols[1], sizeof cols[1], "%.3f [%.3f-%.3f]", q.median, q.q1, q.q3);
            std::snprintf(cols[2], sizeof cols[2], "%.1f [%.1f-%.1f]", p.median, p.q1, p.q3);
            std::snprintf(cols[3], sizeof cols[3], "%.0f", w.median);
            char said[16];
            std::snprintf(said, sizeof said, "%d of %d", behind[i], s.reps);
            std::printf("  %-14s %-24s %-22s %-26s %-10s %-12s %.0f, %.0f\n", name.c_str(),
                        cols[0], cols[1], cols[2], cols[3], said, SpreadOf(lane[i]).median,
                        most[i]);
        }
    }
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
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
        else if (a == "--reps") s.reps = std::max(1, static_cast<int>(next()));
        else if (a == "--large-devices") s.large_devices = static_cast<unsigned>(next());
        else if (a == "--large-period-s") s.large_period_s = static_cast<unsigned>(next());
        else if (a == "--skip-large") s.large = false;
        else if (a == "--sweep") s.sweep = true;
        else if (a == "--sweep-threads" && i + 1 < argc) s.sweep_threads = Split(argv[++i]);
        else if (a == "--overload-period-ms") s.overload_period_ms = static_cast<uint32_t>(next());
        else if (a == "--stress") s.stress = static_cast<unsigned>(next());
        else {
            std::fprintf(stderr,
                         "usage: scale_bench [--seconds S] [--reps N] [--threads N] "
                         "[--large-devices N] [--large-period-s S] [--skip-large]\n"
                         "       scale_bench --sweep [--sweep-threads 2,8,16,auto] "
                         "[--overload-period-ms MS] [--stress N] [--seconds S] [--reps N]\n");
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
    std::fflush(stdout);

    if (s.sweep) {
        Sweep(s);
        return 0;
    }

    // 1. Saturation.
    const double bare = Saturation(s);
    std::fflush(stdout);

    // 2. Half of that rate, 1 s period.
    {
        auto sims = StartSims(s);
        const unsigned devices = std::max(1u, static_cast<unsigned>(bare / 2.0));
        const DevhostRun r = RunDevhostFor(s, sims, devices, 1000, s.run_s + 2.0,
                                           std::to_string(s.threads));
        std::printf("\nhalf rate (%u devices, 1 s period, %.0f s):\n", devices, r.seconds);
        std::printf("  rounds/s %.1f\n", r.rate());
        std::printf("  start lateness p95 %.1f ms  (goal <= 20 ms)\n",
                    Field(r.schedule, R"(p95 ([\d.]+) ms)"));
        std::printf("  %s\n", r.schedule.c_str());
    }

    // 3. Many devices, long period.
    if (s.large) {
        auto sims = StartSims(s);
        const std::string threads = std::to_string(s.threads);
        const DevhostRun small = RunDevhostFor(s, sims, 10, s.large_period_s * 1000, 2.0, threads);
        const DevhostRun r = RunDevhostFor(s, sims, s.large_devices, s.large_period_s * 1000,
                                           s.large_period_s + 5.0, threads);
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
