#include "outputs/http/http_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "drive/progress.h"
#include "outputs/http/http_request_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts per turn of the loop, so that a flood of connects cannot starve the connections.
constexpr int kAcceptsPerTurn = 64;
constexpr std::size_t kReadChunk = 16 * 1024;
// After the last answer on a connection that closes: how long its unread input is drained, so
// the close does not reset the answer away before the client read it.
constexpr std::chrono::milliseconds kLinger{2000};
// How long the listening socket rests after an accept failed for want of descriptors.
constexpr std::chrono::milliseconds kAcceptRest{100};
// Descriptors of the listener's own: the listening socket, its wake-up, the spare for EMFILE.
constexpr unsigned long kOwnDescriptors = 3;

// The descriptor moved to FD_SETSIZE or beyond (the old one closed either way); -1 when there
// is no free one there.
int MoveAboveSelectRange(int fd)
{
    if (fd >= FD_SETSIZE) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

unsigned long SoftLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return ~0UL;
    return static_cast<unsigned long>(rl.rlim_cur);
}

// Raises the soft descriptor limit towards what the listener needs above FD_SETSIZE, as far as
// the hard limit allows. The devices are not affected: their sockets are kept below FD_SETSIZE
// by the libmodbus watch, whatever the limit.
void MakeRoomAboveSelectRange(std::size_t connections)
{
    const rlim_t wanted = static_cast<rlim_t>(FD_SETSIZE + connections + kOwnDescriptors + 8);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted) return;
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, rl.rlim_max);
    if (raised.rlim_cur > rl.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
}

enum class Phase {
    Reading,    // a request is read (or waited for)
    Answering,  // a deferred handler is to answer
    Writing,    // an answer is written
    Lingering,  // the last answer is written; what the client still sends is drained
};

struct Connection {
    Connection(int fd_, uint64_t id_, const HttpLimits& limits, Clock::time_point now)
        : fd(fd_), id(id_), reader(limits, now), last_active(now)
    {
    }
    int fd;
    uint64_t id;
    HttpRequestReader reader;
    Phase phase = Phase::Reading;
    std::string in;   // received and not yet used: the start of the next request
    std::string out;  // to write
    std::size_t out_sent = 0;
    bool close_after = false;  // once out is written
    bool in_pump = false;      // Pump is on the stack: it goes on with the next request itself
    Clock::time_point last_active;
    // The request a deferred handler answers.
    uint64_t awaiting = 0;
    Clock::time_point answer_deadline;
    bool head_only = false;
    bool keep_alive = true;
    int minor_version = 1;
    bool api = false;
    Clock::time_point linger_until;
};

// Deferred answers on their way from other threads to the loop.
struct Mailbox {
    std::mutex mutex;
    bool open = true;
    int wake_fd = -1;
    struct Letter {
        uint64_t connection = 0;
        uint64_t request = 0;
        HttpResponse response;
    };
    std::vector<Letter> letters;

    void Wake()
    {
        const uint64_t one = 1;
        ssize_t r;
        do {
            r = ::write(wake_fd, &one, sizeof one);
        } while (r < 0 && errno == EINTR);
    }
};

}  // namespace

struct HttpListener::Impl {
    Impl(const HttpListenerSettings& s, HttpRoutes r, HttpTokenCheck t)
        : settings(s), routes(std::move(r)), tokens(std::move(t)),
          mailbox(std::make_shared<Mailbox>())
    {
    }
    ~Impl();

    void Start();
    void Run();
    void Turn();
    void Accept(Clock::time_point now);
    void Evict();
    void Pump(Connection& c, Clock::time_point now);
    void Read(Connection& c, Clock::time_point now);
    void Handle(Connection& c, Clock::time_point now);
    void Respond(Connection& c, const HttpResponse& r, Clock::time_point now);
    void Flush(Connection& c, Clock::time_point now);
    void Finish(Connection& c, Clock::time_point now);
    void Close(uint64_t id);
    void CloseDoomed();
    void Deliver();
    void Expire(Clock::time_point now);
    Clock::time_point Deadline(const Connection& c) const;
    void ReleaseOutput(Connection& c);

    HttpListenerSettings settings;
    HttpRoutes routes;
    HttpTokenCheck tokens;
    HttpSocket socket;
    int wake_fd = -1;
    int spare_fd = -1;
    std::shared_ptr<Mailbox> mailbox;
    std::map<uint64_t, Connection> connections;
    // Connections to close after the current pass over them.
    std::vector<uint64_t> doomed;
    uint64_t next_id = 1;
    uint64_t next_request = 1;
    std::size_t buffered_output = 0;
    Clock::time_point accept_rest_until{};
    bool said_no_room = false;
    bool said_no_descriptor = false;
    std::atomic<bool> stop{false};
    std::thread thread;
};

