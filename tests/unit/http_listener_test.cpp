// The HTTP listener in this process, on 127.0.0.1 and a free port, through real sockets: kept
// connections, pipelining, HEAD, refusals that close, the token before a write, deferred
// answers, its timeouts, its cap, slow readers, and where its descriptors are.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "outputs/http/http_listener.h"

namespace {

using http_test::HttpConnection;
using http_test::Reply;
using std::chrono::milliseconds;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Descriptors of this process, below FD_SETSIZE and from it up.
struct Descriptors {
    int low = 0;
    int high = 0;
};

Descriptors Count()
{
    Descriptors d;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return d;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::stoi(e->d_name);
        if (fd == own) continue;
        (fd >= FD_SETSIZE ? d.high : d.low)++;
    }
    closedir(dir);
    return d;
}

// Whether this process may have descriptors from FD_SETSIZE up (the listener makes room).
bool RoomAboveSelectRange()
{
    rlimit rl{};
    return getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max >= static_cast<rlim_t>(FD_SETSIZE + 128);
}

template <class Pred>
bool WaitFor(Pred pred, int ms = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
}

HttpResponse Text(const std::string& body)
{
    return HttpResponse{200, "text/plain", body, {}};
}

struct Served {
    std::unique_ptr<HttpListener> listener;
    int port = 0;
};

HttpRoutes DemoRoutes()
{
    HttpRoutes routes;
    routes.Get("/hello", [](const HttpRequest&) { return Text("hi"); });
    routes.Get("/big", [](const HttpRequest&) { return Text(std::string(8 << 20, 'b')); });
    // The one write of these tests: echoes its body.
    routes.Add("POST", "/api/echo", [](const HttpRequest& r) {
        return HttpResponse{200, "application/json", r.body, {}};
    });
    return routes;
}

Served Serve(HttpListenerSettings settings = HttpListenerSettings(),
             HttpRoutes routes = DemoRoutes(), std::optional<std::string> token = kToken)
{
    settings.address = "127.0.0.1";
    settings.port = 0;
    Served s;
    s.listener = std::make_unique<HttpListener>(settings, std::move(routes), HttpTokenCheck(token));
    s.port = s.listener->port();
    return s;
}

std::string Get(const std::string& path, bool close = false)
{
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + (close ? "Connection: close\r\n" : "") +
           "\r\n";
}

TEST(HttpListener, KeepsConnectionsAndAnswersPipelinedRequestsInOrder)
{
    const Served s = Serve();
    HttpConnection c("127.0.0.1", s.port);
    for (int i = 0; i < 3; ++i) {
        c.Send(Get("/hello"));
        const Reply r = c.Read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hi");
        EXPECT_EQ(r.Header("content-type"), "text/plain");
        EXPECT_FALSE(r.Header("date").empty());
    }
    c.Send(Get("/hello") + "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/nothing") +
           Get("/api/nothing", true));
    const Reply a = c.Read();
    const Reply head = c.Read(true);
    const Reply missing = c.Read();
    const Reply api_missing = c.Read();
    EXPECT_EQ(a.body, "hi");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "2");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nothing at /nothing\n");
    EXPECT_EQ(api_missing.status, 404);
    EXPECT_EQ(api_missing.body, "{\"error\":\"nothing at /api/nothing\"}\n");
    EXPECT_EQ(api_missing.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer(20000));
    EXPECT_EQ(c.unread(), "");  // the HEAD answer carried no body

    HttpConnection old("127.0.0.1", s.port);
    old.Send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.Read().body, "hi");
    EXPECT_TRUE(old.ClosedByPeer(20000));
    HttpConnection kept("127.0.0.1", s.port);
    kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const Reply k = kept.Read();
    EXPECT_EQ(k.Header("connection"), "keep-alive");
    kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(kept.Read().body, "hi");
}

