/*
 * Turns the text of /proc/self/stat and /proc/stat into CPU time, memory and start time, and adds
 * the descriptor count and limit. ReadProcessFigures does the reading and hands the text to
 * BootTime and FiguresFromStat, which parse it without touching the system. A missing file or
 * field there gives no figures at all rather than partly filled ones, whereas the descriptor
 * figures have fallbacks of their own.
 */
#include "outputs/http/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::optional<std::string> ReadAll(const char* path)
{
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Read to the end of the stream, as files under /proc report a size of 0.
    text << in.rdbuf();
    return text.str();
}

std::optional<uint64_t> OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    const int own = dirfd(dir);
    uint64_t count = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // The directory's own descriptor is there only while it is being read.
        if (std::to_string(own) == e->d_name) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

std::optional<uint64_t> BootTime(const std::string& proc_stat)
{
    std::istringstream in(proc_stat);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("btime ", 0) == 0) {
            // stoull throws on text without digits or beyond 64 bits; both count as no boot time.
            try {
                return std::stoull(line.substr(6));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    return std::nullopt;
}

std::optional<ProcessFigures> FiguresFromStat(const std::string& stat_line, long ticks_per_second,
                                              long page_size, uint64_t boot_time)
{
    // The program's name, in parentheses, may hold spaces and parentheses itself: the fields
    // are counted from the last ')'.
    const std::size_t close = stat_line.rfind(')');
    if (close == std::string::npos || ticks_per_second <= 0 || page_size <= 0)
        return std::nullopt;
    std::istringstream in(stat_line.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field 3 of proc(5), the state
    for (std::string f; in >> f && fields.size() < 22;) fields.push_back(f);
    if (fields.size() < 22) return std::nullopt;
    // Field n sits at index n - 3: field 24, the last one needed, is fields[21], hence the 22
    // required above.
    const auto field = [&fields](std::size_t number) { return std::stoull(fields[number - 3]); };
    ProcessFigures p;
    try {
        const double ticks = static_cast<double>(ticks_per_second);
        // Times are in clock ticks: at 100 a second, 250 user and 50 system ticks make 3.0 s.
        p.cpu_seconds = static_cast<double>(field(14) + field(15)) / ticks;
        // Field 22 counts ticks from boot, so 12345 at 100 a second is 123.45 s after the boot
        // time.
        p.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(field(22)) / ticks;
        p.virtual_bytes = field(23);
        p.resident_bytes = field(24) * static_cast<uint64_t>(page_size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return p;
}

std::optional<ProcessFigures> ReadProcessFigures()
{
    const std::optional<std::string> stat = ReadAll("/proc/self/stat");
    // The boot time does not change while devhost runs.
    static const std::optional<uint64_t> boot = [] {
        const std::optional<std::string> text = ReadAll("/proc/stat");
        return text ? BootTime(*text) : std::nullopt;
    }();
    if (!stat || !boot) return std::nullopt;
    std::optional<ProcessFigures> p =
        FiguresFromStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), *boot);
    if (!p) return std::nullopt;
    // An unreadable descriptor directory shows as 0 and does not drop the other figures.
    p->open_fds = OpenDescriptors().value_or(0);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        p->max_fds = static_cast<uint64_t>(limit.rlim_cur);
    return p;
}
