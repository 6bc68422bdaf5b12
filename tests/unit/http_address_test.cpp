// Where the listener listens: --http's address forms (IPv6 in brackets), the socket it binds,
// whether that is loopback only, and the reason when it cannot listen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/config.h"
#include "app/options.h"
#include "outputs/http/http_address.h"

namespace {

// Finds out by trying: a socket is bound to ::1 and closed again. The port stays zero from the
// initialiser, so the kernel picks a free one and a busy port cannot make the answer false.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(HttpAddress, TheOptionTakesIpv6InBrackets)
{
    // The brackets keep the address's own colons apart from the one before the port. They are
    // stripped from the parsed address, while a zone such as %lo stays in it.
    const struct {
        const char* given;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464},
        {"[::1]:9464", "::1", 9464},
        {"[::]:0", "::", 0},
        {"[fe80::1%lo]:80", "fe80::1%lo", 80},
        {"localhost:1", "localhost", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const CommandLine cl = ParseCommandLine({"--config", "c.json", "--http", c.given});
        // Stops the test here if no http settings came back, since the lines below dereference
        // them.
        ASSERT_TRUE(cl.run.http);
        EXPECT_EQ(cl.run.http->address, c.address);
        EXPECT_EQ(cl.run.http->port, c.port);
        EXPECT_EQ(cl.run.http->max_connections, 64u);
        EXPECT_TRUE(cl.run.http->token_path.empty());
    }
    // In turn: no brackets, an unclosed bracket, no port, text between bracket and colon, an empty
    // address, and nested brackets.
    for (const char* bad : {"::1:9464", "[::1", "[::1]", "[::1]x:9464", "[]:9464", "[[::1]]:1"})
        EXPECT_THROW(ParseCommandLine({"--config", "c.json", "--http", bad}), UsageError) << bad;
    // The companions are applied once every source of a run's settings is read.
    const CommandLine both = MergeWithFile({"--config", "c.json", "--http", "[::1]:1",
                                            "--http-max-connections", "7", "--http-token", "t"},
                                           HostConfig{});
    EXPECT_EQ(both.run.http->max_connections, 7u);
    EXPECT_EQ(both.run.http->token_path, "t");
}

TEST(HttpAddress, ShownAsGivenAndLoopbackKnown)
{
    EXPECT_EQ(AddressText("::1", 80), "[::1]:80");
    EXPECT_EQ(AddressText("127.0.0.1", 80), "127.0.0.1:80");
    const bool v6 = HasIpv6Loopback();
    const struct {
        const char* address;
        bool loopback;
        bool needs_v6;
    } cases[] = {
        {"127.0.0.1", true, false}, {"127.0.0.2", true, false}, {"0.0.0.0", false, false},
        {"::1", true, true},        {"::", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Without ::1 on the host only the two IPv6 rows are skipped; the IPv4 rows still run.
        if (c.needs_v6 && !v6) continue;
        // Port 0 asks for any free port, so s.port must hold the one actually bound: the shown
        // text and the second attempt below both depend on it.
        const HttpSocket s = ListenOn(c.address, 0);
        EXPECT_GE(s.fd, 0);
        EXPECT_NE(s.port, 0);
        EXPECT_EQ(s.loopback, c.loopback);
        EXPECT_EQ(s.shown, AddressText(c.address, s.port));
        // The port is really taken: a second listener there is refused, and says why.
        try {
            ListenOn(c.address, s.port);
            ADD_FAILURE() << "listened twice";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot listen there: the address is in use"),
                      std::string::npos)
                << e.what();
        }
        // The caller owns the descriptor. It has to stay open until the second attempt is over, or
        // the port would no longer be in use.
        close(s.fd);
    }
}

}  // namespace
