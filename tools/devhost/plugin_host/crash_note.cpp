#include "plugin_host/crash_note.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <json/json.h>

namespace {

std::mutex types_mutex;
std::map<std::string, std::string>& PluginsByType()
{
    static std::map<std::string, std::string> plugins;
    return plugins;
}

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<int> events_fd{-1};
std::atomic<bool> installed{false};
// Set by the first thread in the handler: a second fault elsewhere at the same time waits for
// the first to end the process instead of writing into its lines.
std::atomic<bool> crashing{false};

// The call under way on this thread. Thread-locals of the executable need no allocation on
// first use, so the handler may read them.
thread_local const DeviceCrashText* current_device = nullptr;
thread_local const char* current_call = nullptr;

// The handler's own stack, per thread, so that a fault of an exhausted stack is reported too.
struct AltStack {
    void* memory = nullptr;
    AltStack()
    {
        const std::size_t size = 64 * 1024;
        memory = std::malloc(size);
        if (memory == nullptr) return;
        stack_t st{};
        st.ss_sp = memory;
        st.ss_size = size;
        if (sigaltstack(&st, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~AltStack()
    {
        if (memory == nullptr) return;
        stack_t st{};
        st.ss_flags = SS_DISABLE;
        sigaltstack(&st, nullptr);
        std::free(memory);
    }
    AltStack(const AltStack&) = delete;
    AltStack& operator=(const AltStack&) = delete;
};

void EnsureAltStack()
{
    thread_local AltStack stack;
    (void)stack;
}

void Put(int fd, const char* text, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void Put(int fd, const char* text)
{
    Put(fd, text, std::strlen(text));
}

// The zone's offset from UTC when the handler was installed, in seconds: the handler cannot
// ask for it (localtime is not async-signal-safe), so a crash after a change of summer time
// gives a "t" off by that hour, with the offset that was right at the start.
long zone_offset_s = 0;

// Appends n digits of v to out.
// The decimal digits of v, as many as it takes; out holds at least 10.
std::size_t Decimal(char* out, uint32_t v)
{
    char reversed[10];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    return n;
}

char* Digits(char* out, long v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + n;
}

// Now as the events write it: 2026-12-18T11:39:21.461+08:00, from the clock alone.
std::size_t NowText(char* out)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + zone_offset_s;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long d = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
    const long m = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
    const long y = static_cast<long>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    char* p = out;
    p = Digits(p, y, 4);
    *p++ = '-';
    p = Digits(p, m, 2);
    *p++ = '-';
    p = Digits(p, d, 2);
    *p++ = 'T';
    p = Digits(p, static_cast<long>(secs / 3600), 2);
    *p++ = ':';
    p = Digits(p, static_cast<long>(secs / 60 % 60), 2);
    *p++ = ':';
    p = Digits(p, static_cast<long>(secs % 60), 2);
    *p++ = '.';
    p = Digits(p, ts.tv_nsec / 1000000, 3);
    const long offset_min = (zone_offset_s < 0 ? -zone_offset_s : zone_offset_s) / 60;
    *p++ = zone_offset_s < 0 ? '-' : '+';
    p = Digits(p, offset_min / 60, 2);
    *p++ = ':';
    p = Digits(p, offset_min % 60, 2);
    return static_cast<std::size_t>(p - out);
}

const char* SignalName(int sig)
{
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "a signal";
    }
}

void OnCrash(int sig)
{
    const int saved_errno = errno;
    if (!crashing.exchange(true)) {
        const DeviceCrashText* device = current_device;
        const char* call = current_call;
        if (device != nullptr && call != nullptr) {
            Put(2, "devhost: crash: ");
            Put(2, SignalName(sig));
            Put(2, " in the ");
            Put(2, call);
            Put(2, " call of ");
            char id[10];
            Put(2, "device ");
            Put(2, id, Decimal(id, device->device()));
            Put(2, device->who_tail().data(), device->who_tail().size());
            Put(2, "\n");
        } else {
            Put(2, "devhost: crash: ");
            Put(2, SignalName(sig));
            Put(2, " outside any plug-in call\n");
        }
        Put(2, "devhost: backtrace:\n");
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, 2);
        const int events = events_fd.load();
        if (events >= 0) {
            // One whole line in one write: the events file is appended to.
            char line[1024];
            std::size_t len = 0;
            auto add = [&](const char* text, std::size_t k) {
                if (len + k < sizeof line) {
                    std::memcpy(line + len, text, k);
                    len += k;
                }
            };
            if (device != nullptr && call != nullptr) {
                char id[10];
                add("{\"event\":\"crash\",\"device\":", 26);
                add(id, Decimal(id, device->device()));
                add(device->event_tail().data(), device->event_tail().size());
                add(call, std::strlen(call));
                add("\",\"signal\":\"", 12);
            } else {
                add("{\"event\":\"crash\",\"device\":null,\"signal\":\"", 41);
            }
            add(SignalName(sig), std::strlen(SignalName(sig)));
            add("\",\"t\":\"", 7);
            char now[40];
            add(now, NowText(now));
            add("\"}\n", 3);
            Put(events, line, len);
        }
    } else {
        // Another thread reports; it ends the process.
        for (;;) pause();
    }
    // The signal's own end: the default action, raised again when the handler returns (a
    // fault repeats at its instruction; a raised signal is delivered once unblocked).
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

}  // namespace

void NotePluginOfType(const std::string& type, const std::string& plugin)
{
    std::lock_guard<std::mutex> lock(types_mutex);
    PluginsByType()[type] = plugin;
}

std::string PluginOfType(const std::string& type)
{
    std::lock_guard<std::mutex> lock(types_mutex);
    const auto it = PluginsByType().find(type);
    return it == PluginsByType().end() ? std::string() : it->second;
}

void InstallCrashHandler()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's own handler reports the fault, with more than this one could say.
    return;
#endif
    if (installed.exchange(true)) return;
    // backtrace() loads libgcc on its first use; that is not safe inside a handler.
    void* frames[4];
    (void)backtrace(frames, 4);
    EnsureAltStack();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) zone_offset_s = local.tm_gmtoff;
    struct sigaction sa {};
    sa.sa_handler = OnCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

void SetCrashEventsDescriptor(int fd)
{
    events_fd = fd;
}

DeviceCrashText::DeviceCrashText(uint32_t device, const std::string& type,
                                 const std::string& plugin)
    : device_(device)
{
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<const Texts>> made;
    const std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<const Texts>& texts = made[{type, plugin}];
    if (!texts) {
        Texts t;
        t.who_tail = " (type " + type + ", plug-in " +
                     (plugin.empty() ? std::string("unknown") : plugin) + ")";
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        t.event_tail = ",\"type\":" + Json::writeString(b, Json::Value(type)) +
                       ",\"plugin\":" + Json::writeString(b, Json::Value(plugin)) + ",\"call\":\"";
        texts = std::make_shared<const Texts>(std::move(t));
    }
    texts_ = texts;
}

InPluginCall::InPluginCall(const DeviceCrashText& device, const char* call)
    : outer_device_(current_device), outer_call_(current_call)
{
    if (installed.load()) EnsureAltStack();
    current_device = &device;
    current_call = call;
}

InPluginCall::~InPluginCall()
{
    current_device = outer_device_;
    current_call = outer_call_;
}
