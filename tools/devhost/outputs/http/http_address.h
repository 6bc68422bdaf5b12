// The listening socket of --http: an IPv4 or IPv6 address (a host name is resolved), bound and
// listening, with a reason in words when it cannot be.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpSocket {
    int fd = -1;
    uint16_t port = 0;      // the one bound (the system's choice for port 0)
    std::string shown;      // "127.0.0.1:9464", "[::1]:9464"
    bool loopback = false;  // reachable from this machine only
};

// "::1" -> "[::1]:P", "127.0.0.1" -> "127.0.0.1:P".
std::string AddressText(const std::string& address, uint16_t port);

// Binds and listens (non-blocking, close-on-exec). Throws HttpError: "--http A:P: cannot listen
// there: " and why (in use, not one of this machine's, no such host, a privileged port, ...).
HttpSocket ListenOn(const std::string& address, uint16_t port);
