// The bearer token of HTTP writes: the file it is read from, its comparison, and the answers a
// write gets without it, with a wrong one and with the right one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "outputs/http/http_token.h"

namespace {

// At 32 characters, all of them visible ASCII, this passes each format rule that ReadHttpToken is
// tested for below, so a refusal of a file holding it must come from something else, such as the
// file mode.
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(HttpToken, EqualOnlyForTheSameBytes)
{
    // The near misses differ from kToken by as little as one byte at either end, so a comparison
    // that stops early or skips an end is caught.
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {kToken, kToken, true},
        {"", "", true},
        {kToken, "x" + kToken.substr(1), false},                    // the first byte
        {kToken, kToken.substr(0, kToken.size() - 1) + "x", false},  // the last byte
        {kToken, kToken.substr(0, 16), false},                       // a prefix
        {kToken, kToken + "0", false},                               // one byte more
        {kToken, "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},    // bytes after a NUL count
        {std::string(10000, 'q'), std::string(10000, 'q'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokensEqual(c.a, c.b), c.equal) << "\"" << c.a << "\" vs \"" << c.b << "\"";
        // The swapped order matters for unequal lengths: a comparison bounded by its first
        // argument's length would take the 16-byte prefix for the whole 32-byte token in one order
        // only.
        EXPECT_EQ(TokensEqual(c.b, c.a), c.equal);
    }
}

class HttpTokenFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/devhost-token-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text, mode_t mode)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode changes and before it is read.
        std::ofstream(path, std::ios::binary) << text;
        // The mode is set explicitly because the one given at creation is cut by the umask; with
        // 022, for instance, a file would never get a group write bit.
        chmod(path.c_str(), mode);
        return path;
    }

    std::string dir_;
};

TEST_F(HttpTokenFile, TheFirstLineOfAPrivateFile)
{
    EXPECT_EQ(ReadHttpToken(Write("plain", kToken, 0600)), kToken);
    // Three rules at once: the carriage return is not part of the token, what follows the first
    // line is ignored, and a file that its owner can only read is accepted.
    EXPECT_EQ(ReadHttpToken(Write("lines", kToken + "\r\nsecond line\n", 0400)), kToken);
}

TEST_F(HttpTokenFile, RefusedWithTheReason)
{
    // Each row breaks one rule and keeps the others: "blank inside" has 21 characters and "not
    // ASCII" 18 bytes, so neither can be refused for its length.
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"group", kToken, 0640, "open to group or others"},
        {"others", kToken, 0604, "open to group or others"},
        {"empty", "", 0600, "no token on its first line"},
        {"blank first line", "\n" + kToken, 0600, "no token on its first line"},
        {"short", "short-token", 0600, "11 characters, fewer than 16"},
        {"blank inside", "0123456789 abcdef0123", 0600, "visible ASCII"},
        {"not ASCII", "0123456789abcdef\xc3\xa9", 0600, "visible ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.text, c.mode);
        try {
            ReadHttpToken(path);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "taken";
        } catch (const HttpTokenError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // The message has to name the file as well as the reason.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    // Neither path can hold a token: the first doesn't exist, the second is a directory. Only the
    // exception type is checked here.
    EXPECT_THROW(ReadHttpToken(dir_ + "/absent"), HttpTokenError);
    EXPECT_THROW(ReadHttpToken(dir_), HttpTokenError);
}

// A FIFO where the file should be: refused at once instead of waiting for a writer.
TEST_F(HttpTokenFile, AFifoIsRefusedWithoutWaiting)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read gets its own thread because opening a FIFO for reading normally blocks until a
    // writer opens it, and the test must be able to give up.
    auto read = std::async(std::launch::async, [&] {
        try {
            ReadHttpToken(fifo);
            return std::string("taken");
        } catch (const HttpTokenError& e) {
            return std::string(e.what());
        }
    });
    // The future of std::async waits for its task when destroyed, so a read that is still stuck
    // would hang the test even after FAIL. Opening the write end lets the reader go on.
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Unblock it, so that the test ends either way.
        const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails when no reader has the FIFO open, so there may be
        // nothing to close.
        if (w >= 0) close(w);
        FAIL() << "the read of a FIFO blocked";
    }
    EXPECT_NE(read.get().find("not a regular file"), std::string::npos);
}

HttpRequest WithAuthorization(const char* value)
{
    HttpRequest r;
    r.method = "POST";
    // A null value leaves the header out altogether, which differs from a header with an empty
    // value.
    if (value != nullptr) r.headers.emplace_back("authorization", value);
    return r;
}

TEST(HttpTokenCheck, WritesAreOffWithoutAToken)
{
    const HttpTokenCheck off;
    EXPECT_FALSE(off.writes_on());
    // The cast gives both elements the type const char*; a bare nullptr would keep the list from
    // having one element type.
    for (const char* auth : {static_cast<const char*>(nullptr), "Bearer anything"}) {
        const std::optional<HttpResponse> r = off.Refusal(WithAuthorization(auth));
        // A value means refused. The assertion is fatal because the lines below dereference it.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->content_type, "application/json");
        EXPECT_EQ(r->body,
                  "{\"error\":\"writes are off: start devhost with --http-token FILE\"}\n");
    }
}

TEST(HttpTokenCheck, OnlyTheRightBearerTokenWrites)
{
    const HttpTokenCheck check(kToken);
    EXPECT_TRUE(check.writes_on());
    // These strings are named because the table keeps only their c_str() pointers, so they must
    // live as long as it does.
    const std::string right = "Bearer " + kToken;
    const std::string lower = "bearer " + kToken;
    const std::string longer = right + "0";
    const std::string basic = "Basic " + kToken;
    const std::string shorter = right.substr(0, right.size() - 1);
    const struct {
        const char* name;
        const char* auth;
        bool accepted;
    } cases[] = {
        {"none", nullptr, false},
        {"right", right.c_str(), true},
        {"scheme in lower case", lower.c_str(), true},
        {"one byte more", longer.c_str(), false},
        {"one byte less", shorter.c_str(), false},
        {"other scheme", basic.c_str(), false},
        {"bare token", kToken.c_str(), false},
        {"empty bearer", "Bearer ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HttpResponse> r = check.Refusal(WithAuthorization(c.auth));
        // No response means that the write may go on, hence the negation.
        EXPECT_EQ(!r, c.accepted);
        if (!r) continue;
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->content_type, "application/json");
        EXPECT_EQ(r->body.rfind("{\"error\":", 0), 0u) << r->body;
        // The refusal must not give the expected token away, not even to a request that came one
        // byte close.
        EXPECT_EQ(r->body.find(kToken), std::string::npos);
        // HTTP requires a 401 to say how to authenticate, so one header has to offer the Bearer
        // scheme; other headers may stand beside it.
        bool challenge = false;
        for (const auto& h : r->headers)
            challenge = challenge || (h.first == "WWW-Authenticate" && h.second.rfind("Bearer", 0) == 0);
        EXPECT_TRUE(challenge);
    }
}

}  // namespace
