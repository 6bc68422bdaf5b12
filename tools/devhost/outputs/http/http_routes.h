// The table of what devhost's HTTP listener answers: method + path pattern -> handler.
//
// Adding a route, e.g. in the function that builds the table for a run (north_outputs.cpp):
//
//     routes.Get("/api/devices/{id}/values/{name}", [&](const HttpRequest& r) {
//         const std::string id = r.Param("id");      // percent-decoded path segment
//         ...
//         return HttpResponse{200, "application/json", body, {}};
//     });
//     routes.AddDeferred("POST", "/api/devices/{id}/commands",
//                        [&](const HttpRequest& r, HttpAnswer answer) {
//                            // queue the work; later, from any thread:
//                            // answer.Send(HttpResponse{200, "application/json", "...", {}});
//                        });
//
// The rules a handler keeps:
// - It runs on the listener's one thread, between the answers to every other connection: it
//   reads copies (the device board's snapshots, a view's copy) and returns; it never does I/O,
//   never waits for a device and never takes a lock a device call holds for long. Work that must
//   wait (a command that runs between a device's own calls) goes through AddDeferred: the
//   handler queues it with the HttpAnswer and returns at once; whoever finishes the work calls
//   answer.Send() from its own thread. An answer not sent within answer_within is answered 504
//   by the listener (a later Send is then dropped, as is one for a connection that is gone).
//   The request is the handler's for the call only: the work copies what it needs of it.
// - Every method but GET (and HEAD, which is GET without the body) is a write: the table checks
//   the bearer token (http_token.h) before the handler runs, so a write handler only ever sees
//   requests that carry the right one. Without --http-token writes answer 403.
// - A pattern is a path of literal segments and {name} segments; a {name} takes one non-empty
//   segment, given to the handler percent-decoded through request.Param("name"). Where two
//   patterns match, the one with a literal segment earlier wins ("/api/devices/all" over
//   "/api/devices/{id}").
// - Unknown paths answer 404 and known paths with another method 405 (with Allow), as JSON
//   under /api/; the request's body is at most 64 KiB (413 beyond). An exception from a handler
//   answers 500.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outputs/http/http_message.h"
#include "outputs/http/http_token.h"

// The answer to one request, sent later from any thread. Copies share it; only the first Send
// counts.
class HttpAnswer {
public:
    using Deliver = std::function<void(HttpResponse)>;
    explicit HttpAnswer(Deliver deliver);

    void Send(HttpResponse response) const;

private:
    struct State {
        std::mutex mutex;
        bool sent = false;
        Deliver deliver;
    };
    std::shared_ptr<State> state_;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using HttpDeferredHandler = std::function<void(const HttpRequest&, HttpAnswer)>;

// What the table makes of one request.
struct HttpDispatch {
    std::optional<HttpResponse> now;            // the answer, when it is known at once
    const HttpDeferredHandler* later = nullptr;  // else: call it with an HttpAnswer
    std::chrono::milliseconds answer_within{0};
};

class HttpRoutes {
public:
    static constexpr std::chrono::milliseconds kDefaultAnswerWithin{30000};

    // GET (and HEAD) of the pattern.
    void Get(const std::string& pattern, HttpHandler handler);
    // Any method; every one but GET needs the token.
    void Add(const std::string& method, const std::string& pattern, HttpHandler handler);
    void AddDeferred(const std::string& method, const std::string& pattern,
                     HttpDeferredHandler handler,
                     std::chrono::milliseconds answer_within = kDefaultAnswerWithin);

    // Finds the route (filling request.params), checks the token for writes and runs an
    // immediate handler.
    HttpDispatch Dispatch(HttpRequest& request, const HttpTokenCheck& tokens) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" for a parameter
        HttpHandler handler;
        HttpDeferredHandler deferred;
        std::chrono::milliseconds answer_within{0};
    };
    void Insert(Route route, const std::string& pattern);
    static bool Matches(const Route& route, const HttpRequest& request);

    std::vector<Route> routes_;
};