HttpListener::Impl::~Impl()
{
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        mailbox->open = false;
    }
    for (auto& c : connections) ::close(c.second.fd);
    for (int fd : {socket.fd, wake_fd, spare_fd})
        if (fd >= 0) ::close(fd);
}

void HttpListener::Impl::Start()
{
    MakeRoomAboveSelectRange(settings.max_connections);
    socket = ListenOn(settings.address, settings.port);
    // The listening socket itself may stay below FD_SETSIZE when there is no room above: one
    // descriptor, and the start goes on (polling matters more than the page).
    const int listen_fd = fcntl(socket.fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (listen_fd >= 0) {
        ::close(socket.fd);
        socket.fd = listen_fd;
    }
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) throw HttpError("--http: cannot make the listener's wake-up: " +
                                     std::string(std::strerror(errno)));
    const int moved_wake = fcntl(wake_fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
    if (moved_wake >= 0) {
        ::close(wake_fd);
        wake_fd = moved_wake;
    }
    mailbox->wake_fd = wake_fd;
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd >= 0) spare_fd = MoveAboveSelectRange(spare_fd);

    const unsigned long limit = SoftLimit();
    const unsigned long room =
        limit > FD_SETSIZE + kOwnDescriptors ? limit - FD_SETSIZE - kOwnDescriptors : 0;
    if (room < settings.max_connections) {
        said_no_room = true;
        Progress("warning: http: the descriptor limit of " + std::to_string(limit) +
                 " leaves room for " + std::to_string(room) +
                 " connection(s) above the 1024 the devices' sockets keep to, not the " +
                 std::to_string(settings.max_connections) +
                 " of --http-max-connections; connections beyond are closed unanswered (raise "
                 "it: ulimit -n 4096, or LimitNOFILE=4096 in the service unit)");
    }
}

void HttpListener::Impl::ReleaseOutput(Connection& c)
{
    buffered_output -= c.out.size();
    std::string().swap(c.out);
    c.out_sent = 0;
}

void HttpListener::Impl::Close(uint64_t id)
{
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    ReleaseOutput(it->second);
    ::close(it->second.fd);
    connections.erase(it);
}

// At the cap: the connection that lost its claim first goes. One lingering after its last
// answer, else one with nothing of a request (silent since its connect or its last answer),
// idle longest; else whichever did nothing for the longest time.
void HttpListener::Impl::Evict()
{
    const Connection* victim = nullptr;
    auto rank = [](const Connection& c) {
        if (c.phase == Phase::Lingering) return 0;
        if (c.phase == Phase::Reading && c.reader.idle() && c.in.empty()) return 1;
        return 2;
    };
    for (const auto& entry : connections) {
        const Connection& c = entry.second;
        if (victim == nullptr || rank(c) < rank(*victim) ||
            (rank(c) == rank(*victim) && c.last_active < victim->last_active))
            victim = &c;
    }
    if (victim != nullptr) Close(victim->id);
}

void HttpListener::Impl::Accept(Clock::time_point now)
{
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int low = accept4(socket.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (low < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the queue and poll() would report it again at once:
                // take it with the spare descriptor and close it, then rest a moment.
                if (spare_fd >= 0) {
                    ::close(spare_fd);
                    const int taken = accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (taken >= 0) ::close(taken);
                    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (spare_fd >= 0) spare_fd = MoveAboveSelectRange(spare_fd);
                }
                accept_rest_until = now + kAcceptRest;
                if (!said_no_descriptor) {
                    said_no_descriptor = true;
                    Progress("http: a connection was closed unanswered: no descriptor free (" +
                             std::string(std::strerror(errno)) + ")");
                }
            }
            return;
        }
        // At the cap, the room of the one that goes is the new one's.
        if (connections.size() >= settings.max_connections) Evict();
        const int fd = MoveAboveSelectRange(low);
        if (fd < 0) {
            if (!said_no_descriptor) {
                said_no_descriptor = true;
                Progress("http: a connection was closed unanswered: no descriptor from 1024 up "
                         "is free (descriptor limit " + std::to_string(SoftLimit()) +
                         "); the devices' range below 1024 is kept for them");
            }
            continue;
        }
        const uint64_t id = next_id++;
        Connection& c =
            connections.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                std::forward_as_tuple(fd, id, settings.limits, now))
                .first->second;
        // The request is often there already: no need to wait for the next turn.
        Read(c, now);
    }
}

