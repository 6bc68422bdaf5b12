// fieldsim as a field device: what it serves, how it refuses what it does not serve, its values
// file, its faults as a Modbus client sees them, and its stop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

// A libmodbus client connection to a FieldSim, closed and freed at the end of its scope.
class Client {
public:
    // The connection is opened here, so a Client that sends no request still counts as one of the
    // simulator's connections, and the order in which clients are constructed decides which
    // connection number each gets. Unit 1 is the id a FieldSim started without --unit answers to.
    explicit Client(int port, int unit = 1) : ctx_(modbus_new_tcp("127.0.0.1", port))
    {
        if (ctx_ == nullptr || modbus_connect(ctx_) != 0)
            throw std::runtime_error("cannot connect to fieldsim");
        modbus_set_slave(ctx_, unit);
    }
    ~Client()
    {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // A copy would close and free the same context a second time in its destructor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The registers read, or the errno of a failed read (as a negative number in `error`).
    std::vector<uint16_t> Read(int address, int count, int& error)
    {
        // One Modbus read can return at most 125 registers. For a larger count libmodbus fails the
        // call before it sends a request or writes to the buffer, so one element is enough there.
        std::vector<uint16_t> regs(count > 0 && count <= 125 ? count : 1);
        error = 0;
        // errno is copied before another call can change it, and stored as it is, so it compares
        // directly with ETIMEDOUT or Exception(2). After a failure the vector is empty: callers
        // check `error` before they index the result.
        if (modbus_read_registers(ctx_, address, count, regs.data()) == -1) {
            error = errno;
            regs.clear();
        }
        return regs;
    }
    // For requests that Read does not cover. The context stays owned by the Client and must not be
    // freed by the caller.
    modbus_t* get() { return ctx_; }

private:
    modbus_t* ctx_;
};

// libmodbus reports an exception reply as errno MODBUS_ENOBASE plus the exception code, so illegal
// data address, code 2, arrives as MODBUS_ENOBASE + 2.
constexpr int Exception(int code) { return MODBUS_ENOBASE + code; }

TEST(FieldSim, ServesHoldingRegisters182To835AndRefusesEverythingElse)
{
    FieldSim sim;
    Client c(sim.port());
    // The client below is the simulator's first connection, hence the values of connection 1.
    // Index 0 holds register 182.
    const std::vector<uint16_t> served = FieldSim::DefaultRegisters(1);
    struct ReadCase {
        int address, count;
        int error;  // 0: served
    };
    // The cases sit on both edges of the range. 711 is the highest start for a full read, as 711 +
    // 125 - 1 = 835. A read that is partly outside is refused as a whole: 181 with count 2 touches
    // the served register 182 and still fails.
    const ReadCase reads[] = {
        {182, 1, 0},  {182, 125, 0}, {834, 2, 0},  {835, 1, 0},  {711, 125, 0},
        {181, 1, Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)},
        {181, 2, Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)},
        {835, 2, Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)},
        {836, 1, Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)},
        {0, 1, Exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)},
    };
    // The cases share one connection, so a refused read must leave it usable for the next case.
    // Reconnecting per case would also change the values that are expected.
    for (const ReadCase& r : reads) {
        int error = 0;
        const std::vector<uint16_t> got = c.Read(r.address, r.count, error);
        EXPECT_EQ(error, r.error) << "read " << r.count << " at " << r.address;
        if (r.error == 0) {
            // Register n is at index n - 182. For 834 with count 2 that gives indexes 652 and 653,
            // the last two of 654.
            EXPECT_EQ(got, std::vector<uint16_t>(served.begin() + (r.address - 182),
                                                 served.begin() + (r.address - 182 + r.count)))
                << "read " << r.count << " at " << r.address;
        }
    }

    uint16_t reg = 0;
    uint8_t bit = 0;
    // Address 182 is readable with function 3, so these refusals can come from the function code
    // alone.
    EXPECT_EQ(modbus_read_input_registers(c.get(), 182, 1, &reg), -1);
    EXPECT_EQ(errno, Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION)) << "function 4";
    EXPECT_EQ(modbus_write_register(c.get(), 182, 1), -1);
    EXPECT_EQ(errno, Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION)) << "function 6";
    EXPECT_EQ(modbus_read_bits(c.get(), 182, 1, &bit), -1);
    EXPECT_EQ(errno, Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION)) << "function 1";
    // Register 900 is outside the served range, yet the expected error is illegal function, not
    // illegal address: the function code is judged before the address.
    EXPECT_EQ(modbus_write_registers(c.get(), 900, 1, &reg), -1);
    EXPECT_EQ(errno, Exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION)) << "function 16, any address";
}

