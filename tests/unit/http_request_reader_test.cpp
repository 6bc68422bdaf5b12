// The HTTP request reader: what it takes and what it refuses with which status, its bounds, the
// bytes it leaves for the next request, and its timeouts with times the test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outputs/http/http_request_reader.h"

namespace {

using Clock = HttpRequestReader::Clock;
using State = HttpRequestReader::State;
using Expiry = HttpRequestReader::Expiry;
using std::chrono::milliseconds;

// Tests the request reader alone, with no socket and no waiting: bytes go in through Feed, and the
// state, the parsed request or the refusal is read back. A reader goes from Reading to Done or
// Failed; after Done it takes no more bytes until Next starts it on the following request. Time is
// an argument of the constructor, Feed, Next and Expired, so deadlines are checked to the
// millisecond by adding to this one start time. It lies an hour past the clock's zero, which keeps
// it apart from a default time_point.
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// An array and not a std::string built from the literal, which would end at the NUL inside. sizeof
// counts past that NUL, and the case that uses it takes off 1 for the terminator.
constexpr char kWithNul[] = "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n";

// What one Feed left behind: the state after it, and how many of the offered bytes it took, which
// can be fewer than were offered.
struct Fed {
    State state;
    std::size_t used;
};

// Calls Feed once and does not offer again what was left over, so a test can compare the used
// count with the size it sent. A test about deadlines must pass its own time, as the default is
// the moment the readers are made.
Fed FeedAll(HttpRequestReader& r, const std::string& bytes, Clock::time_point now = t0)
{
    const std::size_t used = r.Feed(bytes.data(), bytes.size(), now);
    return Fed{r.state(), used};
}

struct Refusal {
    const char* name;
    std::string bytes;
    int status;
    const char* text;  // part of the reason
};

// Each case has a reader of its own with the default limits, since a failed one cannot show
// anything about the next input.
TEST(HttpRequestReader, RefusesWhatItCannotReadWithTheStatusThatSaysWhy)
{
    // A valid Host line in nearly all cases, so that the fault named by the case is the only one
    // and a missing Host cannot be what was refused.
    const std::string host = "Host: h\r\n";
    // Near cases differ in status. A length of 65537 is a readable number one over the bound, so
    // 413; 99999999999999999999 does not fit 64 bits, so it counts as no valid number, 400.
    // Chunked alone is 411, gzip is 501, and chunked together with a length is 400, because the
    // two could disagree on where the body ends.
    const Refusal cases[] = {
        {"no host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400, "Host"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one Host"},
        {"HTTP/2", "GET / HTTP/2.0\r\n" + host + "\r\n", 505, "HTTP/1.0 and HTTP/1.1"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n" + host + "\r\n", 505, "HTTP/1.0 and HTTP/1.1"},
        {"not HTTP", "GET / HTTX/1.1\r\n" + host + "\r\n", 400, "METHOD TARGET"},
        {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400, "METHOD TARGET"},
        {"no version", "GET /\r\n" + host + "\r\n", 400, "METHOD TARGET"},
        {"method not a token", "G(T / HTTP/1.1\r\n" + host + "\r\n", 400, "token"},
        {"absolute form", "GET http://h/ HTTP/1.1\r\n" + host + "\r\n", 400, "path from /"},
        {"raw byte in target", "GET /\xe2\x82\xac HTTP/1.1\r\n" + host + "\r\n", 400, "%-encoded"},
        {"bad percent in path", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400, "'%'"},
        {"bad percent in query", "GET /a?b=%4 HTTP/1.1\r\n" + host + "\r\n", 400, "'%'"},
        {"folded header", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n", 400, "folded"},
        {"no colon", "GET / HTTP/1.1\r\n" + host + "X-A 1\r\n\r\n", 400, "without ':'"},
        {"space before colon", "GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", 400, "token"},
        {"NUL in a value", std::string(kWithNul, sizeof kWithNul - 1), 400,
         "control character"},
        {"length not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\n", 400,
         "Content-Length"},
        {"negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
         "Content-Length"},
        {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
         400, "Content-Length"},
        {"body too large", "POST / HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n", 413,
         "at most 65536"},
        {"huge length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n",
         400, "Content-Length"},
        {"chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411,
         "Content-Length"},
        {"other coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501,
         "gzip"},
        {"coding and length",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
         "both"},
        {"other expectation", "POST / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", 417,
         "200-ok"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestReader r(HttpLimits(), t0);
        const Fed f = FeedAll(r, c.bytes);
        EXPECT_EQ(f.state, State::Failed);
        EXPECT_EQ(r.error_status(), c.status) << r.error_text();
        // Only a part of the reason is compared, so its wording may change around that part. It
        // tells apart the many cases that share status 400.
        EXPECT_NE(r.error_text().find(c.text), std::string::npos) << r.error_text();
        // After a refusal nobody knows where the next request would begin in the stream, so the
        // connection must not be kept.
        EXPECT_FALSE(r.request().keep_alive);
    }
}

TEST(HttpRequestReader, ReadsWhatAClientSends)
{
    {
        HttpRequestReader r(HttpLimits(), t0);
        // One request with many edge cases: blank lines before it, an encoded slash, a three-byte
        // UTF-8 character, a repeated query name, a name without '=', and spaces around a header
        // value.
        const std::string text =
            "\r\n\r\nGET /api/devices/a%2Fb/values/%E2%82%AC?x=1&y=a+b&z=%41&flag&x=2 HTTP/1.1\r\n"
            "HOST: h\r\nX-Spaced:  v  \r\n\r\n";
        ASSERT_EQ(FeedAll(r, text).state, State::Done) << r.error_text();
        const HttpRequest& q = r.request();
        EXPECT_EQ(q.method, "GET");
        // The path stays as it was sent, while the segments are decoded. Splitting comes before
        // decoding: a%2Fb becomes the one segment "a/b" and not two.
        EXPECT_EQ(q.path, "/api/devices/a%2Fb/values/%E2%82%AC");
        EXPECT_EQ(q.segments, (std::vector<std::string>{"api", "devices", "a/b", "values", "\xe2\x82\xac"}));
        EXPECT_TRUE(q.IsApi());
        EXPECT_EQ(q.Query("x"), std::optional<std::string>("1"));  // the first
        EXPECT_EQ(q.Query("y"), std::optional<std::string>("a b"));
        EXPECT_EQ(q.Query("z"), std::optional<std::string>("A"));
        // A name without a value gives an empty string, and an absent name, as below, gives no
        // value at all. Callers can tell the two apart.
        EXPECT_EQ(q.Query("flag"), std::optional<std::string>(""));
        EXPECT_FALSE(q.Query("w"));
        // Header returns a pointer, null when there is no such header. The name was sent as HOST
        // and is found as host.
        ASSERT_NE(q.Header("host"), nullptr);
        EXPECT_EQ(*q.Header("x-spaced"), "v");
        EXPECT_TRUE(q.keep_alive);
        EXPECT_EQ(q.minor_version, 1);
    }
    struct Case {
        const char* name;
        std::string bytes;
        bool keep_alive;
        std::vector<std::string> segments;
        std::string body;
    };
    // "2, 2" is taken as 2 since both values agree, whereas the lengths 5 and 6 above are refused.
    // The trailing slash leaves an empty last segment, which makes /metrics/ another path than
    // /metrics. The largest body is exactly the 65536 bytes of the default bound.
    const Case cases[] = {
        {"root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, {}, ""},
        {"bare LF line ends", "GET /metrics HTTP/1.1\nHost: h\n\n", true, {"metrics"}, ""},
        {"trailing slash kept", "GET /metrics/ HTTP/1.1\r\nHost: h\r\n\r\n", true, {"metrics", ""}, ""},
        {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false, {}, ""},
        {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", false, {}, ""},
        {"1.0 kept", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, {}, ""},
        {"body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", true, {"a"}, "hello"},
        {"length list", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nhi", true, {"a"}, "hi"},
        {"largest body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" +
                             std::string(65536, 'b'),
         true, {"a"}, std::string(65536, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At once, and a byte at a time: the same request.
        for (bool bytewise : {false, true}) {
            HttpRequestReader r(HttpLimits(), t0);
            std::size_t used = 0;
            // Feeding single bytes puts a break between every two bytes, inside CRLF and numbers
            // too, so the reader must carry all it knows from one call to the next.
            if (bytewise)
                for (char ch : c.bytes) used += r.Feed(&ch, 1, t0);
            else
                used = r.Feed(c.bytes.data(), c.bytes.size(), t0);
            ASSERT_EQ(r.state(), State::Done) << r.error_text();
            // Also shows that the request did not end early: once Done, Feed takes 0, and the sum
            // would fall short of the size.
            EXPECT_EQ(used, c.bytes.size());
            EXPECT_EQ(r.request().keep_alive, c.keep_alive);
            EXPECT_EQ(r.request().segments, c.segments);
            EXPECT_EQ(r.request().body, c.body);
        }
    }
}

TEST(HttpRequestReader, LeavesTheNextRequestsBytesForAfterTheAnswer)
{
    const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string both = first + second;
    HttpRequestReader r(HttpLimits(), t0);
    const std::size_t used = r.Feed(both.data(), both.size(), t0);
    // 51 of the 79 bytes: the head of 48 and the 3 of the body. The caller has to keep the other
    // 28 and offer them again after Next.
    EXPECT_EQ(used, first.size());
    ASSERT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.request().body, "abc");
    // Done: nothing more is taken until the answer was given.
    EXPECT_EQ(r.Feed(second.data(), second.size(), t0), 0u);
    // Makes the reader ready for another request. The second one has no body, so the check at the
    // end shows that "abc" did not stay behind.
    r.Next(t0);
    EXPECT_EQ(r.Feed(second.data(), second.size(), t0), second.size());
    ASSERT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.request().segments, std::vector<std::string>{"b"});
    EXPECT_TRUE(r.request().body.empty());
}

TEST(HttpRequestReader, HeadAndHeaderCountAreBounded)
{
    HttpLimits limits;
    // Small bounds keep the arithmetic easy to follow; the two are tested apart, each with input
    // that stays within the other.
    limits.max_head = 256;
    limits.max_headers = 4;
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::string host = "Host: h\r\n";
    // The whole head, blank line included, at the bound: taken. One byte more: refused.
    const std::string filler_name = "X-F: ";
    // All but the filler's value: 16 + 9 + 5 for the lines' text, 2 for the filler's line end and
    // 2 for the blank line, 34 in all. That leaves 222 letters to reach 256.
    const std::size_t fixed = line.size() + host.size() + filler_name.size() + 2 + 2;
    const std::string at_bound =
        line + host + filler_name + std::string(limits.max_head - fixed, 'f') + "\r\n\r\n";
    ASSERT_EQ(at_bound.size(), limits.max_head);
    {
        HttpRequestReader r(limits, t0);
        EXPECT_EQ(FeedAll(r, at_bound).state, State::Done) << r.error_text();
    }
    {
        HttpRequestReader r(limits, t0);
        const std::string over =
            line + host + filler_name + std::string(limits.max_head - fixed + 1, 'f') + "\r\n\r\n";
        const Fed f = FeedAll(r, over);
        EXPECT_EQ(f.state, State::Failed);
        EXPECT_EQ(r.error_status(), 431);
        // Never more than the bound is kept.
        EXPECT_EQ(f.used, limits.max_head);
    }
    {
        // The bound is hit while the request line is still unfinished, so the target is what is
        // too long: 414, and not the 431 of too many header bytes.
        HttpRequestReader r(limits, t0);
        EXPECT_EQ(FeedAll(r, "GET /" + std::string(400, 'a')).state, State::Failed);
        EXPECT_EQ(r.error_status(), 414);
    }
    {
        // The request line never ends here, yet the reader can tell from the start of the target
        // that it is under /api.
        HttpRequestReader r(limits, t0);
        EXPECT_EQ(FeedAll(r, "GET /api/" + std::string(400, 'a')).state, State::Failed);
        EXPECT_TRUE(r.error_api());
    }
    // Host counts as well: with the four X- lines it makes five headers against a bound of four.
    // The head is only 59 bytes, so it cannot be the size that is refused.
    std::string five = line + host;
    for (int i = 0; i < 4; ++i) five += "X-" + std::to_string(i) + ": v\r\n";
    {
        HttpRequestReader r(limits, t0);
        EXPECT_EQ(FeedAll(r, five + "\r\n").state, State::Failed);
        EXPECT_EQ(r.error_status(), 431);
    }
}

TEST(HttpRequestReader, ExpectContinueIsAskedOnceForABodyToCome)
{
    HttpRequestReader r(HttpLimits(), t0);
    FeedAll(r, "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(r.state(), State::Reading);
    EXPECT_TRUE(r.wants_continue());
    // The reader does not send anything itself. It keeps asking until it is told that the 100 went
    // out, so a caller that forgets this call would send it again.
    r.ContinueSent();
    EXPECT_FALSE(r.wants_continue());
    FeedAll(r, "ok");
    EXPECT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.request().body, "ok");

    // Without a body there is nothing for the client to hold back; the request is Done at once and
    // an interim answer would be pointless.
    HttpRequestReader no_body(HttpLimits(), t0);
    FeedAll(no_body, "GET /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(no_body.state(), State::Done);
    EXPECT_FALSE(no_body.wants_continue());
}

// The times: a new connection has request_timeout from its connect for its whole first request;
// a kept one waits idle_timeout for the next, which then has request_timeout from its first
// byte. Bytes do not move a deadline on, blank lines included.
TEST(HttpRequestReader, TimeoutsFollowTheConnectAndTheFirstByte)
{
    HttpLimits limits;
    limits.request_timeout = milliseconds(5000);
    limits.idle_timeout = milliseconds(30000);
    {
        SCOPED_TRACE("silent new connection");
        HttpRequestReader r(limits, t0);
        // The deadline itself counts as expired: 4999 is still in time, 5000 is not.
        EXPECT_EQ(r.Expired(t0 + milliseconds(4999)), Expiry::None);
        // Idle and not Request, as no byte of a request came: there is nothing to answer.
        EXPECT_EQ(r.Expired(t0 + milliseconds(5000)), Expiry::Idle);
    }
    {
        SCOPED_TRACE("new connection, a request begun late");
        HttpRequestReader r(limits, t0);
        // Had the first byte started a new 5000, this request could last until 9000. On a new
        // connection the count runs from the connect, so 5000 ends it.
        FeedAll(r, "GET / HTTP/1.1\r\n", t0 + milliseconds(4000));
        EXPECT_EQ(r.Expired(t0 + milliseconds(4999)), Expiry::None);
        EXPECT_EQ(r.Expired(t0 + milliseconds(5000)), Expiry::Request);
    }
    {
        SCOPED_TRACE("a head trickling in");
        HttpRequestReader r(limits, t0);
        // One byte every 400 ms, the last at 3600, and never a line end. No gap is long, but the
        // sum is what counts.
        for (int i = 0; i < 10; ++i) FeedAll(r, "X", t0 + milliseconds(400 * i));
        EXPECT_EQ(r.Expired(t0 + milliseconds(5000)), Expiry::Request);
    }
    {
        SCOPED_TRACE("kept connection");
        HttpRequestReader r(limits, t0);
        FeedAll(r, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", t0);
        ASSERT_EQ(r.state(), State::Done);
        EXPECT_EQ(r.Expired(t0 + std::chrono::hours(1)), Expiry::None);  // answering is not reading
        const Clock::time_point answered = t0 + milliseconds(100);
        r.Next(answered);
        // Blank lines before a request are skipped and do not begin one. At 20000 they leave the
        // connection idle, with its end still at 30000 after the answer.
        FeedAll(r, "\r\n\r\n", answered + milliseconds(20000));
        EXPECT_TRUE(r.idle());
        EXPECT_EQ(r.Expired(answered + milliseconds(29999)), Expiry::None);
        EXPECT_EQ(r.Expired(answered + milliseconds(30000)), Expiry::Idle);
    }
    {
        SCOPED_TRACE("kept connection, the next request begun late");
        HttpRequestReader r(limits, t0);
        FeedAll(r, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", t0);
        r.Next(t0);
        // One second before the idle time ends. The first byte replaces that deadline by its own,
        // 29000 + 5000 = 34000, which is later than the 30000 it would have had.
        const Clock::time_point begun = t0 + milliseconds(29000);
        FeedAll(r, "GET", begun);
        EXPECT_FALSE(r.idle());
        EXPECT_EQ(r.Expired(begun + milliseconds(4999)), Expiry::None);
        EXPECT_EQ(r.Expired(begun + milliseconds(5000)), Expiry::Request);
        // Completed in the last millisecond. Done has no deadline, so the check at 5000 finds
        // nothing expired.
        FeedAll(r, " / HTTP/1.1\r\nHost: h\r\n\r\n", begun + milliseconds(4999));
        EXPECT_EQ(r.state(), State::Done);
        EXPECT_EQ(r.Expired(begun + milliseconds(5000)), Expiry::None);
    }
}

}  // namespace