TEST(HttpListener, ARefusedRequestIsAnsweredAndItsConnectionClosed)
{
    const Served s = Serve();
    const struct {
        const char* name;
        std::string bytes;
        int status;
        bool json;
    } cases[] = {
        {"body too large", "POST /api/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", 413, true},
        {"chunked", "POST /api/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 411, true},
        {"not HTTP", "HELLO\r\n\r\n", 400, false},
        {"head too large", "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
         431, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn("127.0.0.1", s.port);
        conn.Send(c.bytes);
        const Reply r = conn.Read();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_EQ(r.Header("content-type") == "application/json", c.json) << r.body;
        EXPECT_TRUE(conn.ClosedByPeer(20000));
    }
}

TEST(HttpListener, AWriteNeedsTheBearerToken)
{
    const Served on = Serve();
    const std::string body = "{\"code\":310}";
    const Reply none = http_test::Request("127.0.0.1", on.port, "POST", "/api/echo", {}, body);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.Header("www-authenticate").rfind("Bearer", 0), 0u);
    EXPECT_EQ(none.Header("content-type"), "application/json");
    const Reply wrong = http_test::Request("127.0.0.1", on.port, "POST", "/api/echo",
                                           {{"Authorization", "Bearer " + kToken + "x"}}, body);
    EXPECT_EQ(wrong.status, 401);
    const Reply right = http_test::Request("127.0.0.1", on.port, "POST", "/api/echo",
                                           {{"Authorization", "Bearer " + kToken}}, body);
    EXPECT_EQ(right.status, 200);
    EXPECT_EQ(right.body, body);

    // A client that waits for "100 Continue" before it sends the body.
    HttpConnection c("127.0.0.1", on.port);
    c.Send("POST /api/echo HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + kToken +
           "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(c.Read().status, 100);
    c.Send("ping");
    const Reply pong = c.Read();
    EXPECT_EQ(pong.status, 200);
    EXPECT_EQ(pong.body, "ping");

    const Served off = Serve(HttpListenerSettings(), DemoRoutes(), std::nullopt);
    const Reply refused = http_test::Request("127.0.0.1", off.port, "POST", "/api/echo",
                                             {{"Authorization", "Bearer " + kToken}}, body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"writes are off: start devhost with --http-token FILE\"}\n");
}

// A deferred answer comes from another thread; meanwhile the loop serves everyone else. One
// that never comes is answered 504.
TEST(HttpListener, DeferredAnswersComeFromAnyThreadAndInTime)
{
    std::mutex mutex;
    std::vector<HttpAnswer> waiting;
    HttpRoutes routes = DemoRoutes();
    routes.AddDeferred("POST", "/api/later", [&](const HttpRequest& r, HttpAnswer answer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.body != "never") waiting.push_back(answer);
    });
    routes.AddDeferred("POST", "/api/never", [](const HttpRequest&, HttpAnswer) {},
                       milliseconds(200));
    const Served s = Serve(HttpListenerSettings(), std::move(routes));
    HttpConnection later("127.0.0.1", s.port);
    later.Send("POST /api/later HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + kToken +
               "\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting.size() == 1;
    }));
    EXPECT_EQ(http_test::Request("127.0.0.1", s.port, "GET", "/hello").body, "hi");
    std::thread worker([&] {
        std::lock_guard<std::mutex> lock(mutex);
        waiting[0].Send(HttpResponse{200, "application/json", "{\"result\":0}", {}});
        waiting[0].Send(HttpResponse{500, "", "twice", {}});
    });
    worker.join();
    const Reply r = later.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"result\":0}");
    later.Send(Get("/hello"));
    EXPECT_EQ(later.Read().body, "hi");

    const Reply never = http_test::Request("127.0.0.1", s.port, "POST", "/api/never",
                                           {{"Authorization", "Bearer " + kToken}}, "", 30000);
    EXPECT_EQ(never.status, 504);
    EXPECT_EQ(never.Header("content-type"), "application/json");
}

TEST(HttpListener, SilentSlowAndIdleConnectionsAreClosed)
{
    HttpListenerSettings settings;
    settings.limits.request_timeout = milliseconds(300);
    settings.limits.idle_timeout = milliseconds(300);
    const Served s = Serve(settings);
    HttpConnection silent("127.0.0.1", s.port);
    HttpConnection slow("127.0.0.1", s.port);
    slow.Send("GET /hello HTTP/1.1\r\n");
    HttpConnection idle("127.0.0.1", s.port);
    idle.Send(Get("/hello"));
    EXPECT_EQ(idle.Read().body, "hi");

    EXPECT_TRUE(silent.ClosedByPeer(20000));
    EXPECT_EQ(silent.unread(), "");
    const Reply timed_out = slow.Read();
    EXPECT_EQ(timed_out.status, 408);
    EXPECT_TRUE(slow.ClosedByPeer(20000));
    EXPECT_TRUE(idle.ClosedByPeer(20000));
    EXPECT_EQ(idle.unread(), "");
}