TEST(FieldSim, AnswersOnlyItsUnitId)
{
    FieldSim sim({"--unit", "5"});
    // 1 is the unit id served by default, 4 and 6 are the neighbours of 5. The refusal is an
    // exception reply, not silence, so these reads fail without waiting for a timeout.
    for (const int unit : {1, 4, 6}) {
        Client c(sim.port(), unit);
        int error = 0;
        c.Read(182, 1, error);
        EXPECT_EQ(error, Exception(MODBUS_EXCEPTION_GATEWAY_TARGET)) << "unit " << unit;
    }
    Client ok(sim.port(), 5);
    int error = 0;
    ok.Read(182, 1, error);
    EXPECT_EQ(error, 0);
}

TEST(FieldSim, ServesClientsAtOnceEachWithItsConnectionsValues)
{
    FieldSim sim;
    // Construction order matters: `first` must become connection 1 and `second` connection 2,
    // because the expected values are chosen by that number.
    Client first(sim.port());
    Client second(sim.port());
    for (int turn = 0; turn < 3; ++turn) {
        // The second client reads first in each turn, so values handed out by order of requests
        // instead of by connection would not match.
        for (Client* c : {&second, &first}) {
            int error = 0;
            const std::vector<uint16_t> got = c->Read(182, 125, error);
            ASSERT_EQ(error, 0);
            const std::vector<uint16_t> served = FieldSim::DefaultRegisters(c == &first ? 1 : 2);
            EXPECT_EQ(got, std::vector<uint16_t>(served.begin(), served.begin() + 125));
        }
    }
    const std::vector<uint16_t> one = FieldSim::DefaultRegisters(1);
    const std::vector<uint16_t> two = FieldSim::DefaultRegisters(2);
    // Other tests rely on these two properties of the default values. Since a register differs
    // between connections 1 and 2, data from the wrong one is noticed; since neighbours differ, so
    // is a read shifted by one register.
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_NE(one[i], two[i]) << "register " << 182 + i << " changes between connections";
        if (i > 0) {
            ASSERT_NE(one[i], one[i - 1]) << "registers " << 181 + i << " and " << 182 + i;
        }
    }
}

TEST(FieldSim, FaultsCountRequestsOnEachConnection)
{
    // "2:6" answers request 2 with exception code 6, server busy. --close-after 3 counts that
    // refused request too, so request 3 is still served and request 4 finds the connection closed.
    FieldSim sim({"--exception-at", "2:6", "--close-after", "3"});
    // The second pass expects the same sequence on a new connection, which holds only if the
    // request count starts again at 1 for each connection.
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        Client c(sim.port());
        int error = 0;
        c.Read(182, 1, error);
        EXPECT_EQ(error, 0) << "request 1";
        c.Read(182, 1, error);
        EXPECT_EQ(error, Exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY)) << "request 2";
        c.Read(182, 1, error);
        EXPECT_EQ(error, 0) << "request 3";
        c.Read(182, 1, error);
        // The exact errno is left open because it depends on whether the send or the receive
        // notices the closed socket first.
        EXPECT_NE(error, 0) << "request 4 meets a closed connection";
    }
}

TEST(FieldSim, MalformedAndMissingRepliesFailOnlyTheirRequest)
{
    struct Case {
        const char* fault;
        int error;
    };
    // A malformed reply is received but rejected by libmodbus as EMBBADDATA. A missing one ends in
    // ETIMEDOUT once the client's response timeout has passed, so that case takes noticeably
    // longer.
    const Case cases[] = {{"--malformed-at", EMBBADDATA}, {"--silent-at", ETIMEDOUT}};
    for (const Case& f : cases) {
        // Each fault gets its own simulator and is set for request 2, so request 1 shows that the
        // same read works without the fault.
        FieldSim sim({f.fault, "2"});
        Client c(sim.port());
        int error = 0;
        c.Read(300, 2, error);
        EXPECT_EQ(error, 0) << f.fault;
        c.Read(300, 2, error);
        EXPECT_EQ(error, f.error) << f.fault << ": " << modbus_strerror(error);
    }
}

