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

// The definitions below replace libmodbus's for the whole process, so they keep
// the declared (default) visibility although devhost's own symbols are hidden.
#pragma GCC visibility push(default)
#include <modbus/modbus.h>
#pragma GCC visibility pop
#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

template <typename F>
F NextCall(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The real lifecycle calls, after the executable in the lookup order.
struct RealCalls {
    modbus_t* (*new_tcp)(const char*, int);
    modbus_t* (*new_tcp_pi)(const char*, const char*);
    int (*connect)(modbus_t*);
    void (*close)(modbus_t*);
    void (*free)(modbus_t*);
};

const RealCalls& Real()
{
    static const RealCalls real{
        NextCall<modbus_t* (*)(const char*, int)>("modbus_new_tcp"),
        NextCall<modbus_t* (*)(const char*, const char*)>("modbus_new_tcp_pi"),
        NextCall<int (*)(modbus_t*)>("modbus_connect"),
        NextCall<void (*)(modbus_t*)>("modbus_close"),
        NextCall<void (*)(modbus_t*)>("modbus_free"),
    };
    return real;
}

// One thread's link, as the plug-in call on it uses it.
struct ThreadLink {
    bool connect_tried = false;
    uint32_t reads = 0;
    std::optional<LinkFailure> failure;
    bool connect_called = false;
};

thread_local ThreadLink this_link;

std::string BeyondSelectText(int fd)
{
    return "no descriptor below " + std::to_string(FD_SETSIZE) + " free (the next was " +
           std::to_string(fd) + "), and libmodbus cannot wait on one beyond";
}

// The lowest descriptor free now: where the next socket would land. -1 when none is free at all
// (the connect then fails with "Too many open files" by itself).
int LowestFreeDescriptor()
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return fd;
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
// Connects between their look at the lowest free descriptor and the end of libmodbus's connect.
std::atomic<unsigned> connecting{0};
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
    return modbus_strerror(err == EINPROGRESS ? ETIMEDOUT : err);
}

// A request of an I/O call starts: its number since the connect.
uint32_t RequestStarts()
{
    return ++this_link.reads;
}

// The request failed, with errno as libmodbus left it.
void RequestFailed(uint32_t request, int address)
{
    KeepErrno keep;
    Fail("read", request, static_cast<uint16_t>(address), modbus_strerror(errno));
}

// A call that is no request failed (a flush): the step is the call's.
void CallFailed(const char* step)
{
    KeepErrno keep;
    Fail(step, 0, 0, modbus_strerror(errno));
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
    // libmodbus's connect waits on its socket with select(): a socket at or beyond FD_SETSIZE
    // would abort the process there. devhost's own descriptors live above that range, so the
    // lowest free one now is where libmodbus's socket lands, or, with other connects under way
    // that have not made theirs yet, one of the next few.
    const unsigned ahead = connecting.fetch_add(1);
    const int next = LowestFreeDescriptor();
    if (next >= 0 && next + static_cast<long>(ahead) >= FD_SETSIZE) {
        connecting.fetch_sub(1);
        GiveSlot();
        Fail("connect", 0, 0, BeyondSelectText(next + static_cast<int>(ahead)));
        errno = EMFILE;
        return -1;
    }
    const int rc = Real().connect(ctx);
    connecting.fetch_sub(1);
    KeepErrno keep;
    if (rc == -1) {
        // libmodbus has closed the socket of a connect that failed.
        GiveSlot();
        Fail("connect", 0, 0, ConnectErrorText(errno));
    } else {
        KeepSlot(ctx);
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

// Every I/O call of modbus.h, generated from the installed header.
#include "modbus_watch_calls.inc"

}  // extern "C"

LinkWatch::LinkWatch()
{
    this_link = ThreadLink();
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
    // would land: it still would.
    if (!this_link.connect_called) {
        const int next = LowestFreeDescriptor();
        if (next >= FD_SETSIZE) return LinkFailure{"connect", 0, 0, BeyondSelectText(next)};
    }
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

std::vector<std::string> UnwatchedCalls(const std::vector<std::string>& imported)
{
#include "modbus_watch_names.inc"
    auto listed = [](const char* const* names, const std::string& name) {
        for (; *names != nullptr; ++names)
            if (name == *names) return true;
        return false;
    };
    std::vector<std::string> unwatched;
    for (const std::string& name : imported)
        if (name.rfind("modbus_", 0) == 0 && !listed(k_watched_names, name) &&
            !listed(k_harmless, name))
            unwatched.push_back(name);
    (void)k_unwrapped_io;
    return unwatched;
}

bool Interposed()
{
    void* in_process = dlsym(RTLD_DEFAULT, "modbus_connect");
    return in_process != nullptr && in_process != dlsym(RTLD_NEXT, "modbus_connect");
}

}  // namespace modbus_watch
