#include "plugin_host/modbus_watch.h"

#include <dlfcn.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>

#include "plugin_host/descriptor_budget.h"

// The definitions below replace libmodbus's and libc's for the whole process, so they keep
// the declared (default) visibility although devhost's own symbols are hidden.
#pragma GCC visibility push(default)
#include <sys/socket.h>
#include <arpa/inet.h>
#include <modbus/modbus.h>
#pragma GCC visibility pop

namespace {

// The real functions, after the executable in the lookup order.
struct RealCalls {
    modbus_t* (*new_tcp)(const char*, int);
    modbus_t* (*new_tcp_pi)(const char*, const char*);
    int (*connect)(modbus_t*);
    int (*read_registers)(modbus_t*, int, int, uint16_t*);
    void (*close)(modbus_t*);
    void (*free)(modbus_t*);
    int (*socket)(int, int, int);
};

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const RealCalls& Real()
{
    static const RealCalls real{
        Next<modbus_t* (*)(const char*, int)>("modbus_new_tcp"),
        Next<modbus_t* (*)(const char*, const char*)>("modbus_new_tcp_pi"),
        Next<int (*)(modbus_t*)>("modbus_connect"),
        Next<int (*)(modbus_t*, int, int, uint16_t*)>("modbus_read_registers"),
        Next<void (*)(modbus_t*)>("modbus_close"),
        Next<void (*)(modbus_t*)>("modbus_free"),
        Next<int (*)(int, int, int)>("socket"),
    };
    return real;
}

// One thread's link, as the plug-in call on it uses it.
struct ThreadLink {
    bool connect_tried = false;
    uint32_t reads = 0;
    std::optional<LinkFailure> failure;
    bool connect_called = false;
    std::string socket_refused;  // why the socket guard refused libmodbus's socket
};

thread_local ThreadLink this_link;

// What socket() notes, kept apart from this_link: socket() runs on every thread of the process,
// also where this_link is long destroyed (a thread's own exit), and these need no destructor.
// Inside libmodbus's connect, the socket made is the device's.
thread_local bool in_connect = false;
// A socket made on this thread at or beyond FD_SETSIZE, by libmodbus or by the plug-in itself to
// see where the next one would land; -1 when none.
thread_local int beyond_select = -1;

std::string BeyondSelectText(int fd)
{
    return "no descriptor below " + std::to_string(FD_SETSIZE) + " free (the next was " +
           std::to_string(fd) + "), and libmodbus cannot wait on one beyond";
}

void Fail(std::string step, uint32_t read_index, uint16_t address, std::string error)
{
    if (this_link.failure) return;
    this_link.failure = LinkFailure{std::move(step), read_index, address, std::move(error)};
}

// Keeps errno across devhost's bookkeeping, for the plug-in that reads it after the call.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

// Sockets held: a slot is taken before libmodbus's connect makes the socket, kept by a context
// that connected until it is closed or freed, and given back when the connect fails.
std::atomic<unsigned> budget{kDefaultDeviceSocketBudget};
std::mutex sockets_mutex;
unsigned slots_taken = 0;
std::unordered_set<const modbus_t*> connected;

bool TakeSlot()
{
    std::lock_guard<std::mutex> lock(sockets_mutex);
    if (slots_taken >= budget.load()) return false;
    ++slots_taken;
    return true;
}

void GiveSlot()
{
    std::lock_guard<std::mutex> lock(sockets_mutex);
    if (slots_taken > 0) --slots_taken;
}

// The slot taken for a connect that succeeded stays with its context.
void KeepSlot(const modbus_t* ctx)
{
    std::lock_guard<std::mutex> lock(sockets_mutex);
    if (!connected.insert(ctx).second && slots_taken > 0) --slots_taken;  // already held one
}

void ReleaseSlotOf(const modbus_t* ctx)
{
    std::lock_guard<std::mutex> lock(sockets_mutex);
    if (connected.erase(ctx) != 0 && slots_taken > 0) --slots_taken;
}

// libmodbus's connect waits for a connect in progress with select() and, when that times out,
// returns with the connect's own errno, EINPROGRESS: the reason is the timeout.
std::string ConnectErrorText(int err)
{
    if (!this_link.socket_refused.empty()) return this_link.socket_refused;
    return modbus_strerror(err == EINPROGRESS ? ETIMEDOUT : err);
}

}  // namespace