TEST(FieldSim, ServesAValuesFile)
{
    // mkdtemp writes the generated name over the XXXXXX, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/fieldsim-values-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/values.txt";
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::pair<int, uint16_t>> expect;  // register, value; others are 0
        const char* error;                             // nullptr: fieldsim starts
    };
    // For failing files the expected text is a part of the simulator's message. The line number
    // counts from 1, as in values.txt:2 for the bad second line. "834 1 2 3" starts on a valid
    // register but its third value would land on 836. In "later lines win", 401 is first set to 6
    // by the run from 400 and then to 9.
    const Case cases[] = {
        {"single values", "182 0xFFFF\n835 7\n", {{182, 0xFFFF}, {835, 7}}, nullptr},
        {"a run of values", "# header\n\n300 1 2 3   # three registers\n",
         {{300, 1}, {301, 2}, {302, 3}, {303, 0}}, nullptr},
        {"later lines win", "400 5 6\n401 9\n", {{400, 5}, {401, 9}}, nullptr},
        {"empty file", "", {{182, 0}, {835, 0}}, nullptr},
        {"below the range", "181 1\n", {}, "values.txt:1: \"181\" is not a register"},
        {"above the range", "182 0\n836 1\n", {}, "values.txt:2: \"836\" is not a register"},
        {"run past 835", "834 1 2 3\n", {}, "values run past register 835"},
        {"value too large", "200 65536\n", {}, "\"65536\" is not a register value"},
        {"negative value", "200 -1\n", {}, "\"-1\" is not a register value"},
        {"no value", "200\n", {}, "needs at least one value"},
        {"not a number", "abc 1\n", {}, "\"abc\" is not a register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream truncates the file left by the previous case and closes it at the
        // end of this statement, so the text is complete on disk before fieldsim opens it.
        std::ofstream(path) << c.text;
        if (c.error != nullptr) {
            try {
                FieldSim sim({"--values", path});
                // ADD_FAILURE records the failure and goes on, so the remaining cases still run
                // and the directory is still removed.
                ADD_FAILURE() << "fieldsim started";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        FieldSim sim({"--values", path});
        // Unlike the default values, those from a file are the same on each connection, so two
        // connections in a row must read the same.
        for (int connection = 0; connection < 2; ++connection) {
            Client client(sim.port());
            int error = 0;
            for (const auto& [reg, value] : c.expect) {
                const std::vector<uint16_t> got = client.Read(reg, 1, error);
                ASSERT_EQ(error, 0);
                EXPECT_EQ(got[0], value) << "register " << reg << ", connection " << connection + 1;
            }
        }
    }
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(FieldSim, RejectsABadCommandLine)
{
    // Mostly values just outside what is allowed: unit ids run from 1 to 247, ports end at 65535
    // and request numbers start at 1. "5:" has the colon but no exception code, --bind is given a
    // host name, and the last entry lacks its value.
    const std::vector<std::vector<std::string>> bad = {
        {"--no-such-option"}, {"--unit", "0"}, {"--unit", "248"}, {"--port", "65536"},
        {"--exception-at", "0"}, {"--exception-at", "5:"}, {"--bind", "localhost"},
        {"--close-after"},
    };
    for (const auto& args : bad) {
        EXPECT_THROW(FieldSim sim(args), std::runtime_error) << args[0];
    }
}

TEST(FieldSim, StopsCleanlyWithClientsConnected)
{
    FieldSim sim;
    // This client sends no request, yet the message below must count it among the 2 connections.
    Client idle(sim.port());
    Client busy(sim.port());
    int error = 0;
    busy.Read(182, 1, error);
    ASSERT_EQ(error, 0);
    // Stop runs while both clients are still in scope, so the simulator has to end with open
    // connections. Its stderr is searched afterwards because the message is written as it stops.
    sim.Stop();
    EXPECT_NE(sim.Stderr().find("fieldsim: stopped after 2 connections"), std::string::npos)
        << sim.Stderr();
}

TEST(FieldSim, StopsOnItsOwnAfterMaxSeconds)
{
    FieldSim sim({"--max-seconds", "1"});
    // Stop is not called before this check, so the message can come only from the time limit. It
    // appears after about a second, hence the repeated look at stderr.
    EXPECT_TRUE(Eventually([&] { return sim.Stderr().find("stopped after") != std::string::npos; }))
        << "fieldsim is still running";
}

}  // namespace
