// The process_* figures: read from a stat line of proc(5) by field number, counted from the
// last ')' (a program's name may hold both spaces and parentheses); and, read from this very
// process, figures that agree with what the process can see of itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

#include "outputs/http/process_figures.h"

namespace {

// Fields 3 to 24 of a stat line after "PID (NAME)": state R, ..., utime 250, stime 50,
// ..., starttime 12000, vsize 409600, rss 25.
std::string StatLine(const std::string& name)
{
    return "4242 (" + name +
           ") R 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 12000 409600 25 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
}

TEST(ProcessFigures, FieldsAreCountedFromTheLastParenthesis)
{
    for (const char* name : {"devhost", "dev host", "a) (b", "))", ""}) {
        SCOPED_TRACE(name);
        const std::optional<ProcessFigures> p = FiguresFromStat(StatLine(name), 100, 4096, 1000);
        ASSERT_TRUE(p);
        EXPECT_DOUBLE_EQ(p->cpu_seconds, 3.0);          // (250 + 50) / 100
        EXPECT_DOUBLE_EQ(p->start_time_seconds, 1120);  // 1000 + 12000 / 100
        EXPECT_EQ(p->virtual_bytes, 409600u);
        EXPECT_EQ(p->resident_bytes, 25u * 4096u);
    }
}

TEST(ProcessFigures, LinesWithoutTheFieldsGiveNothing)
{
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"empty", ""},
        {"no name", "4242 R 1 2 3"},
        {"cut short", "4242 (devhost) R 1 4242 4242 0 -1 4194560 100 0 0 0 250 50"},
        {"not a number", "4242 (devhost) R 1 4242 4242 0 -1 4194560 100 0 0 0 x 50 0 0 20 0 3 0 "
                         "12000 409600 25"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(FiguresFromStat(c.line, 100, 4096, 1000)) << c.what;
    EXPECT_FALSE(FiguresFromStat(StatLine("devhost"), 0, 4096, 1000)) << "no clock ticks";
}

TEST(ProcessFigures, BootTimeIsProcStatsBtimeLine)
{
    EXPECT_EQ(BootTime("cpu  1 2 3\nintr 5\nbtime 1767225600\nprocesses 9\n"), 1767225600u);
    EXPECT_FALSE(BootTime("cpu  1 2 3\n"));
    EXPECT_FALSE(BootTime("btime soon\n"));
}

TEST(ProcessFigures, ThisProcessAsItSeesItself)
{
    const std::optional<ProcessFigures> before = ReadProcessFigures();
    ASSERT_TRUE(before) << "/proc is mounted";
    // One more descriptor is counted as one more.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::optional<ProcessFigures> with = ReadProcessFigures();
    close(fd);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->open_fds, before->open_fds + 1);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur == RLIM_INFINITY)
        EXPECT_FALSE(with->max_fds);
    else
        EXPECT_EQ(with->max_fds, static_cast<uint64_t>(limit.rlim_cur));
#ifndef MIRELO_EMULATED
    // (The emulator's /proc/self/stat gives 0 for the times and sizes.)
    EXPECT_GT(with->resident_bytes, 0u);
    EXPECT_GE(with->virtual_bytes, with->resident_bytes);
#endif
    EXPECT_GE(with->cpu_seconds, before->cpu_seconds);
    // Started before now, not before the machine (the start is a fixed point: both reads agree
    // to the clock tick).
    EXPECT_LE(with->start_time_seconds, static_cast<double>(std::time(nullptr)) + 1);
    EXPECT_NEAR(with->start_time_seconds, before->start_time_seconds, 0.02);
}

}  // namespace
