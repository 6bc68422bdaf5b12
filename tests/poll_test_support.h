// Helpers for the poll tests: a device that records what RoundDone saw, the record read back as
// registers, fieldsim's trace as requests, and the clock and descriptor probes.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "fieldsim.h"
#include "local_ports.h"
#include "mirelo214k_2.h"
#include "recorder.h"
#include "register_map.h"

constexpr std::size_t kRegisterSpan = kLastRegister - kFirstRegister + 1;  // 654

// Records the link and the busy marker as RoundDone finds them, then completes the round.
class ObservedDevice : public mirelo214k_2 {
public:
    struct Seen {
        modbus_t* ctx;
        int32_t busy;
    };

    void RoundDone() override
    {
        seen.push_back({modbus_ctx_, poll_busy_.load()});
        mirelo214k_2::RoundDone();
    }

    std::vector<Seen> seen;
};

// A device set up through the host's Init to poll 127.0.0.1:port.
struct PolledDevice {
    explicit PolledDevice(int port)
    {
        EXPECT_EQ(device.Init(host.controller, 1, DeviceConfig(1001, "127.0.0.1", port)), 1);
        EXPECT_EQ(device.device_port_, port);
    }

    RecordingHost host;
    ObservedDevice device;
};

// Bytes 4..1311 of the record as the 654 registers 182..835 they hold (little-endian words).
inline std::vector<uint16_t> RecordRegisters(const mirelo214k_2_Data_t& record)
{
    const unsigned char* bytes = record_bytes(record);
    std::vector<uint16_t> regs(kRegisterSpan);
    for (std::size_t i = 0; i < kRegisterSpan; ++i)
        regs[i] = load_le16(bytes + 4 + 2 * i);
    return regs;
}

// The number of registers that reads 1..n of a round fetch (reads counted from 1).
inline std::size_t RegistersOfFirstReads(std::size_t n)
{
    std::size_t regs = 0;
    for (std::size_t i = 0; i < n; ++i) regs += kRegisterMap[i].count;
    return regs;
}

// One request line of fieldsim's trace.
struct TracedRequest {
    uint32_t conn = 0, req = 0, unit = 0, fn = 0, addr = 0, count = 0;
};

inline std::vector<TracedRequest> TracedRequests(const std::string& trace)
{
    std::vector<TracedRequest> out;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        TracedRequest r;
        std::string w[6];
        std::istringstream in(line);
        in >> w[0] >> r.conn >> w[1] >> r.req >> w[2] >> r.unit >> w[3] >> r.fn >> w[4] >> r.addr >>
            w[5] >> r.count;
        if (in && w[1] == "req") out.push_back(r);
    }
    return out;
}

// How many trace lines contain `what` (e.g. " accepted ", " closed").
inline std::size_t TraceEvents(const std::string& trace, const std::string& what)
{
    std::size_t n = 0;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(what) != std::string::npos) ++n;
    return n;
}

// Waits, at most five seconds, until cond holds; fieldsim notices closes on its own time.
inline bool Eventually(const std::function<bool()>& cond)
{
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Returns the local second_clock time at a moment early in a second, so that a case decided by
// whole seconds has at least 400 ms before the clock moves on. Waits for the next second only
// when the current one is too far gone.
inline boost::posix_time::ptime AlignToSecondStart()
{
    using namespace boost::posix_time;
    for (int i = 0; i < 400; ++i) {
        const ptime fine = microsec_clock::local_time();
        const ptime whole = second_clock::local_time();
        const auto into_second = fine.time_of_day() - seconds(fine.time_of_day().total_seconds());
        if (whole == fine - into_second && into_second >= milliseconds(20) &&
            into_second <= milliseconds(600))
            return whole;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "could not catch the start of a second";
    return second_clock::local_time();
}

inline int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

