#include "outputs/http/http_listener.h"

#include <httplib.h>

#include <charconv>
#include <cstdint>

#include "outputs/http/metrics_text.h"
#include "drive/progress.h"
#include "outputs/http/status_json.h"

namespace {

constexpr std::size_t kThreads = 2;

}  // namespace

HttpListener::HttpListener(const HttpOptions& options, const NorthSources& sources)
    : sources_(sources), server_(std::make_unique<httplib::Server>())
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(MetricsText(sources_), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/status.json", [this](const httplib::Request& req, httplib::Response& res) {
        // ?since=T (round time points after T, ms since the epoch as the points carry),
        // &values=ID (that device's value charts), &values_since=T.
        StatusQuery q;
        std::string bad;
        auto number = [&req, &bad](const char* name, int64_t& into) {
            if (!req.has_param(name)) return false;
            const std::string text = req.get_param_value(name);
            const auto r = std::from_chars(text.data(), text.data() + text.size(), into);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
                bad = name;
            return bad.empty();
        };
        int64_t device = 0;
        number("since", q.since_ms);
        number("values_since", q.values_since_ms);
        if (number("values", device)) {
            if (device < 0 || device > static_cast<int64_t>(UINT32_MAX))
                bad = "values";
            else
                q.values_of = static_cast<uint32_t>(device);
        }
        if (!bad.empty()) {
            res.status = 400;
            res.set_content(bad + " must be a whole number\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(StatusJson(sources_, q), "application/json");
    });
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kStatusPageHtml, "text/html; charset=utf-8");
    });
    if (options.port == 0) {
        port_ = server_->bind_to_any_port(options.address);
        if (port_ <= 0) port_ = 0;
    } else if (server_->bind_to_port(options.address, options.port)) {
        port_ = options.port;
    }
    if (port_ == 0)
        throw HttpError("--http " + options.address + ":" + std::to_string(options.port) +
                        ": cannot listen there (address in use, or not one of this machine's)");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    Progress("http: listening on " + options.address + ":" + std::to_string(port_) +
             " (/metrics, /status.json, status page at /)");
}

HttpListener::~HttpListener()
{
    server_->stop();
    if (thread_.joinable()) thread_.join();
}
