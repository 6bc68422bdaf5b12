/*
 * Keeps a table of routes and turns a request into either a ready answer or a pointer to a
 * deferred handler. Registration splits each pattern into segments and throws std::logic_error on
 * a bad or repeated one, leaving the table as it was. Dispatch then picks the route, fills the
 * parameters, checks the token for writes and only then runs an immediate handler. Deferred
 * handlers are left to the caller, whose HttpAnswer copies share one locked state.
 */
#include "outputs/http/http_routes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

bool IsParam(const std::string& segment)
{
    // "{}" has only two characters, so it counts as a literal segment.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::vector<std::string> PatternSegments(const std::string& pattern)
{
    if (pattern.empty() || pattern[0] != '/')
        throw std::logic_error("an HTTP route pattern must start with '/': " + pattern);
    std::vector<std::string> out;
    if (pattern == "/") return out;
    // The <= lets a trailing slash yield an empty last segment: "/a/" gives "a" and "", so it
    // differs from "/a".
    for (std::size_t s = 1; s <= pattern.size();) {
        const std::size_t slash = std::min(pattern.find('/', s), pattern.size());
        out.push_back(pattern.substr(s, slash - s));
        s = slash + 1;
    }
    return out;
}

bool IsRead(const std::string& method)
{
    return method == "GET" || method == "HEAD";
}

}  // namespace

HttpAnswer::HttpAnswer(Deliver deliver) : state_(std::make_shared<State>())
{
    state_->deliver = std::move(deliver);
}

void HttpAnswer::Send(HttpResponse response) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->sent) return;
    // Set before delivering, so a later Send is dropped even if deliver throws. The lock is held
    // during the call, so deliver must not call Send on the same answer.
    state_->sent = true;
    if (state_->deliver) state_->deliver(std::move(response));
    // Frees whatever the callback captured, though copies of the answer may live on.
    state_->deliver = nullptr;
}

void HttpRoutes::Insert(Route route, const std::string& pattern)
{
    // Dispatch looks HEAD up as GET, so a route stored under HEAD would never be chosen.
    if (route.method.empty() || route.method == "HEAD")
        throw std::logic_error("an HTTP route takes GET for HEAD: " + pattern);
    route.segments = PatternSegments(pattern);
    for (const Route& r : routes_)
        if (r.method == route.method && r.segments == route.segments)
            throw std::logic_error("the HTTP route " + route.method + " " + pattern +
                                   " is there twice");
    routes_.push_back(std::move(route));
}

void HttpRoutes::Get(const std::string& pattern, HttpHandler handler)
{
    Add("GET", pattern, std::move(handler));
}

void HttpRoutes::Add(const std::string& method, const std::string& pattern, HttpHandler handler)
{
    Route r;
    r.method = method;
    r.handler = std::move(handler);
    Insert(std::move(r), pattern);
}

void HttpRoutes::AddDeferred(const std::string& method, const std::string& pattern,
                             HttpDeferredHandler handler,
                             std::chrono::milliseconds answer_within)
{
    Route r;
    r.method = method;
    r.deferred = std::move(handler);
    r.answer_within = answer_within;
    Insert(std::move(r), pattern);
}

bool HttpRoutes::Matches(const Route& route, const HttpRequest& request)
{
    if (route.segments.size() != request.segments.size()) return false;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const std::string& p = route.segments[i];
        if (IsParam(p) ? request.segments[i].empty() : p != request.segments[i]) return false;
    }
    return true;
}

HttpDispatch HttpRoutes::Dispatch(HttpRequest& request, const HttpTokenCheck& tokens) const
{
    HttpDispatch d;
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const Route* best = nullptr;
    std::vector<bool> best_key;
    std::set<std::string> allowed;
    for (const Route& r : routes_) {
        if (!Matches(r, request)) continue;
        // Collected before the method is compared, so a path known only under other methods gets
        // 405 rather than 404.
        allowed.insert(r.method);
        if (r.method != method) continue;
        std::vector<bool> key;
        for (const std::string& s : r.segments) key.push_back(IsParam(s));
        // False sorts before true, so the earliest literal wins: "/api/devices/all" has key 0,0,0
        // and beats "/api/devices/{id}" with 0,0,1. On equal keys the route added first stays.
        if (best == nullptr || key < best_key) {
            best = &r;
            best_key = key;
        }
    }
    const bool api = request.IsApi();
    if (best == nullptr) {
        if (allowed.empty()) {
            d.now = ErrorFor(api, 404, "nothing at " + request.path);
            return d;
        }
        // With GET and POST routes, a DELETE is told "GET, HEAD, POST", in the set's sorted order.
        if (allowed.count("GET")) allowed.insert("HEAD");
        std::string allow;
        for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        d.now = ErrorFor(api, 405, request.method + " is not served at " + request.path +
                                       " (allowed: " + allow + ")");
        d.now->headers.emplace_back("Allow", allow);
        return d;
    }
    request.params.clear();
    // Matches made both segment counts equal, so one index serves both. "{id}" is stored under
    // "id".
    for (std::size_t i = 0; i < best->segments.size(); ++i)
        if (IsParam(best->segments[i]))
            request.params[best->segments[i].substr(1, best->segments[i].size() - 2)] =
                request.segments[i];
    if (!IsRead(request.method)) {
        if (std::optional<HttpResponse> refused = tokens.Refusal(request)) {
            d.now = std::move(refused);
            return d;
        }
    }
    if (best->deferred) {
        // Points into routes_, so adding a route afterwards can leave it dangling.
        d.later = &best->deferred;
        d.answer_within = best->answer_within;
        return d;
    }
    try {
        d.now = best->handler(request);
    } catch (const std::exception& e) {
        d.now = ErrorFor(api, 500, std::string("internal error: ") + e.what());
    }
    return d;
}
