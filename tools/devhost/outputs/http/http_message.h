// One HTTP/1.x request as devhost's listener reads it, one response as it writes it, and the
// bounds a request must keep.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What one request may take. The bounds keep a connection's memory small and fixed (the
// listener holds a bounded number of them); the timeouts keep a silent or slow client from
// holding a connection for ever.
struct HttpLimits {
    std::size_t max_head = 16 * 1024;   // request line and headers, with their line ends
    std::size_t max_headers = 100;      // header lines
    std::size_t max_body = 64 * 1024;   // Content-Length
    // A request, head and body, from its first byte (for a new connection: from the connect).
    std::chrono::milliseconds request_timeout{5000};
    // Between the end of one answer and the first byte of the next request on a kept connection.
    std::chrono::milliseconds idle_timeout{30000};
};

struct HttpRequest {
    std::string method;  // as sent (methods are case-sensitive)
    std::string target;  // as sent: path and query
    // The path's segments, percent-decoded one by one (so "%2F" stays inside its segment):
    // "/api/devices/7" -> {"api", "devices", "7"}; "/" -> {}.
    std::vector<std::string> segments;
    std::string path;  // the path as sent, before the '?'
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
    // Header names in lower case, values without surrounding blanks, in the order sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = true;
    // The {name} parts of the route pattern that matched, filled in by the routes table.
    std::map<std::string, std::string> params;

    // The first header of that name (lower case), if any.
    const std::string* Header(const std::string& lower_name) const;
    // The first query parameter of that name, if any.
    std::optional<std::string> Query(const std::string& name) const;
    // A {name} of the pattern; empty when the pattern has none of that name.
    std::string Param(const std::string& name) const;
    // Under /api/: errors are answered as JSON there, as text elsewhere.
    bool IsApi() const { return !segments.empty() && segments[0] == "api"; }
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Beyond Content-Type, Content-Length, Connection and Date, which the listener writes.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for one devhost never sends.
const char* HttpReason(int status);

// {"error": message} as application/json.
HttpResponse JsonError(int status, const std::string& message);
// An error for a request: JSON under /api/, one line of text elsewhere.
HttpResponse ErrorFor(bool api, int status, const std::string& message);

// The bytes of a response: status line, headers (with Content-Length, Connection and Date),
// and the body unless head_only (HEAD) or the status carries none. A header name or value
// with a line break or another control character would split the response: such a response
// becomes a 500 instead.
std::string SerializeResponse(const HttpResponse& response, bool head_only, bool keep_alive,
                              int request_minor_version);

// "%41b+c" -> "Ab c" with plus_is_space; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> PercentDecode(const std::string& text, bool plus_is_space);