Clock::time_point HttpListener::Impl::Deadline(const Connection& c) const
{
    switch (c.phase) {
        case Phase::Reading: return c.reader.deadline();
        case Phase::Answering: return c.answer_deadline;
        case Phase::Writing: return c.last_active + settings.limits.idle_timeout;
        case Phase::Lingering: return c.linger_until;
    }
    return c.last_active;
}

void HttpListener::Impl::Respond(Connection& c, const HttpResponse& r, Clock::time_point now)
{
    const std::string bytes = SerializeResponse(r, c.head_only, c.keep_alive, c.minor_version);
    buffered_output += bytes.size();
    c.out += bytes;
    c.close_after = !c.keep_alive;
    c.phase = Phase::Writing;
    Flush(c, now);
}

void HttpListener::Impl::Finish(Connection& c, Clock::time_point now)
{
    if (c.close_after) {
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::Lingering;
        c.linger_until = now + kLinger;
        c.in.clear();
        return;
    }
    c.reader.Next(now);
    c.phase = Phase::Reading;
    // A request sent behind this one (pipelined) may be waiting in c.in.
    if (!c.in_pump) Pump(c, now);
}

void HttpListener::Impl::Flush(Connection& c, Clock::time_point now)
{
    while (c.out_sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_sent += static_cast<std::size_t>(n);
            c.last_active = now;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        doomed.push_back(c.id);
        return;
    }
    ReleaseOutput(c);
    if (c.phase == Phase::Writing) Finish(c, now);
}

void HttpListener::Impl::Handle(Connection& c, Clock::time_point now)
{
    HttpRequest& req = c.reader.request();
    c.head_only = req.method == "HEAD";
    c.keep_alive = req.keep_alive;
    c.minor_version = req.minor_version;
    c.api = req.IsApi();
    if (buffered_output > settings.max_buffered_output) {
        HttpResponse busy = ErrorFor(c.api, 503, "busy: earlier answers wait for their readers; "
                                                 "try again");
        busy.headers.emplace_back("Retry-After", "1");
        return Respond(c, busy, now);
    }
    HttpDispatch d = routes.Dispatch(req, tokens);
    if (d.now) return Respond(c, *d.now, now);
    c.phase = Phase::Answering;
    c.awaiting = next_request++;
    c.answer_deadline = now + d.answer_within;
    const std::shared_ptr<Mailbox> box = mailbox;
    const uint64_t connection = c.id;
    const uint64_t request = c.awaiting;
    HttpAnswer answer([box, connection, request](HttpResponse r) {
        std::lock_guard<std::mutex> lock(box->mutex);
        if (!box->open) return;
        box->letters.push_back(Mailbox::Letter{connection, request, std::move(r)});
        box->Wake();
    });
    try {
        (*d.later)(req, answer);
    } catch (const std::exception& e) {
        answer.Send(ErrorFor(c.api, 500, std::string("internal error: ") + e.what()));
    }
}

// Uses what was received: answers a request as soon as it is whole.
void HttpListener::Impl::Pump(Connection& c, Clock::time_point now)
{
    struct InPump {
        explicit InPump(bool& f) : flag(f) { flag = true; }
        ~InPump() { flag = false; }
        bool& flag;
    } in_pump(c.in_pump);
    while (c.phase == Phase::Reading) {
        if (!c.in.empty()) {
            const std::size_t used = c.reader.Feed(c.in.data(), c.in.size(), now);
            c.in.erase(0, used);
        }
        if (c.reader.wants_continue()) {
            c.reader.ContinueSent();
            const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
            buffered_output += interim.size();
            c.out += interim;
            Flush(c, now);
        }
        switch (c.reader.state()) {
            case HttpRequestReader::State::Done:
                Handle(c, now);
                continue;
            case HttpRequestReader::State::Failed:
                c.keep_alive = false;
                c.head_only = false;
                c.minor_version = 1;
                Respond(c, ErrorFor(c.reader.error_api(), c.reader.error_status(),
                                    c.reader.error_text()),
                        now);
                return;
            default:
                return;
        }
    }
}

void HttpListener::Impl::Read(Connection& c, Clock::time_point now)
{
    char buf[kReadChunk];
    // A few reads at most per turn, also when draining: a fast sender must not hold the loop.
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // The client closed (or the connection broke): nothing to answer to any more.
            doomed.push_back(c.id);
            return;
        }
        c.last_active = now;
        if (c.phase == Phase::Lingering) continue;  // drained, unread
        c.in.append(buf, static_cast<std::size_t>(n));
        Pump(c, now);
        return;
    }
}

