// A small blocking HTTP/1.1 client for tests: one connection, raw bytes out, whole responses
// in (Content-Length bodies, or up to the close), every wait bounded. IPv4 and IPv6.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace http_test {

struct Reply {
    int status = 0;
    // A header that is repeated keeps its last value.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case, as Read() stores it. A missing header and an empty one
    // both give "".
    std::string Header(const std::string& lower_name) const
    {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Bytes received beyond one response stay in buffer_ and start the next Read(), so several
// responses can be read in turn from one connection. The object owns its socket and closes it at
// the end, hence no copies.
class HttpConnection {
public:
    // Connects to host (an address or "localhost") and port; throws when it cannot.
    HttpConnection(const std::string& host, int port, int timeout_ms = 10000)
        : timeout_ms_(timeout_ms)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
            throw std::runtime_error("cannot resolve " + host);
        // Tries the resolved addresses in order until one connects; "localhost" may give both an
        // IPv6 and an IPv4 address.
        for (const addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
            const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
                fd_ = fd;
            else
                ::close(fd);
        }
        // Freed before the check below, so the throw does not leak the list.
        freeaddrinfo(found);
        if (fd_ < 0) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    }
    ~HttpConnection()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int fd() const { return fd_; }

    void Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error instead of a SIGPIPE that would end the test.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // One response; head_only for the answer to HEAD. Throws when the connection closes first
    // or nothing comes in time.
    Reply Read(bool head_only = false)
    {
        std::size_t end = std::string::npos;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) throw std::runtime_error("closed before a whole head: " + buffer_);
        const std::string head = buffer_.substr(0, end);
        // Removes the head and its four-byte terminator, leaving buffer_ at the first byte of the
        // body.
        buffer_.erase(0, end + 4);
        Reply r;
        // With no header lines this is npos: the status line is then the whole head and the loop
        // below is skipped.
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
            throw std::runtime_error("not a status line: " + status_line);
        // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11: "HTTP/1.1 404 Not Found" gives
        // 404. That is why at least 12 characters are required above.
        r.status = std::stoi(status_line.substr(9, 3));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos
                                                            ? std::string::npos
                                                            : line_end - start);
            const std::size_t colon = line.find(':');
            // A line without a colon is skipped, not treated as an error.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            // For a value of nothing but spaces the search gives npos, and the erase empties it.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        // These responses have no body, even when a Content-Length is present; waiting for one
        // would time out. A 1xx is returned as a reply of its own, so the final response takes
        // another Read().
        if (head_only || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
        if (r.headers.count("content-length")) {
            const std::size_t length = std::stoul(r.headers["content-length"]);
            while (buffer_.size() < length)
                if (!Fill()) throw std::runtime_error("closed inside a body");
            r.body = buffer_.substr(0, length);
            // Whatever follows the body belongs to the next response and stays in the buffer.
            buffer_.erase(0, length);
        } else {
            // With no length given, the close marks the end of the body. A server that keeps the
            // connection open makes Fill() throw at its timeout.
            while (Fill()) {
            }
            r.body.swap(buffer_);
        }
        return r;
    }

    // Whether the other side closes the connection (reads and drops what comes before) within
    // timeout_ms.
    bool ClosedByPeer(int timeout_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 50 ms, so the deadline is overrun by about one slice at most.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A receive error, such as a connection reset, counts as closed too.
            if (n <= 0) return true;
            // What arrives before the close is kept: unread() shows it, and a later Read() would
            // start with it.
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    // What arrived but was not read as a response.
    const std::string& unread() const { return buffer_; }

private:
    // Appends what one recv gives. False means that the peer closed or the receive failed; a
    // timeout throws instead. The limit applies to each wait, so a response arriving in pieces may
    // take longer than timeout_ms_ in total.
    bool Fill()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms_) <= 0) throw std::runtime_error("no answer in time");
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    int timeout_ms_;
    std::string buffer_;
};

// One request on a connection of its own.
inline Reply Request(const std::string& host, int port, const std::string& method,
                     const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = "", int timeout_ms = 10000)
{
    HttpConnection c(host, port, timeout_ms);
    // An IPv6 address needs brackets in a Host header: "::1" becomes "[::1]".
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + shown + "\r\n";
    for (const auto& h : headers) text += h.first + ": " + h.second + "\r\n";
    // An empty POST or PUT still states a length of 0, which tells the server not to expect a
    // body.
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking for a close lets Read() find the end of a body that comes without a Content-Length.
    text += "Connection: close\r\n\r\n" + body;
    c.Send(text);
    // The answer to HEAD may state a Content-Length with no body behind it, so Read() has to be
    // told.
    return c.Read(method == "HEAD");
}

// The body of a GET on 127.0.0.1, or "" when the answer is not 200 or none comes in time.
inline std::string BodyOf(int port, const std::string& path, int timeout_ms = 5000)
{
    // A refused connection or a malformed answer also ends as "", so a caller can poll a server
    // that is still starting. An empty 200 body looks the same as a failure.
    try {
        const Reply r = Request("127.0.0.1", port, "GET", path, {}, "", timeout_ms);
        return r.status == 200 ? r.body : "";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace http_test
