// How many descriptors devhost's devices may hold. libmodbus waits on its socket with select(),
// which cannot take a descriptor at or beyond FD_SETSIZE (1024): the process aborts. So device
// sockets stay well below it, and so do the calls that hold them: one device call holds at most
// one socket, and no more device calls run at once than sockets may be open.
#pragma once

#include <cstddef>
#include <string>

// Device sockets open at once, and device calls under way at once, by default.
constexpr unsigned kDefaultDeviceSocketBudget = 896;
// The highest budget that still leaves room below FD_SETSIZE for devhost's own descriptors.
constexpr unsigned kMaxDeviceSocketBudget = 960;

// What the descriptor limit must allow for this many devices with this many calls at once.
struct DescriptorNeed {
    unsigned long limit = 0;         // RLIMIT_NOFILE, soft
    unsigned long open_now = 0;      // descriptors open when devhost checked
    unsigned long sockets = 0;       // device sockets that can be open at once
    unsigned long needed = 0;        // open_now + sockets + room for history, events, files
    bool enough() const { return limit >= needed; }
};

DescriptorNeed CheckDescriptors(std::size_t devices, unsigned calls_at_once,
                                unsigned socket_budget);

// The start line on standard error, and the warning when the limit is too low (without its
// "warning: ").
std::string BudgetLine(const DescriptorNeed& need, unsigned socket_budget);
std::string LimitWarning(const DescriptorNeed& need, std::size_t devices, unsigned calls_at_once);

// Before the first device call (calls_at_once: the most device calls the schedule runs at once): sets the socket budget of the libmodbus watch, and says on
// standard error what it is, whether the descriptor limit allows it, and whether the plug-ins'
// libmodbus calls are watched at all (without that, failed polls carry no link reason).
void PrepareDeviceSockets(std::size_t devices, unsigned calls_at_once, unsigned socket_budget);
