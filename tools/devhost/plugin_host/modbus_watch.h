// devhost's view of the link as a plug-in uses it. devhost provides libmodbus to the plug-ins it
// loads: their modbus_* references bind to the process's global scope, where the executable's
// own definitions come first: modbus_new_tcp, modbus_connect, modbus_close and modbus_free by
// hand, and every I/O call of modbus.h (reads, writes, raw requests, receive and reply)
// generated from the installed header at build time (GenerateModbusWatch.cmake). Those record,
// per thread, where a round's link failed and why, keep the device sockets within their budget,
// and hand on to libmodbus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where a plug-in call's link failed; the caller adds the time spent.
struct LinkFailure {
    std::string step;           // "connect" or "read"
    uint32_t read_index = 0;    // 1, 2, ... for "read": reads since the connect
    uint16_t address = 0;       // the read's first register
    std::string error;          // modbus_strerror of the errno, or why devhost refused
};

// What one thread's libmodbus calls did between the start and the end of a plug-in call.
class LinkWatch {
public:
    LinkWatch();  // forgets what earlier calls on this thread did
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    bool connect_tried() const;   // a context was made for a connect
    bool connect_called() const;  // libmodbus was asked to connect
    uint32_t reads() const;  // read requests since the last connect
    // The first failure since the start.
    std::optional<LinkFailure> failure() const;
};

namespace modbus_watch {

// Device sockets that may be open at once; a connect beyond it is refused, with a reason.
void SetSocketBudget(unsigned sockets);
unsigned SocketBudget();
unsigned OpenSockets();

// True when the process's modbus_connect, the one a loaded plug-in binds to, is devhost's.
bool Interposed();

// Of the symbols a plug-in imports, the modbus_* calls that devhost does not watch: neither one
// of its wrappers nor a call of libmodbus's headers that does no I/O (accessors, the mapping,
// the float helpers). A poll that fails inside one of them is blamed on the plug-in.
std::vector<std::string> UnwatchedCalls(const std::vector<std::string>& imported);

}  // namespace modbus_watch