void HttpListener::Impl::Deliver()
{
    std::vector<Mailbox::Letter> letters;
    {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        letters.swap(mailbox->letters);
    }
    const Clock::time_point now = Clock::now();
    for (Mailbox::Letter& l : letters) {
        const auto it = connections.find(l.connection);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        if (c.phase != Phase::Answering || c.awaiting != l.request) continue;
        c.awaiting = 0;
        Respond(c, l.response, now);
    }
}

void HttpListener::Impl::Expire(Clock::time_point now)
{
    for (auto& entry : connections) {
        Connection& c = entry.second;
        if (now < Deadline(c)) continue;
        switch (c.phase) {
            case Phase::Reading:
                if (c.reader.Expired(now) == HttpRequestReader::Expiry::Request) {
                    c.keep_alive = false;
                    c.head_only = false;
                    Respond(c, ErrorFor(c.api, 408, "the request did not arrive in time"), now);
                } else {
                    doomed.push_back(c.id);
                }
                break;
            case Phase::Answering:
                c.awaiting = 0;
                Respond(c, ErrorFor(c.api, 504, "no answer in time"), now);
                break;
            case Phase::Writing:
            case Phase::Lingering:
                doomed.push_back(c.id);
                break;
        }
    }
}

void HttpListener::Impl::Turn()
{
    Clock::time_point now = Clock::now();
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    fds.reserve(connections.size() + 2);
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    const bool accepting = now >= accept_rest_until;
    fds.push_back(pollfd{accepting ? socket.fd : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(60);
    if (!accepting) next = std::min(next, accept_rest_until);
    for (const auto& entry : connections) {
        const Connection& c = entry.second;
        short events = 0;
        if (c.phase == Phase::Reading || c.phase == Phase::Lingering) events |= POLLIN;
        if (c.out_sent < c.out.size()) events |= POLLOUT;
        fds.push_back(pollfd{c.fd, events, 0});
        ids.push_back(c.id);
        next = std::min(next, Deadline(c));
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait + 1, 60000)));
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
        // Nothing devhost passes makes poll fail but a lack of memory: wait, and try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    now = Clock::now();
    if (ready > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            while (::read(wake_fd, &count, sizeof count) > 0) {
            }
            Deliver();
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const short revents = fds[i + 2].revents;
            if (revents == 0) continue;
            const auto it = connections.find(ids[i]);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            if (revents & POLLOUT) Flush(c, now);
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // Reading finds the end or the error itself; in the other phases a hang-up is
                // reported again and again until the descriptor goes.
                if (c.phase == Phase::Reading || c.phase == Phase::Lingering)
                    Read(c, now);
                else if (revents & (POLLHUP | POLLERR))
                    doomed.push_back(c.id);
            }
        }
        // The ones that ended go before new ones come: their room is free for them.
        CloseDoomed();
        if (fds[1].revents & POLLIN) Accept(now);
    }
    Expire(now);
    CloseDoomed();
}

void HttpListener::Impl::CloseDoomed()
{
    for (uint64_t id : doomed) Close(id);
    doomed.clear();
}

void HttpListener::Impl::Run()
{
    while (!stop.load()) Turn();
}

HttpListener::HttpListener(const HttpListenerSettings& settings, HttpRoutes routes,
                           HttpTokenCheck tokens)
    : impl_(std::make_unique<Impl>(settings, std::move(routes), std::move(tokens)))
{
    impl_->Start();
    const std::string writes =
        impl_->tokens.writes_on() ? "writes need the token" : "writes off";
    Progress("http: listening on " + impl_->socket.shown +
             " (/metrics, /status.json, status page at /; at most " +
             std::to_string(settings.max_connections) + " connections; " + writes + ")");
    if (!impl_->socket.loopback)
        Progress("warning: --http " + impl_->socket.shown +
                 " can be reached from other machines: the status page, /status.json and "
                 "/metrics carry no authentication (" +
                 (impl_->tokens.writes_on() ? std::string("writes need the --http-token")
                                            : std::string("writes are off without --http-token")) +
                 ")");
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->Run(); });
    // Named, for top -H and a debugger.
    pthread_setname_np(impl_->thread.native_handle(), "devhost-http");
}

HttpListener::~HttpListener()
{
    impl_->stop.store(true);
    impl_->mailbox->Wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpListener::port() const
{
    return impl_->socket.port;
}
