// The routes table: which handler a request reaches, 404 and 405, HEAD, parameters, the token
// before any write handler, and a handler that throws.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "outputs/http/http_routes.h"

namespace {

// Tests what happens between a parsed request and the bytes of its answer, with requests built by
// hand and no sockets. Dispatch picks a route by method and segments, checks the token for writes,
// and gives back either an answer made at once or a handler to be run later. The remaining tests
// take the parts around it: the checks on patterns when a route is added, the one answer a
// deferred handler may give, and the writing of a response as text.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The path is joined from decoded segments and not encoded again: "a/b" gives /api/devices/a/b,
// which looks like one segment more. That does no harm here, as routes are matched by segments. An
// empty auth adds no header at all, which is the case of a client without a token.
HttpRequest Req(const std::string& method, const std::vector<std::string>& segments,
                const std::string& auth = "")
{
    HttpRequest r;
    r.method = method;
    r.segments = segments;
    for (const std::string& s : segments) r.path += "/" + s;
    if (r.path.empty()) r.path = "/";
    if (!auth.empty()) r.headers.emplace_back("authorization", auth);
    return r;
}

HttpResponse Text(const std::string& body)
{
    return HttpResponse{200, "text/plain", body, {}};
}

// GoogleTest makes a new object for each test, so a route that one test adds is not there in the
// next, and the count of writes starts at 0.
class HttpRoutesTest : public ::testing::Test {
protected:
    HttpRoutesTest()
    {
        routes.Get("/", [](const HttpRequest&) { return Text("page"); });
        routes.Get("/metrics", [](const HttpRequest&) { return Text("metrics"); });
        routes.Get("/api/devices/{id}", [](const HttpRequest& r) { return Text("device " + r.Param("id")); });
        // Added after the {id} pattern that also fits it, so that the literal wins by being
        // literal and not by being first.
        routes.Get("/api/devices/all", [](const HttpRequest&) { return Text("all"); });
        // Captures this to count its calls: a status alone would not show that a refused write had
        // not run.
        routes.Add("POST", "/api/devices/{id}/commands", [this](const HttpRequest& r) {
            ++writes;
            return Text("command for " + r.Param("id") + ": " + r.body);
        });
        // The return type is written out because a body that only throws would be deduced as void.
        routes.Get("/boom", [](const HttpRequest&) -> HttpResponse {
            throw std::runtime_error("it broke");
        });
    }

    // For routes that answer at once. The ASSERT macros cannot be used in a function that returns
    // a value, so the checks let it go on, and the last line gives an empty response instead of
    // reading a missing one.
    HttpResponse Answer(HttpRequest r, const HttpTokenCheck& tokens = HttpTokenCheck(kToken))
    {
        const HttpDispatch d = routes.Dispatch(r, tokens);
        EXPECT_TRUE(d.now);
        EXPECT_EQ(d.later, nullptr);
        return d.now ? *d.now : HttpResponse{};
    }

