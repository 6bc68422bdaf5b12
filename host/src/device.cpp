// The host's side of the device framework: the services a device calls, each reported to the
// controller's observer.
#include "KRVDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "HostObserver.h"

VDeviceInterface::~VDeviceInterface() = default;

KRVVDevice::KRVVDevice() = default;

KRVVDevice::~KRVVDevice() = default;

std::shared_ptr<HostObserver> KRVVDevice::Observer() const
{
    // The weak pointer is locked only while the observer is fetched, so a device never keeps its
    // controller alive. The result is null before Init, once the controller is gone, or when no
    // observer is set; every service below therefore tests it before reporting.
    if (auto controller = controller_.lock()) return controller->Observer();
    return nullptr;
}

void KRVVDevice::ReportError(const std::string& during, const std::string& message) const
{
    if (auto o = Observer()) o->OnError(*this, during, message);
}

bool KRVVDevice::LoadFromCache(const unsigned char* /*bytes*/, int /*len*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "LoadFromCache");
    // The base class knows no record format, so it accepts no record; a driver overrides this.
    return false;
}

int KRVVDevice::DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                                int& out_bytes)
{
    if (auto o = Observer()) o->OnDeviceIoControl(*this, command, in, in_len, out, out_len,
                                                  out_bytes, 0);
    return 0;
}

void KRVVDevice::RoundDone()
{
    if (auto o = Observer()) o->OnHostCall(*this, "RoundDone");
}

void KRVVDevice::Reset()
{
    if (auto o = Observer()) o->OnReset(*this);
}

int KRVVDevice::InitV(KRVVDevice* parent, unsigned int /*number*/, const Json::Value& /*config*/)
{
    parent_ = parent;
    if (auto o = Observer()) o->OnHostCall(*this, "InitV");
    return 1;
}

int KRVVDevice::Init(std::weak_ptr<KRVController> controller, unsigned int number,
                     const Json::Value& config)
{
    // Stored before the report, because Observer() reaches the observer through controller_.
    controller_ = std::move(controller);
    if (auto o = Observer()) o->OnInit(*this, number, config, 1);
    return 1;
}

int KRVVDevice::InitSetting(const Json::Value& config)
{
    // The host's own settings: whether the device's history goes to the controller database.
    int result = 1;
    // isObject comes first because jsoncpp raises when a member is looked up in an array, a string
    // or a number. An absent key leaves the setting as it was and still counts as success.
    if (config.isObject() && config.isMember("use_controller_db")) {
        const Json::Value& v = config["use_controller_db"];
        if (v.isBool())
            use_controller_db_ = v.asBool();
        else {
            // A present null, 1 or "true" also ends here: the earlier setting is kept and the
            // result is 0.
            ReportError("InitSetting", "\"use_controller_db\" must be true or false");
            result = 0;
        }
    }
    if (auto o = Observer()) o->OnInitSetting(*this, config, result);
    return result;
}

bool KRVVDevice::IsSupportDevice(const std::string& type) const
{
    return type == device_type_;
}

int KRVVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag)
{
    if (auto o = Observer()) o->OnSendSP(*this, data_type, data, len, flag);
    return 0;
}

int KRVVDevice::SendDelayData(int /*delay*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "SendDelayData");
    return 0;
}

int KRVVDevice::SendDoData(int /*channel*/, char /*value*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "SendDoData");
    return 0;
}

int KRVVDevice::ReadDi(int /*channel*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "ReadDi");
    return 0;
}

float KRVVDevice::ReadAi(int /*channel*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "ReadAi");
    return 0.0f;
}

std::string KRVVDevice::Get_SP_Value(unsigned int /*data_type*/, const std::string& /*name*/)
{
    if (auto o = Observer()) o->OnHostCall(*this, "Get_SP_Value");
    return std::string();
}

int KRVVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len)
{
    if (auto o = Observer()) o->OnSaveDeviceHistory(*this, data, len);
    return 0;
}

int KRVVDevice::CheckThreshold(const std::string& alarm_id, const std::string& signal_name,
                               const float& value, int flag)
{
    if (auto o = Observer()) o->OnCheckThreshold(*this, alarm_id, signal_name, value, flag);
    return 0;
}

int KRVVDevice::CheckThresholdBool(int level, const std::string& signal_name,
                                   const std::string& alarm_id, const std::string& value_text,
                                   const std::string& message, bool active, unsigned short flag)
{
    if (auto o = Observer())
        o->OnCheckThresholdBool(*this, level, signal_name, alarm_id, value_text, message, active,
                                flag);
    return 0;
}

bool KRVVDevice::CheckAOReport(const std::string& signal_id, float value)
{
    if (auto o = Observer()) o->OnCheckAOReport(*this, signal_id, value);
    return true;
}

bool KRVVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    bool fired = false;
    // Both comparisons are strict: with a limit of 50, a value of 50 fires neither an upper nor a
    // lower rule, and 50.5 fires only the upper one. NaN fires nothing. An empty list gives false
    // and is still reported.
    for (const rule_value& r : rules)
        if (r.upper ? r.value > r.limit : r.value < r.limit) fired = true;
    if (auto o = Observer()) o->OnDoBatchCheckThreshold(*this, rules, fired);
    return fired;
}

// ---------------------------------------------------------------------------------------------

KRVSocketDevice::KRVSocketDevice() = default;

KRVSocketDevice::~KRVSocketDevice()
{
    // The device owns its connected descriptor. Zero is a valid descriptor, so only negative
    // values mean "none".
    if (socket_handle_ >= 0) ::close(socket_handle_);
}

