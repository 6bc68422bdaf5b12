// fieldsim: a Modbus TCP server that plays a mirelo214k_2 field device, with faults on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <modbus/modbus.h>

#include "connection.h"
#include "options.h"
#include "trace.h"
#include "values.h"

namespace {

// Shared by the signal handler, the accept loop and every connection thread; once true it is never
// reset.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores g_stop");

void OnStopSignal(int)
{
    g_stop = true;
}

void InstallSignals()
{
    // sa_flags stays 0, and a signal interrupts poll in any case, so the accept loop soon sees
    // g_stop.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-reply must not end the server
}

// One connection's thread. It sets done as its last step, so joining a session that is done hardly
// waits.
struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
};

// Resets the connection at once: the client sees its connection reset, not an orderly close.
void Refuse(int fd)
{
    // Lingering switched on with a time of 0 makes close drop the connection with a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

std::string PeerText(const sockaddr_in& peer)
{
    // The "?" remains if inet_ntop fails.
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

int Fail(const std::string& message)
{
    std::fprintf(stderr, "fieldsim: %s\n", message.c_str());
    return 1;
}

}  // namespace

// Returns 2 for a bad command line, 1 when startup fails, and 0 after help, version or a normal
// stop.
int main(int argc, char** argv)
{
    using namespace fieldsim;
    std::string error;
    const std::optional<Options> parsed = ParseOptions(argc, argv, error);
    if (!parsed) {
        std::fprintf(stderr, "fieldsim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    const Options& options = *parsed;
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(kVersion, stdout);
        return 0;
    }

    RegisterValues values(options.meter_profile ? RegisterValues::Profile::Meter
                                                : RegisterValues::Profile::Default);
    if (!options.values_file.empty()) {
        // Read before the server listens, so a bad file ends the program at once rather than at
        // the first client.
        std::optional<RegisterValues> from_file = RegisterValues::FromFile(options.values_file, error);
        if (!from_file) return Fail(error);
        values = *from_file;
    }
    Trace trace;
    if ((options.trace || !options.trace_file.empty()) && !trace.Open(options.trace_file, error))
        return Fail(error);

    in_addr bind_addr{};
    if (inet_pton(AF_INET, options.bind.c_str(), &bind_addr) != 1)
        return Fail("--bind needs an IPv4 address, not \"" + options.bind + "\"");

    InstallSignals();
    // The deleter frees only the context; the listening socket is closed by hand at the end of
    // main.
    std::unique_ptr<modbus_t, void (*)(modbus_t*)> listener(
        modbus_new_tcp(options.bind.c_str(), options.port), modbus_free);
    if (!listener) return Fail(std::string("modbus_new_tcp: ") + modbus_strerror(errno));
    const int listen_fd = modbus_tcp_listen(listener.get(), 64);
    if (listen_fd < 0)
        return Fail("cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                    ": " + modbus_strerror(errno));
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    // Asks the socket for its port, because with --port 0 the system has picked one that
    // options.port does not show.
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    std::printf("listening on %s:%u\n", options.bind.c_str(), unsigned{ntohs(local.sin_port)});
    // Standard output is fully buffered when it goes to a pipe or file; without the flush a script
    // waiting for this line would not get it.
    std::fflush(stdout);

    std::unique_ptr<ValuesFile> values_file;
    if (!options.values_file.empty()) values_file = std::make_unique<ValuesFile>(options.values_file, values);
    // Holds references to locals of main, and the connection threads use it, so all of them must
    // be joined before main returns.
    const ServerState server{options, values, values_file.get(), trace, g_stop};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.max_seconds);
    std::list<std::unique_ptr<Session>> sessions;
    uint32_t connections = 0;

    while (!g_stop) {
        if (options.max_seconds != 0 && std::chrono::steady_clock::now() >= deadline) break;
        // Joins finished threads as it goes, so sessions does not grow with every connection
        // served. The join has to come before the removal: destroying a std::thread that is still
        // joinable ends the program.
        sessions.remove_if([](const std::unique_ptr<Session>& s) {
            if (!s->done) return false;
            s->thread.join();
            return true;
        });

        pollfd p{listen_fd, POLLIN, 0};
        // Waits at most 100 ms, which bounds how late the deadline and finished sessions are
        // noticed. A timeout and an interruption by a signal both lead back to the loop's checks.
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Refused connections are numbered too, so --fault-connection 2 means the second one
        // accepted, whatever happened to the first.
        const uint32_t number = ++connections;
        if (options.faults.refuse && options.faults.AppliesTo(number)) {
            trace.Event(number, "refused " + PeerText(peer));
            Refuse(fd);
            continue;
        }
        // libmodbus leaves Nagle on for accepted sockets; with one small request outstanding at
        // a time it would hold every reply back for the client's delayed ACK.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        trace.Event(number, "accepted " + PeerText(peer));

        auto session = std::make_unique<Session>();
        // The thread keeps this plain pointer. It stays valid when the unique_ptr moves into the
        // list, since the Session itself does not move, and the list drops it only after the join.
        Session* s = session.get();
        s->thread = std::thread([fd, number, &server, s] {
            ServeConnection(fd, number, server);
            s->done = true;
        });
        sessions.push_back(std::move(session));
    }

    // Needed when the deadline ended the loop: no signal has set the flag then, and the joins
    // below would wait for clients to leave.
    g_stop = true;
    for (const std::unique_ptr<Session>& s : sessions) s->thread.join();
    close(listen_fd);
    std::fprintf(stderr, "fieldsim: stopped after %u connections\n", connections);
    return 0;
}
