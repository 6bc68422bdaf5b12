/*
 * Answers three GET paths: the metrics text, the status as JSON, and the page. The first two
 * handlers hold a reference to the sources and build each answer anew at the request. Only
 * /status.json takes parameters, and they are checked before any JSON is built.
 */
#include "outputs/http/status_routes.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "outputs/http/metrics_text.h"
#include "outputs/http/status_json.h"

namespace {

HttpResponse StatusJsonAnswer(const NorthSources& sources, const HttpRequest& req)
{
    // ?since=T (round time points after T, ms since the epoch as the points carry),
    // &values=ID (that device's value charts), &values_since=T.
    StatusQuery q;
    std::string bad;
    // Reads one whole number; an absent parameter leaves the default and returns false. from_chars
    // must use up the whole text, so 12x is refused. A bad earlier parameter also makes it return
    // false, since bad is shared.
    auto number = [&req, &bad](const char* name, int64_t& into) {
        const std::optional<std::string> text = req.Query(name);
        if (!text) return false;
        const auto r = std::from_chars(text->data(), text->data() + text->size(), into);
        if (r.ec != std::errc() || r.ptr != text->data() + text->size() || text->empty())
            bad = name;
        return bad.empty();
    };
    int64_t device = 0;
    number("since", q.since_ms);
    number("values_since", q.values_since_ms);
    if (number("values", device)) {
        // The id must fit 32 bits: 4294967295 passes, 4294967296 does not.
        if (device < 0 || device > static_cast<int64_t>(UINT32_MAX))
            bad = "values";
        else
            q.values_of = static_cast<uint32_t>(device);
    }
    if (!bad.empty()) return HttpResponse{400, "text/plain", bad + " must be a whole number\n", {}};
    return HttpResponse{200, "application/json", StatusJson(sources, q),
                        {{"Cache-Control", "no-store"}}};
}

}  // namespace

void AddStatusRoutes(HttpRoutes& routes, const NorthSources& sources)
{
    routes.Get("/metrics", [&sources](const HttpRequest&) {
        return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(sources),
                            {}};
    });
    routes.Get("/status.json", [&sources](const HttpRequest& req) {
        return StatusJsonAnswer(sources, req);
    });
    routes.Get("/", [](const HttpRequest&) {
        return HttpResponse{200, "text/html; charset=utf-8", kStatusPageHtml, {}};
    });
}
