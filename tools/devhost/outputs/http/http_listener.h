// devhost's HTTP/1.1 listener (--http): one thread, one poll() loop over the listening socket
// and at most max_connections connections, answering from a routes table (http_routes.h: how
// to add a route). Built so that nothing a client does can take what polling needs:
// - Its descriptors are numbered from FD_SETSIZE (1024) up, out of the range the devices'
//   sockets must stay in for libmodbus's select(), and apart from their budget. A connection
//   that cannot be moved there is closed at once (said once on standard error); devhost raises
//   its own soft descriptor limit as far as the hard one allows to make room.
// - At the cap, a new connection closes the one idle longest, so silent connections can never
//   lock a scrape out. A request must arrive whole within request_timeout (408 when begun, a
//   plain close when not), a kept connection may wait idle_timeout for its next request.
// - Answers are computed on the loop from copies (no I/O but the connection's own) and written
//   without blocking: a slow reader holds its own connection only. What waits unread in all
//   connections together is bounded: beyond it, requests answer 503 until readers catch up.
// - An accept that fails for want of descriptors (EMFILE) neither spins the loop nor leaves
//   the client waiting: the connection is taken with a spare descriptor and closed, and the
//   listening socket rests for a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "outputs/http/http_address.h"
#include "outputs/http/http_message.h"
#include "outputs/http/http_routes.h"
#include "outputs/http/http_token.h"

struct HttpListenerSettings {
    std::string address;
    uint16_t port = 0;  // 0: a free one
    std::size_t max_connections = 64;
    HttpLimits limits;
    // What waits unread in all connections together before requests answer 503.
    std::size_t max_buffered_output = 16 * 1024 * 1024;
};

class HttpListener {
public:
    // Listens at once; throws HttpError when the address cannot be used. Says on standard error
    // where it listens, and warns when that is reachable from other machines.
    HttpListener(const HttpListenerSettings& settings, HttpRoutes routes, HttpTokenCheck tokens);
    ~HttpListener();

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