extern "C" {

modbus_t* modbus_new_tcp(const char* ip_address, int port)
{
    if (Real().new_tcp == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    // libmodbus's IPv4 context takes no IPv6 address; its protocol-independent one does, and
    // a plug-in that knows only modbus_new_tcp reaches an IPv6 device through it.
    in6_addr v6{};
    modbus_t* ctx = ip_address != nullptr && Real().new_tcp_pi != nullptr &&
                            inet_pton(AF_INET6, ip_address, &v6) == 1
                        ? Real().new_tcp_pi(ip_address, std::to_string(port).c_str())
                        : Real().new_tcp(ip_address, port);
    KeepErrno keep;
    this_link.connect_tried = true;
    this_link.reads = 0;
    if (ctx == nullptr) Fail("connect", 0, 0, modbus_strerror(errno));
    return ctx;
}

int modbus_connect(modbus_t* ctx)
{
    this_link.connect_tried = true;
    this_link.connect_called = true;
    this_link.reads = 0;
    if (Real().connect == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!TakeSlot()) {
        Fail("connect", 0, 0,
             "all " + std::to_string(budget.load()) + " device sockets of the budget are in use");
        errno = EMFILE;
        return -1;
    }
    this_link.socket_refused.clear();
    in_connect = true;
    const int rc = Real().connect(ctx);
    KeepErrno keep;
    in_connect = false;
    if (rc == -1) {
        // libmodbus has closed the socket of a connect that failed.
        GiveSlot();
        Fail("connect", 0, 0, ConnectErrorText(errno));
    } else {
        KeepSlot(ctx);
    }
    return rc;
}

int modbus_read_registers(modbus_t* ctx, int addr, int nb, uint16_t* dest)
{
    if (Real().read_registers == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const uint32_t index = ++this_link.reads;
    const int rc = Real().read_registers(ctx, addr, nb, dest);
    if (rc == -1) {
        KeepErrno keep;
        Fail("read", index, static_cast<uint16_t>(addr), modbus_strerror(errno));
    }
    return rc;
}

void modbus_close(modbus_t* ctx)
{
    if (ctx != nullptr) ReleaseSlotOf(ctx);
    if (Real().close != nullptr) Real().close(ctx);
}

void modbus_free(modbus_t* ctx)
{
    if (ctx != nullptr) ReleaseSlotOf(ctx);
    if (Real().free != nullptr) Real().free(ctx);
}

// Inside libmodbus's connect, its socket must be one select() can wait on: a descriptor at or
// beyond FD_SETSIZE would abort the process at the connect's select. Everywhere else this is
// the C library's socket, untouched.
int socket(int domain, int type, int protocol) noexcept
{
    if (Real().socket == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = Real().socket(domain, type, protocol);
    if (fd < FD_SETSIZE) return fd;
    beyond_select = fd;
    if (in_connect) {
        ::close(fd);
        this_link.socket_refused = BeyondSelectText(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

}  // extern "C"

LinkWatch::LinkWatch()
{
    this_link = ThreadLink();
    beyond_select = -1;
}

bool LinkWatch::connect_tried() const
{
    return this_link.connect_tried;
}

uint32_t LinkWatch::reads() const
{
    return this_link.reads;
}

bool LinkWatch::connect_called() const
{
    return this_link.connect_called;
}

std::optional<LinkFailure> LinkWatch::failure() const
{
    if (this_link.failure) return this_link.failure;
    // The plug-in gave the round up itself, before its connect, on seeing where the socket
    // would land.
    if (beyond_select >= 0 && !this_link.connect_called)
        return LinkFailure{"connect", 0, 0, BeyondSelectText(beyond_select)};
    return std::nullopt;
}

namespace modbus_watch {

void SetSocketBudget(unsigned sockets)
{
    budget = sockets;
}

unsigned SocketBudget()
{
    return budget.load();
}

unsigned OpenSockets()
{
    std::lock_guard<std::mutex> lock(sockets_mutex);
    return slots_taken;
}

bool Interposed()
{
    void* in_process = dlsym(RTLD_DEFAULT, "modbus_connect");
    return in_process != nullptr && in_process != dlsym(RTLD_NEXT, "modbus_connect");
}

}  // namespace modbus_watch
