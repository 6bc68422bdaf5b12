/*
 * Builds one HttpRequest at a time from a connection's bytes, in whatever pieces they arrive. Feed
 * goes from Waiting through Reading to Done or Failed: it gathers the head, lets ParseHead check
 * it and set body_expected_, then takes exactly that many body bytes. A refusal goes through Fail,
 * which keeps the status and text for the answer. Bytes after a finished request are not consumed,
 * and Next must be called before another one is read. A single deadline serves both waiting and
 * reading, and Expired tells which of the two ran out.
 */
#include "outputs/http/http_request_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

bool TokenChar(unsigned char c)
{
    // Must come before strchr, which would find the string's own terminator for a zero byte.
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return TokenChar(static_cast<unsigned char>(c));
    });
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string& text)
{
    const std::size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const std::size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// "a, b ,c" -> {"a", "b", "c"}, empty elements left out.
std::vector<std::string> CommaList(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last item has no comma, so its end is the text's size and start becomes size + 1, which
    // ends the loop. With '<' in place of '<=' nothing would change but the empty last item, which
    // is dropped anyway.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = Trim(text.substr(start, comma - start));
        if (!item.empty()) out.push_back(item);
        start = comma + 1;
    }
    return out;
}

// Takes digits only: no sign, blank or empty text. Eighteen digits stay below 10^18, so the sum
// cannot overflow 64 bits.
std::optional<uint64_t> Digits(const std::string& text)
{
    if (text.empty() || text.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Looks at the target as sent, for errors found before the path is decoded. "/apix" does not
// count.
bool StartsApi(const std::string& target)
{
    return target == "/api" || target.rfind("/api/", 0) == 0 || target.rfind("/api?", 0) == 0;
}

}  // namespace

// The first deadline is the request timeout, not the idle one, so a client that connects and stays
// silent is held to the shorter of the two defaults.
HttpRequestReader::HttpRequestReader(const HttpLimits& limits, Clock::time_point now)
    : limits_(limits), deadline_(now + limits.request_timeout)
{
}

// Ends reading for good: after a refused head it is unknown where the next request would begin, so
// keep_alive is turned off and Feed takes nothing more.
void HttpRequestReader::Fail(int status, std::string text)
{
    state_ = State::Failed;
    error_status_ = status;
    error_text_ = std::move(text);
    request_.keep_alive = false;
    wants_continue_ = false;
}

// Drops the finished request, so the caller must be done with it first. Clearing fresh_ makes the
// next request's first byte start a new request timeout.
void HttpRequestReader::Next(Clock::time_point now)
{
    state_ = State::Waiting;
    fresh_ = false;
    deadline_ = now + limits_.idle_timeout;
    head_.clear();
    body_expected_ = 0;
    request_ = HttpRequest();
    wants_continue_ = false;
}

// Done and Failed never expire here, since nothing more is awaited from the client by then. In
// Waiting no request has begun; in Reading a part of one has arrived.
HttpRequestReader::Expiry HttpRequestReader::Expired(Clock::time_point now) const
{
    if (state_ == State::Done || state_ == State::Failed || now < deadline_) return Expiry::None;
    return state_ == State::Waiting ? Expiry::Idle : Expiry::Request;
}

// Returns how many bytes it used, which can be fewer than size. The caller keeps the rest and
// offers it again after Next, which is how requests sent back to back are kept apart.
std::size_t HttpRequestReader::Feed(const char* data, std::size_t size, Clock::time_point now)
{
    std::size_t used = 0;
    if (state_ == State::Waiting) {
        // Blank lines before a request are skipped (a client may send one after a body).
        while (used < size && (data[used] == '\r' || data[used] == '\n')) ++used;
        // Blank lines alone leave the state at Waiting and the deadline as it was, so they cannot
        // prolong an idle connection.
        if (used == size) return used;
        // On a fresh connection the deadline set at construction goes on; only later requests get
        // a new one with their first byte.
        state_ = State::Reading;
        if (!fresh_) deadline_ = now + limits_.request_timeout;
    }
    if (state_ != State::Reading) return used;

    // Zero means the head is still being read: a request without a body goes to Done in the same
    // call that ends its head, so it never comes back here.
    if (body_expected_ == 0) {
        // The head: up to its blank line, never more than max_head bytes of it.
        const std::size_t room = limits_.max_head - head_.size();
        const std::size_t take = std::min(size - used, room);
        // The blank line can be split between two calls, such as "\n\r" and then "\n". Going back
        // three bytes finds it without searching the whole head again.
        const std::size_t searched_from = head_.size() >= 3 ? head_.size() - 3 : 0;
        head_.append(data + used, take);
        std::size_t end = std::string::npos;
        // Takes "\n\n" as well as "\n\r\n". For "GET / HTTP/1.1\r\n\r\n" the match is at index 15
        // and end is 18.
        for (std::size_t i = searched_from; i < head_.size(); ++i) {
            if (head_[i] != '\n') continue;
            if (i + 1 < head_.size() && head_[i + 1] == '\n') {
                end = i + 2;
                break;
            }
            if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') {
                end = i + 3;
                break;
            }
        }
        if (end == std::string::npos) {
            used += take;
            if (head_.size() >= limits_.max_head) {
                // Without a space, npos + 1 wraps to 0 and the text is tested from its start.
                error_api_ = StartsApi(head_.substr(head_.find(' ') + 1));
                if (head_.find('\n') == std::string::npos)
                    Fail(414, "the request line is longer than " +
                                  std::to_string(limits_.max_head) + " bytes");
                else
                    Fail(431, "the request head is longer than " +
                                  std::to_string(limits_.max_head) + " bytes");
            }
            return used;
        }
        // What lies beyond the head's end was not used.
        used += take - (head_.size() - end);
        // With 18 bytes of head and 5 of body in one call, take is 23, used grows by 18 and the 5
        // are cut off here, to be read again from data as body.
        head_.resize(end);
        ParseHead();
        head_.clear();
        head_.shrink_to_fit();
        if (state_ != State::Reading) return used;
        if (body_expected_ == 0) {
            state_ = State::Done;
            return used;
        }
        // ParseHead has already refused lengths above max_body, so a client cannot make this
        // reserve more.
        request_.body.reserve(body_expected_);
    }
    // Never takes more than the body still lacks; what follows belongs to the next request.
    const std::size_t take = std::min(size - used, body_expected_ - request_.body.size());
    request_.body.append(data + used, take);
    used += take;
    if (request_.body.size() == body_expected_) {
        state_ = State::Done;
        wants_continue_ = false;
    }
    return used;
}