    HttpRoutes routes;
    int writes = 0;
};

TEST_F(HttpRoutesTest, ARequestReachesItsHandler)
{
    // For HEAD the handler's body is still in the response here; it is left out only when the
    // response is written as text. Errors under /api are JSON, others plain text.
    const struct {
        const char* name;
        HttpRequest request;
        int status;
        std::string body;  // the start of it
        std::string content_type;
    } cases[] = {
        {"root", Req("GET", {}), 200, "page", "text/plain"},
        {"metrics", Req("GET", {"metrics"}), 200, "metrics", "text/plain"},
        {"HEAD is GET", Req("HEAD", {"metrics"}), 200, "metrics", "text/plain"},
        {"a parameter", Req("GET", {"api", "devices", "a/b"}), 200, "device a/b", "text/plain"},
        {"a literal wins", Req("GET", {"api", "devices", "all"}), 200, "all", "text/plain"},
        {"an empty segment is no parameter", Req("GET", {"api", "devices", ""}), 404,
         "{\"error\":\"nothing at /api/devices/\"}", "application/json"},
        {"trailing slash", Req("GET", {"metrics", ""}), 404, "nothing at /metrics/", "text/plain; charset=utf-8"},
        {"unknown", Req("GET", {"nothing"}), 404, "nothing at /nothing", "text/plain; charset=utf-8"},
        {"unknown under /api", Req("GET", {"api", "nothing"}), 404, "{\"error\":\"nothing at /api/nothing\"}",
         "application/json"},
        {"a method not served", Req("PUT", {"metrics"}), 405, "PUT is not served at /metrics",
         "text/plain; charset=utf-8"},
        {"a method not served under /api", Req("GET", {"api", "devices", "7", "commands"}), 405,
         "{\"error\":\"GET is not served at /api/devices/7/commands (allowed: POST)\"}", "application/json"},
        {"a handler that throws", Req("GET", {"boom"}), 500, "internal error: it broke", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = Answer(c.request);
        EXPECT_EQ(r.status, c.status);
        // Found at position 0, so the body starts with the expected text; what follows is free.
        EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << r.body;
        EXPECT_EQ(r.content_type, c.content_type);
    }
    const HttpResponse not_allowed = Answer(Req("DELETE", {"metrics"}));
    ASSERT_EQ(not_allowed.headers.size(), 1u);
    // Only a GET handler was added for /metrics, but HEAD is listed too, since GET routes serve
    // it.
    EXPECT_EQ(not_allowed.headers[0], (std::pair<std::string, std::string>("Allow", "GET, HEAD")));
    EXPECT_EQ(writes, 0);
}

TEST_F(HttpRoutesTest, AWriteHandlerSeesOnlyRequestsWithTheToken)
{
    const std::vector<std::string> path = {"api", "devices", "7", "commands"};
    // Writes off: 403, whatever the request carries.
    EXPECT_EQ(Answer(Req("POST", path, "Bearer " + kToken), HttpTokenCheck()).status, 403);
    EXPECT_EQ(Answer(Req("POST", path)).status, 401);
    EXPECT_EQ(Answer(Req("POST", path, "Bearer nope")).status, 401);
    // All three refusals above came before the handler, which has not been called once.
    EXPECT_EQ(writes, 0);
    HttpRequest right = Req("POST", path, "Bearer " + kToken);
    right.body = "{\"code\": 310}";
    const HttpResponse r = Answer(right);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "command for 7: {\"code\": 310}");
    EXPECT_EQ(writes, 1);
    // An unknown path is 404 before any token question.
    EXPECT_EQ(Answer(Req("POST", {"api", "nothing"})).status, 404);
}

TEST_F(HttpRoutesTest, ADeferredRouteHandsItsHandlerOver)
{
    routes.AddDeferred("POST", "/api/later",
                       [](const HttpRequest&, HttpAnswer) {}, std::chrono::milliseconds(1234));
    // Carries the right token: a deferred POST is a write like the others and is refused without
    // it.
    HttpRequest r = Req("POST", {"api", "later"}, "Bearer " + kToken);
    const HttpDispatch d = routes.Dispatch(r, HttpTokenCheck(kToken));
    // Exactly one of the two is set. No answer yet means that the caller must run the handler and
    // keep to the time limit given with the route.
    EXPECT_FALSE(d.now);
    ASSERT_NE(d.later, nullptr);
    EXPECT_EQ(d.answer_within, std::chrono::milliseconds(1234));
    // Without the token it never reaches the handler.
    HttpRequest without = Req("POST", {"api", "later"});
    const HttpDispatch refused = routes.Dispatch(without, HttpTokenCheck(kToken));
    ASSERT_TRUE(refused.now);
    EXPECT_EQ(refused.now->status, 401);
    EXPECT_EQ(refused.later, nullptr);
}

TEST(HttpRoutes, PatternsAreCheckedWhenAdded)
{
    HttpRoutes routes;
    routes.Get("/a/{x}", [](const HttpRequest&) { return HttpResponse{}; });
    // The same method and pattern a second time is an error when added, so no route can silently
    // hide another. The same pattern for POST, at the end, is fine.
    EXPECT_THROW(routes.Get("/a/{x}", [](const HttpRequest&) { return HttpResponse{}; }),
                 std::logic_error);
    // A pattern has to start with a slash.
    EXPECT_THROW(routes.Get("a", [](const HttpRequest&) { return HttpResponse{}; }), std::logic_error);
    // HEAD cannot have a handler of its own, as it is answered through GET.
    EXPECT_THROW(routes.Add("HEAD", "/b", [](const HttpRequest&) { return HttpResponse{}; }),
                 std::logic_error);
    EXPECT_NO_THROW(routes.Add("POST", "/a/{x}", [](const HttpRequest&) { return HttpResponse{}; }));
}

TEST(HttpAnswer, OnlyTheFirstSendCounts)
{
    std::vector<int> delivered;
    const HttpAnswer answer([&](HttpResponse r) { delivered.push_back(r.status); });
    // Copies share the one right to answer: the 201 sent through the copy uses it up, and the 500
    // sent through the original is dropped.
    const HttpAnswer copy = answer;
    copy.Send(HttpResponse{201, "", "", {}});
    answer.Send(HttpResponse{500, "", "", {}});
    EXPECT_EQ(delivered, std::vector<int>{201});
}

TEST(HttpResponseBytes, HeadersThatWouldSplitTheResponseAreNotWritten)
{
    HttpResponse r{200, "text/plain", "hello", {{"X-Ok", "1"}}};
    // The arguments after the response are whether it answers a HEAD, whether the connection is
    // kept, and the request's minor version.
    const std::string ok = SerializeResponse(r, false, true, 1);
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(ok.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    EXPECT_NE(ok.find("\r\nX-Ok: 1\r\n"), std::string::npos);
    // The last 9 bytes are the 4 of the two line ends and the 5 of "hello", so nothing follows the
    // body.
    EXPECT_EQ(ok.substr(ok.size() - 9), "\r\n\r\nhello");
    EXPECT_EQ(SerializeResponse(r, true, true, 1).find("hello"), std::string::npos);
    EXPECT_NE(SerializeResponse(r, false, false, 1).find("\r\nConnection: close\r\n"), std::string::npos);
    // A 1.0 client takes the connection as closing unless told otherwise, so keeping it must be
    // said in a header.
    EXPECT_NE(SerializeResponse(r, false, true, 0).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    // A line break in a value, a space in a name, and a line break in the content type, which goes
    // into the head like any other value.
    for (const HttpResponse& bad :
         {HttpResponse{200, "text/plain", "", {{"X-Evil", "a\r\nSet-Cookie: b"}}},
          HttpResponse{200, "text/plain", "", {{"X Evil", "a"}}},
          HttpResponse{200, "text/plain\r\nX: y", "", {}}}) {
        // The whole response is replaced by a 500; it does not go out with just the bad header
        // missing.
        const std::string out = SerializeResponse(bad, false, true, 1);
        EXPECT_EQ(out.rfind("HTTP/1.1 500 ", 0), 0u) << out;
        EXPECT_EQ(out.find("Set-Cookie"), std::string::npos);
        EXPECT_EQ(out.find("\r\nX: y"), std::string::npos);
    }
}

}  // namespace
