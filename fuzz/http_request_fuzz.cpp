// HTTP requests from a client: the input's first byte chooses how the rest is cut into the
// pieces recv() would give; the reader takes them with small bounds. Nothing may be raised, the
// bounds hold, and the pieces give the same requests as the whole input at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "outputs/http/http_request_reader.h"

namespace {

struct Seen {
    std::vector<std::string> requests;  // method, target, body of each, or the refusal
};

HttpLimits Limits()
{
    HttpLimits l;
    l.max_head = 512;
    l.max_headers = 8;
    l.max_body = 256;
    return l;
}

Seen Read(const std::string& input, std::size_t piece)
{
    const HttpLimits limits = Limits();
    const auto t = HttpRequestReader::Clock::time_point();
    HttpRequestReader reader(limits, t);
    Seen seen;
    std::string pending;
    std::size_t at = 0;
    while (at < input.size() || !pending.empty()) {
        if (pending.empty()) {
            pending = input.substr(at, piece);
            at += pending.size();
        }
        const std::size_t used = reader.Feed(pending.data(), pending.size(), t);
        if (used > pending.size()) Fault("used more than it was given");
        pending.erase(0, used);
        const HttpRequestReader::State s = reader.state();
        if (s == HttpRequestReader::State::Failed) {
            const int status = reader.error_status();
            if (status < 400 || status > 505) Fault("a refusal without an error status");
            seen.requests.push_back("refused " + std::to_string(status));
            return seen;
        }
        if (s == HttpRequestReader::State::Done) {
            const HttpRequest& r = reader.request();
            if (r.body.size() > limits.max_body) Fault("a body beyond the bound");
            if (r.target.empty() || r.target[0] != '/') Fault("a target that is not a path");
            if (reader.Feed(pending.data(), pending.size(), t) != 0)
                Fault("took bytes before the answer");
            seen.requests.push_back(r.method + " " + r.target + " " + r.body +
                                    (r.keep_alive ? " kept" : " closed"));
            reader.Next(t);
            continue;
        }
        if (used == 0 && !pending.empty()) Fault("took nothing while reading");
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Seen whole = Read(input, input.size() + 1);
    const Seen pieces = Read(input, piece);
    if (whole.requests != pieces.requests) Fault("pieces read otherwise than the whole");
    return 0;
}
