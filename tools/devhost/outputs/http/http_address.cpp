/*
 * Resolves the address given to --http and opens a listening socket on the first result that
 * works. Every failure ends in an HttpError that names the address and the reason. On success the
 * descriptor belongs to the caller, who has to close it, since HttpSocket does not.
 */
#include "outputs/http/http_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string BindReason(int error)
{
    switch (error) {
        case EADDRINUSE: return "the address is in use (another program listens on that port)";
        case EADDRNOTAVAIL: return "the address is not one of this machine's";
        case EACCES:
            return "permission denied (a port below 1024 needs root or CAP_NET_BIND_SERVICE)";
        case EAFNOSUPPORT: return "this machine does not serve that address family";
        default: return std::strerror(error);
    }
}

bool IsLoopback(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        // The whole IPv4 block that starts with 127 is loopback, so the top byte decides.
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        // An IPv4 address mapped into IPv6 holds its four bytes at 12 to 15, so byte 12 is the one
        // to compare with 127.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

std::string AddressText(const std::string& address, uint16_t port)
{
    // Only an IPv6 address contains a colon; the brackets keep its colons apart from the one
    // before the port.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

HttpSocket ListenOn(const std::string& address, uint16_t port)
{
    const std::string where = "--http " + AddressText(address, port) + ": cannot listen there: ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (gai != 0)
        throw HttpError(where + "not an address this machine can resolve (" +
                        gai_strerror(gai) + ")");
    int error = 0;
    HttpSocket s;
    // Results are tried in the resolver's order and the loop ends at the first success, so a name
    // with several addresses is served on one of them. If all fail, the last error is the one
    // reported.
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted devhost bind again while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            // Saved before close, which may overwrite errno.
            error = errno;
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        // Asks for the address really bound: for port 0 only the system knows the port, and for a
        // host name only this shows whether it is loopback.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        s.fd = fd;
        s.loopback = IsLoopback(bound);
        s.port = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        s.shown = AddressText(address, s.port);
        break;
    }
    // Freed before the throw below, so the list is released on failure too.
    freeaddrinfo(found);
    if (s.fd < 0) throw HttpError(where + BindReason(error));
    return s;
}