namespace {

// A whole number from min to max. jsoncpp holds a number past the signed 64-bit range as
// unsigned only, and raises when it is read as signed: ask it first what it can be read as.
bool WholeNumberIn(const Json::Value& v, uint64_t min, uint64_t max)
{
    // A real number without a fraction passes, so 502.0 is taken as 502, while 502.5, -1, true and
    // "502" are refused.
    if (!v.isIntegral() || !v.isUInt64()) return false;
    const uint64_t n = v.asUInt64();
    return n >= min && n <= max;
}

}  // namespace

int KRVSocketDevice::Init(std::weak_ptr<KRVController> controller, unsigned int number,
                          const Json::Value& config)
{
    controller_ = controller;
    std::string error;
    uint32_t data_id = 0;
    std::string ip;
    uint16_t port = 0;

    const Json::Value& id = config.isObject() ? config["data_id"] : Json::Value::nullSingleton();
    const Json::Value& ipv = config.isObject() ? config["ip"] : Json::Value::nullSingleton();
    const Json::Value& portv = config.isObject() ? config["port"] : Json::Value::nullSingleton();
    if (!config.isObject())
        error = "device configuration is not a JSON object";
    else if (id.isNull())
        error = "\"data_id\" is missing";
    else if (!WholeNumberIn(id, 0, std::numeric_limits<uint32_t>::max()))
        error = "\"data_id\" must be an integer from 0 to 4294967295";
    else if (ipv.isNull())
        error = "\"ip\" is missing";
    else if (!ipv.isString())
        error = "\"ip\" must be an IPv4 address text";
    else if (portv.isNull())
        error = "\"port\" is missing";
    else if (!WholeNumberIn(portv, 1, 65535))
        error = "\"port\" must be an integer from 1 to 65535";
    else {
        in_addr addr{};
        in6_addr addr6{};
        ip = ipv.asString();
        // A NUL inside the text would end it early for inet_pton and libmodbus alike.
        if (ip.empty() || ip.find('\0') != std::string::npos ||
            (::inet_pton(AF_INET, ip.c_str(), &addr) != 1 &&
             ::inet_pton(AF_INET6, ip.c_str(), &addr6) != 1))
            error = "\"ip\" must be an IPv4 address text or an IPv6 one, got \"" + ip + "\"";
        data_id = static_cast<uint32_t>(id.asUInt64());
        port = static_cast<uint16_t>(portv.asUInt64());
    }

    const int result = error.empty() ? 1 : 0;
    if (result) {
        data_id_ = data_id;
        device_ip_ = ip;
        device_port_ = port;
    } else {
        ReportError("Init", error);
    }
    if (auto o = Observer()) o->OnInit(*this, number, config, result);
    return result;
}

int KRVSocketDevice::process(int handle, unsigned char* data, int len)
{
    return process_data(handle, data, len);
}

void KRVSocketDevice::OnConnected(int handle)
{
    // From here on the device owns this handle. An earlier one is not closed here; StartSocket
    // does that before calling.
    socket_handle_ = handle;
    if (auto o = Observer()) o->OnHostCall(*this, "OnConnected");
}

int KRVSocketDevice::RefreshStatus()
{
    if (auto o = Observer()) o->OnHostCall(*this, "RefreshStatus");
    return 0;
}

// Connects, blocking until it succeeds or fails, and returns the new descriptor or -1. The present
// connection is replaced only after the new one stands, so a failed attempt leaves it usable.
int KRVSocketDevice::StartSocket(const std::string& ip, unsigned short port)
{
    if (auto o = Observer()) o->OnHostCall(*this, "StartSocket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        ReportError("StartSocket", "not an IPv4 address: \"" + ip + "\"");
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ReportError("StartSocket", std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Reported before the close, which could overwrite errno.
        ReportError("StartSocket", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    // Small frames go out at once instead of waiting for earlier data to be acknowledged. The
    // connection works without this option, so its result is ignored.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must precede OnConnected, which overwrites the handle and would leak the old descriptor.
    if (socket_handle_ >= 0) ::close(socket_handle_);
    OnConnected(fd);
    return fd;
}

int KRVSocketDevice::CloseSocket(int handle)
{
    if (auto o = Observer()) o->OnHostCall(*this, "CloseSocket");
    if (handle < 0) return -1;
    // Forgotten before closing, so that the destructor does not close the same number again after
    // the system has reused it. Closing some other handle leaves the device's own connection
    // alone.
    if (handle == socket_handle_) socket_handle_ = -1;
    return ::close(handle);
}

int KRVSocketDevice::SendSocketData(int handle, const unsigned char* data, unsigned int len)
{
    if (auto o = Observer()) o->OnHostCall(*this, "SendSocketData");
    if (handle < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into -1 instead of a SIGPIPE that would
    // end the process. The count can be short: 8 returned for a len of 12 means the last 4 bytes
    // were not sent.
    const ssize_t n = ::send(handle, data, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int KRVSocketDevice::SendSocketData(int handle,
                                    const std::vector<boost::asio::const_buffer>& buffers)
{
    if (auto o = Observer()) o->OnHostCall(*this, "SendSocketData");
    if (handle < 0) return -1;
    // Gathers the buffers into one send, in order and without copying, so their memory must stay
    // valid until the call returns. The const_cast is needed because iovec has no const form;
    // sendmsg only reads the bytes. Buffers of 7 and 5 bytes return 12 when all is sent.
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers)
        iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    const ssize_t n = ::sendmsg(handle, &msg, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}
