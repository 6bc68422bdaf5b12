/*
 * Works out whether the process may hold enough descriptors for its device sockets, and reports it
 * at start. PrepareDeviceSockets drives the rest: it hands the budget to the libmodbus watch, has
 * CheckDescriptors set the soft limit against the expected need, and prints the result. A limit
 * that is too low gives a warning and does not stop the start.
 */
#include "plugin_host/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include "plugin_host/modbus_watch.h"
#include "drive/progress.h"

namespace {

// History (database and journal), the events file, the definition files a device reads at
// set-up, and what the C library opens now and then.
constexpr unsigned long kRoomForFiles = 16;

unsigned long OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    // Counted while dir is still open, so its own descriptor is in the listing: with 0, 1 and 2
    // open there are four entries, and 3 is returned.
    unsigned long n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    // The directory's own descriptor was counted too.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

DescriptorNeed CheckDescriptors(std::size_t devices, unsigned calls_at_once,
                                unsigned socket_budget)
{
    DescriptorNeed need;
    rlimit rl{};
    // ~0UL stands for no limit, and also for a limit that could not be read: enough() then holds
    // whatever the need.
    need.limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<unsigned long>(rl.rlim_cur)
                     : ~0UL;
    need.open_now = OpenDescriptors();
    // The smallest of the three bounds the sockets: 2000 devices, 64 calls at once and a budget of
    // 896 give 64. With 20 descriptors open, needed is 20 + 64 + 16 = 100.
    need.sockets = std::min<unsigned long>(
        {static_cast<unsigned long>(devices), calls_at_once, socket_budget});
    need.needed = need.open_now + need.sockets + kRoomForFiles;
    return need;
}

std::string BudgetLine(const DescriptorNeed& need, unsigned socket_budget)
{
    return "device sockets: at most " + std::to_string(socket_budget) +
           " open at once (descriptor limit " +
           (need.limit == ~0UL ? std::string("unlimited") : std::to_string(need.limit)) + ", " +
           std::to_string(need.open_now) + " open now)";
}

std::string LimitWarning(const DescriptorNeed& need, std::size_t devices, unsigned calls_at_once)
{
    return "the descriptor limit of " + std::to_string(need.limit) +
           " is below the " + std::to_string(need.needed) + " that " + std::to_string(devices) +
           " device(s) with up to " + std::to_string(calls_at_once) +
           " calls at once need (" +
           std::to_string(need.open_now) + " open now, " + std::to_string(need.sockets) +
           " device sockets at once, room for files); polls will fail with \"Too many open "
           "files\" (raise it with ulimit -n)";
}

void PrepareDeviceSockets(std::size_t devices, unsigned calls_at_once, unsigned socket_budget)
{
    modbus_watch::SetSocketBudget(socket_budget);
    const DescriptorNeed need = CheckDescriptors(devices, calls_at_once, socket_budget);
    Progress(BudgetLine(need, socket_budget));
    if (!need.enough()) Progress("warning: " + LimitWarning(need, devices, calls_at_once));
    if (!modbus_watch::Interposed())
        Progress("warning: the plug-ins' libmodbus calls do not reach devhost's watch; failed "
                 "polls carry no link reason and the socket budget is not kept");
}
