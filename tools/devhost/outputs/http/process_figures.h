// The figures of devhost's own process that every Prometheus exporter gives under the standard
// process_* names: CPU time, memory, descriptors and start time, read from /proc/self at each
// scrape. Linux only, as devhost is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct ProcessFigures {
    double cpu_seconds = 0.0;        // user and system time
    uint64_t resident_bytes = 0;
    uint64_t virtual_bytes = 0;
    uint64_t open_fds = 0;
    std::optional<uint64_t> max_fds;  // the soft limit; none when unlimited
    double start_time_seconds = 0.0;  // Unix time
};

// Reads /proc/self; nothing when it cannot (no /proc mounted).
std::optional<ProcessFigures> ReadProcessFigures();

// The parts of /proc/self/stat and /proc/stat that the figures come from, for tests: the
// figures of a stat line, given the clock ticks a second, the page size and the boot time (the
// "btime" line of /proc/stat). Nothing when the line does not have the fields.
std::optional<ProcessFigures> FiguresFromStat(const std::string& stat_line, long ticks_per_second,
                                              long page_size, uint64_t boot_time);
// The btime of /proc/stat's text; nothing when it has none.
std::optional<uint64_t> BootTime(const std::string& proc_stat);