// Checks the whole head in order and stops at the first fault, leaving request_ partly filled.
// Only when everything holds is body_expected_ set, on which Feed then decides between Done and
// reading a body.
void HttpRequestReader::ParseHead()
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < head_.size()) {
        std::size_t nl = head_.find('\n', start);
        if (nl == std::string::npos) nl = head_.size();
        std::string line = head_.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return Fail(400, "an empty request");

    // METHOD SP TARGET SP HTTP/x.y
    const std::string& first = lines[0];
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    // Set before the checks below, so that even a refused request line is answered in the form its
    // path calls for.
    if (sp2 != std::string::npos) error_api_ = StartsApi(first.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp1 == std::string::npos || sp2 == std::string::npos ||
        first.find(' ', sp2 + 1) != std::string::npos)
        return Fail(400, "the request line is not METHOD TARGET HTTP/1.x");
    HttpRequest& r = request_;
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = first.substr(sp2 + 1);
    if (!IsToken(r.method)) return Fail(400, "the method is not a token");
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return Fail(400, "the request line is not METHOD TARGET HTTP/1.x");
    // A well-formed version of another kind, such as HTTP/2.0, gets 505; text that is no version
    // at all got 400 above.
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1'))
        return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    r.minor_version = version[7] - '0';
    // Only the default of each version; a Connection header may change it further down.
    r.keep_alive = r.minor_version == 1;

    // The target: a path from '/', and a query.
    if (r.target.empty() || r.target[0] != '/')
        return Fail(400, "the target must be a path from /");
    for (unsigned char c : r.target)
        if (c <= 0x20 || c >= 0x7f) return Fail(400, "the target has a byte that must be %-encoded");
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    // Splits before decoding. "/" gives no segment, while "/a/" gives "a" and an empty one, so a
    // trailing slash makes a different path.
    for (std::size_t s = 1; s <= r.path.size();) {
        const std::size_t slash = std::min(r.path.find('/', s), r.path.size());
        if (!(s == r.path.size() && r.path.size() == 1)) {
            const auto segment = PercentDecode(r.path.substr(s, slash - s), false);
            if (!segment) return Fail(400, "the path has a '%' without two hex digits");
            r.segments.push_back(*segment);
        }
        s = slash + 1;
    }
    if (q != std::string::npos) {
        const std::string query = r.target.substr(q + 1);
        // "a=1&&b" gives a with "1" and b with an empty value; the empty pair is skipped. Only the
        // first '=' divides, so "x=1=2" has the value "1=2".
        for (std::size_t s = 0; s < query.size();) {
            const std::size_t amp = std::min(query.find('&', s), query.size());
            const std::string pair = query.substr(s, amp - s);
            s = amp + 1;
            if (pair.empty()) continue;
            const std::size_t eq = pair.find('=');
            const auto name = PercentDecode(pair.substr(0, eq), true);
            const auto value =
                PercentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
            if (!name || !value) return Fail(400, "the query has a '%' without two hex digits");
            r.query.emplace_back(*name, *value);
        }
    }
    // Now judged by the decoded segment: "/%61pi/x" is under the API too, though StartsApi did not
    // see it.
    error_api_ = r.IsApi();

    if (lines.size() - 1 > limits_.max_headers)
        return Fail(431, "more than " + std::to_string(limits_.max_headers) + " header lines");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) return Fail(400, "a blank line inside the head");
        if (line[0] == ' ' || line[0] == '\t')
            return Fail(400, "folded header lines are not taken");
        // The first colon divides, so a value such as "localhost:8080" keeps its own.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return Fail(400, "a header line without ':'");
        const std::string name = line.substr(0, colon);
        // Also refuses a blank before the colon ("Host : x"), as a blank is no token character.
        if (!IsToken(name)) return Fail(400, "a header name that is not a token");
        const std::string value = Trim(line.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return Fail(400, "a control character in the header " + name);
        // Repeated headers stay separate entries, which the checks below rely on to count Host and
        // compare lengths.
        r.headers.emplace_back(Lower(name), value);
    }

    std::size_t hosts = 0;
    std::optional<uint64_t> length;
    bool transfer_coded = false;
    std::string last_coding;
    for (const auto& h : r.headers) {
        if (h.first == "host") {
            ++hosts;
        } else if (h.first == "content-length") {
            // Repeated, or as a list, every value must be the same number.
            for (const std::string& item : CommaList(h.second)) {
                // "5, 5" is taken as 5, while "5, 6" is refused.
                const auto n = Digits(item);
                if (!n || (length && *length != *n))
                    return Fail(400, "a Content-Length that is not one whole number");
                length = n;
            }
            // Reached with no length when the value is empty or only commas, which must not pass
            // for a request without a body.
            if (!length) return Fail(400, "a Content-Length that is not one whole number");
        } else if (h.first == "transfer-encoding") {
            transfer_coded = true;
            const std::vector<std::string> codings = CommaList(h.second);
            // The last coding decides the answer: "gzip, chunked" gets 411, "gzip" gets 501.
            if (!codings.empty()) last_coding = Lower(codings.back());
        } else if (h.first == "connection") {
            for (const std::string& option : CommaList(h.second)) {
                const std::string o = Lower(option);
                if (o == "close") r.keep_alive = false;
                if (o == "keep-alive" && r.minor_version == 0) r.keep_alive = true;
            }
        }
    }
    // Both would let two readers of the same bytes disagree on where the request ends.
    if (transfer_coded && length)
        return Fail(400, "both Transfer-Encoding and Content-Length");
    if (transfer_coded) {
        if (last_coding == "chunked")
            return Fail(411, "chunked request bodies are not taken: send a Content-Length");
        return Fail(501, "the transfer coding \"" + last_coding + "\" is not supported");
    }
    if (r.minor_version == 1 && hosts == 0) return Fail(400, "HTTP/1.1 needs a Host header");
    if (hosts > 1) return Fail(400, "more than one Host header");
    // Compared as 64 bits, before the cast to size_t below could cut the number.
    if (length && *length > limits_.max_body)
        return Fail(413, "the body may have at most " + std::to_string(limits_.max_body) +
                             " bytes");
    // A length of 0 and no length at all are the same from here on.
    body_expected_ = length ? static_cast<std::size_t>(*length) : 0;
    if (const std::string* expect = r.Header("expect")) {
        if (Lower(*expect) != "100-continue")
            return Fail(417, "the expectation \"" + *expect + "\" is not supported");
        // Asks for an interim 100 only when a body is still to come and the client speaks
        // HTTP/1.1. A body that is too large was refused above, before the client is told to send
        // it.
        wants_continue_ = body_expected_ > 0 && r.minor_version == 1;
    }
}
