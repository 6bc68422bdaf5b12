// devhost's HTTP listener (cpp-httplib), on the address of --http: /metrics (Prometheus text),
// /status.json and the status page at /. Requests are answered on two threads of its own from
// copies of the board and the north view, so a slow reader never holds a device up.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "outputs/north/north_sources.h"
#include "app/options.h"

namespace httplib {
class Server;
}

class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpListener {
public:
    // Listens at once; throws HttpError when the address cannot be bound. sources must outlive
    // the listener.
    HttpListener(const HttpOptions& options, const NorthSources& sources);
    ~HttpListener();

    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    int port() const { return port_; }

private:
    const NorthSources& sources_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

// The page, built into devhost.
extern const char kStatusPageHtml[];
