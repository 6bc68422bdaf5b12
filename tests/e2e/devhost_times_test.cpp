// The times devhost writes: every line on standard error starts with the local time, and every
// event time carries the zone's offset from UTC, so that it means one moment wherever it is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "devhost_harness.h"
#include "fieldsim.h"

using namespace devhost_test;

namespace {

// Sets TZ for the processes a test starts, and puts it back.
class ZoneForChildren {
public:
    explicit ZoneForChildren(const char* tz)
    {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
    }
    ~ZoneForChildren()
    {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
    }

private:
    std::string old_;
};

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm".
int64_t EpochOf(const std::smatch& m)
{
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const int64_t as_utc = timegm(&tm);
    const int sign = m[7] == "-" ? -1 : 1;
    return as_utc - sign * (std::stoi(m[8]) * 3600 + std::stoi(m[9]) * 60);
}

TEST(DevhostTimes, EventTimesCarryTheOffsetAndStderrLinesStartWithTheLocalTime)
{
    FieldSim sim;
    // POSIX zone texts need no zone database: "XYZ-5:45" is 5 h 45 min east of UTC.
    struct Case {
        const char* tz;
        const char* offset;
    };
    for (const Case& c : {Case{"XYZ-5:45", "+05:45"}, Case{"ABC+3:30", "-03:30"},
                          Case{"UTC0", "+00:00"}}) {
        SCOPED_TRACE(c.tz);
        TempDir dir;
        WriteFile(dir / "config.json", ConfigText({Device(1001, sim.port())}));
        Outcome o;
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        {
            ZoneForChildren zone(c.tz);
            o = RunDevhost({"--config", dir / "config.json", "--rounds", "2", "--events",
                            dir / "events.jsonl"},
                           dir.path());
        }
        const int64_t after = static_cast<int64_t>(std::time(nullptr));
        ASSERT_EQ(o.exit_code, 0) << o.err;

        const std::regex event_time(
            R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}([+-])(\d\d):(\d\d))");
        const auto events = ReadEvents(dir / "events.jsonl");
        ASSERT_FALSE(events.empty());
        for (const Json::Value& e : events) {
            const std::string t = e["t"].asString();
            std::smatch m;
            ASSERT_TRUE(std::regex_match(t, m, event_time)) << t;
            EXPECT_EQ(t.substr(t.size() - 6), c.offset);
            // The same moment as the test's clock saw, whatever the zone.
            const int64_t at = EpochOf(m);
            EXPECT_GE(at, before - 1) << t;
            EXPECT_LE(at, after + 1) << t;
        }

        std::istringstream err(o.err);
        std::string line;
        int lines = 0;
        const std::regex stderr_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} devhost: .*)");
        while (std::getline(err, line)) {
            ++lines;
            EXPECT_TRUE(std::regex_match(line, stderr_line)) << line;
        }
        EXPECT_GT(lines, 3);
    }
}

TEST(DevhostTimes, AUsageErrorLineHasItsTimeToo)
{
    TempDir dir;
    const Outcome o = RunDevhost({"--config", "a.json", "--config", "b.json"}, dir.path());
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(std::regex_match(
        o.err, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} devhost: option --config is )"
                          R"(given more than once; try 'devhost --help'\n)")))
        << o.err;
}

}  // namespace
