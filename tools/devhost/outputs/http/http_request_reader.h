// Reads one HTTP/1.0 or HTTP/1.1 request at a time from the bytes of a connection, within the
// bounds and timeouts of HttpLimits. No socket and no clock of its own: the caller feeds bytes
// with the time they came and asks whether the connection's time is up, so that every rule here
// is tested with times a test chooses.
//
// What is taken: requests in origin form ("GET /path?query HTTP/1.1"), blank lines before a
// request, headers without folding, bodies with a Content-Length (at most max_body), "Expect:
// 100-continue". What is refused, each with the status that says why, after which the
// connection is closed (the end of a request can no longer be trusted): a malformed request line
// or header (400), HTTP/1.1 without a Host (400), a head beyond max_head (414 when the request
// line alone is too long, else 431), a body beyond max_body (413), a chunked body (411: send a
// Content-Length), another transfer coding (501), another HTTP version (505), another
// expectation (417).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "outputs/http/http_message.h"

class HttpRequestReader {
public:
    using Clock = std::chrono::steady_clock;

    enum class State {
        Waiting,  // nothing of a request yet
        Reading,  // part of a request
        Done,     // request() is complete
        Failed,   // refused: error_status() and error_text() say why
    };
    // What a deadline that passed means for the connection.
    enum class Expiry {
        None,
        Idle,     // no request was begun: close without a word
        Request,  // a request was begun and not finished in time: answer 408, then close
    };

    // A new connection, accepted at `now`: its first request must come within request_timeout.
    HttpRequestReader(const HttpLimits& limits, Clock::time_point now);

    // Takes bytes received at `now`; returns how many it used. Bytes beyond the end of a request
    // are not used: they are the next request's, fed again after Next().
    std::size_t Feed(const char* data, std::size_t size, Clock::time_point now);

    State state() const { return state_; }
    // Nothing of a request received (a silent new connection, or one kept between requests).
    bool idle() const { return state_ == State::Waiting; }
    HttpRequest& request() { return request_; }

    int error_status() const { return error_status_; }
    const std::string& error_text() const { return error_text_; }
    // The refused request was for a path under /api/ (its error is given as JSON).
    bool error_api() const { return error_api_; }

    // The head asked for "100 Continue" and its body is still to come; true until ContinueSent.
    bool wants_continue() const { return wants_continue_; }
    void ContinueSent() { wants_continue_ = false; }

    Clock::time_point deadline() const { return deadline_; }
    Expiry Expired(Clock::time_point now) const;

    // After the answer to a request on a kept connection, sent at `now`: waits for the next
    // request, for at most idle_timeout.
    void Next(Clock::time_point now);

private:
    void Fail(int status, std::string text);
    void ParseHead();

    HttpLimits limits_;
    State state_ = State::Waiting;
    bool fresh_ = true;  // no request read yet: the deadline is the connect's
    Clock::time_point deadline_;
    std::string head_;
    std::size_t body_expected_ = 0;
    HttpRequest request_;
    bool wants_continue_ = false;
    int error_status_ = 0;
    std::string error_text_;
    bool error_api_ = false;
};
