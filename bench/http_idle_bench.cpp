// How long a /metrics scrape takes while devhost's HTTP listener is flooded with idle
// connections: 8 devices polled every 100 ms against fieldsim, then 1,300 connections opened
// and held (half silent, half with the start of a request), and 50 scrapes one after the other,
// each on a new connection. Prints the scrape times (median, p95, worst) without and with the
// flood, and devhost's descriptors. Not a test: run it by hand (build/bin/http_idle_bench, about
// 20 s).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"

using namespace devhost_test;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the count from the process's /proc entry, so devhost itself takes no part in it. Returns
// -1 when the directory cannot be opened, for example once the process is gone.
int Descriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    // Descriptor entries are named by number, so skipping names with a leading dot drops just "."
    // and "..".
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// The caller owns the returned descriptor and must close it; on failure the result is -1 and
// nothing stays open. A successful connect shows that the kernel finished the handshake, not that
// devhost has accepted the connection.
int Idle(int port, bool partial)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (partial) {
        // The blank line that would end the headers is left out, so the request stays unfinished.
        // The length minus 1 keeps the string's terminating NUL off the wire.
        const char head[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        (void)send(fd, head, sizeof head - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return fd;
}

void Scrapes(const char* label, int port)
{
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        const http_test::Reply r = http_test::Request("127.0.0.1", port, "GET", "/metrics");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (r.status != 200) std::printf("  scrape %d: status %d\n", i, r.status);
    }
    std::sort(ms.begin(), ms.end());
    // With 50 sorted samples the median is index 25 and p95 is index 47 (50 * 95 / 100), the third
    // slowest. Scrapes with a status other than 200 are counted in too.
    std::printf("%-28s median %.2f ms, p95 %.2f ms, worst %.2f ms\n", label, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.back());
}

}  // namespace

int main()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The 1,300 held sockets live in this process and would not fit a soft limit of 1,024. If the
    // hard limit is below 4096 nothing is raised, and connections that then fail are missing from
    // the held count.
    if (rl.rlim_cur < 4096 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 4096)) {
        rl.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    TempDir dir;
    FieldSim sim;
    std::vector<Json::Value> devices;
    for (uint32_t i = 0; i < 8; ++i) devices.push_back(Device(3001 + i, sim.port()));
    WriteFile(dir / "site.json", ConfigText(devices));
    DevhostProcess p({"--config", dir / "site.json", "--period-ms", "100", "--http", "127.0.0.1:0",
                      "--history", dir / "h.db"},
                     dir.path());
    int port = 0;
    const std::regex line("http: listening on 127\\.0\\.0\\.1:([0-9]+)");
    // Up to 2,000 looks, 10 ms apart, so at least 20 s before giving up; port 0 in --http means
    // the real port is known only from this line.
    for (int i = 0; i < 2000 && port == 0; ++i) {
        std::smatch m;
        const std::string err = p.Stderr();
        if (std::regex_search(err, m, line)) port = std::stoi(m[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port == 0) {
        std::fprintf(stderr, "devhost did not listen:\n%s", p.Stderr().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("devhost descriptors: %d before the flood\n", Descriptors(p.pid()));
    Scrapes("scrape, nothing held:", port);
    std::vector<int> held;
    for (int i = 0; i < 1300; ++i) {
        // Odd i sends the partial request, even i stays silent: 650 attempts of each.
        const int fd = Idle(port, i % 2 == 1);
        if (fd >= 0) held.push_back(fd);
    }
    std::printf("held: %zu connections; devhost descriptors: %d\n", held.size(),
                Descriptors(p.pid()));
    Scrapes("scrape, 1,300 held:", port);
    std::printf("devhost descriptors: %d after the scrapes\n", Descriptors(p.pid()));
    for (int fd : held) close(fd);
    p.Signal(SIGTERM);
    p.Wait();
    return 0;
}