// At the cap, a new connection closes the one idle longest: silent connections cannot lock a
// request out, and the listener never holds more than the cap.
TEST(HttpListener, AtTheCapANewConnectionClosesTheOneIdleLongest)
{
    if (!RoomAboveSelectRange()) GTEST_SKIP() << "the hard descriptor limit does not reach beyond 1024";
    HttpListenerSettings settings;
    settings.max_connections = 4;
    settings.limits.request_timeout = milliseconds(120000);
    const Served s = Serve(settings);
    const Descriptors before = Count();
    std::vector<std::unique_ptr<HttpConnection>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<HttpConnection>("127.0.0.1", s.port));
        // Accepted one by one, so that their ages differ.
        ASSERT_TRUE(WaitFor([&] { return Count().high == before.high + i + 1; }));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const Reply r = http_test::Request("127.0.0.1", s.port, "GET", "/hello");
        EXPECT_EQ(r.body, "hi");
        // The oldest silent one went for it.
        EXPECT_TRUE(silent[i]->ClosedByPeer(20000)) << i;
        EXPECT_LE(Count().high, before.high + 4);
        // The request's own connection, closed by this side, gone before the next one comes
        // (else it is the one to go, as it lost its claim first); then the cap filled again.
        ASSERT_TRUE(WaitFor([&] { return Count().high == before.high + 3; })) << i;
        silent.push_back(std::make_unique<HttpConnection>("127.0.0.1", s.port));
        ASSERT_TRUE(WaitFor([&] { return Count().high == before.high + 4; })) << i;
    }
    // The younger ones are still held.
    for (std::size_t i = 3; i < silent.size(); ++i) {
        silent[i]->Send(Get("/hello"));
        EXPECT_EQ(silent[i]->Read().body, "hi") << i;
    }
}

// Every descriptor of the listener is numbered from FD_SETSIZE up: the range below, where the
// devices' sockets must be, only has the clients' own.
TEST(HttpListener, ItsDescriptorsStayAboveTheSelectRange)
{
    if (!RoomAboveSelectRange()) GTEST_SKIP() << "the hard descriptor limit does not reach beyond 1024";
    const Descriptors before = Count();
    const Served s = Serve();
    const Descriptors started = Count();
    EXPECT_EQ(started.low, before.low);
    EXPECT_EQ(started.high, before.high + 3);  // listening socket, wake-up, spare
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<HttpConnection>("127.0.0.1", s.port));
        clients.back()->Send(Get("/hello"));
        EXPECT_EQ(clients.back()->Read().body, "hi");
    }
    const Descriptors held = Count();
    EXPECT_EQ(held.low, before.low + 10);
    EXPECT_EQ(held.high, started.high + 10);
}

// A slow reader of a large answer holds its own connection only.
TEST(HttpListener, ASlowReaderHoldsOnlyItsOwnConnection)
{
    const Served s = Serve();
    HttpConnection slow("127.0.0.1", s.port);
    slow.Send(Get("/big"));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http_test::Request("127.0.0.1", s.port, "GET", "/hello").body, "hi");
    const Reply big = slow.Read();
    EXPECT_EQ(big.body.size(), 8u << 20);
}

// What waits unread in all connections is bounded: beyond, requests answer 503 until it was
// read.
TEST(HttpListener, UnreadAnswersBeyondTheBoundAnswer503)
{
    HttpListenerSettings settings;
    settings.max_buffered_output = 1 << 20;
    const Served s = Serve(settings);
    HttpConnection slow("127.0.0.1", s.port);
    slow.Send(Get("/big"));
    // Once the big answer waits, the next request is refused.
    Reply busy;
    ASSERT_TRUE(WaitFor([&] {
        busy = http_test::Request("127.0.0.1", s.port, "GET", "/hello");
        return busy.status == 503;
    }));
    EXPECT_EQ(busy.Header("retry-after"), "1");
    EXPECT_EQ(slow.Read().body.size(), 8u << 20);
    ASSERT_TRUE(WaitFor([&] {
        return http_test::Request("127.0.0.1", s.port, "GET", "/hello").status == 200;
    }));
}

// Out of descriptors: the connection that cannot be accepted is closed, not left waiting, and
// the listener serves again as soon as there are descriptors.
TEST(HttpListener, AnAcceptWithoutDescriptorsClosesTheConnection)
{
    if (!RoomAboveSelectRange()) GTEST_SKIP() << "the hard descriptor limit does not reach beyond 1024";
    const Served s = Serve();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const Descriptors d = Count();
    const rlim_t limit = static_cast<rlim_t>(FD_SETSIZE + d.high + 8);
    if (saved.rlim_cur < limit) GTEST_SKIP() << "the descriptor limit is below " << limit;
    rlimit lower = saved;
    lower.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    // Every descriptor below the limit taken but one, for the client.
    testing::internal::CaptureStderr();
    std::vector<int> filler;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    close(filler.back());
    filler.pop_back();
    {
        HttpConnection refused("127.0.0.1", s.port);
        refused.Send(Get("/hello"));
        EXPECT_TRUE(refused.ClosedByPeer(20000));
        EXPECT_EQ(refused.unread(), "");
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // The loop is one thread: once it answers the next request, the line it writes after the
    // close it made is written too.
    EXPECT_EQ(http_test::Request("127.0.0.1", s.port, "GET", "/hello").body, "hi");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("http: a connection was closed unanswered"), std::string::npos) << err;
}

}  // namespace
