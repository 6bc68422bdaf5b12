#include "outputs/mqtt/mqtt_output.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <json/value.h>
#include <json/writer.h>

#include "app/secret_file.h"
#include "drive/progress.h"
#include "happenings/failure_text.h"
#include "text/time_text.h"

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 10;
constexpr unsigned kReconnectMinSeconds = 1;
constexpr unsigned kReconnectMaxSeconds = 16;
constexpr int kLoopMs = 20;
// Messages handed to libmosquitto and not yet acknowledged; the rest wait in our own queue,
// where the oldest can still be dropped.
constexpr std::size_t kWindow = 20;
constexpr auto kCloseGrace = std::chrono::seconds(3);

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

void AppendNumber(std::string& out, uint64_t n)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

std::string ValuesPayload(const Happening& h, const RoundRecord& r, uint64_t round)
{
    if (r.values.empty() && r.known) {
        // 654 registers: written straight into the text, which costs the poll thread a small
        // part of what building a JSON tree of them would.
        std::string out;
        out.reserve(9000);
        out += "{\"device\":";
        AppendNumber(out, h.device);
        out += ",\"round\":";
        AppendNumber(out, round);
        out += ",\"stamp\":";
        out += r.stamp ? Json::valueToQuotedString(r.stamp->c_str()) : std::string("null");
        out += ",\"registers\":{";
        for (uint32_t a = kFirstRegister; a <= kLastRegister; ++a) {
            if (a != kFirstRegister) out += ',';
            out += '"';
            AppendNumber(out, a);
            out += "\":";
            AppendNumber(out, r.Register(static_cast<uint16_t>(a)));
        }
        out += "}}";
        return out;
    }
    Json::Value v;
    v["device"] = h.device;
    v["round"] = static_cast<Json::UInt64>(round);
    v["stamp"] = r.stamp ? Json::Value(*r.stamp) : Json::Value();
    if (!r.values.empty()) {
        Json::Value& values = v["values"];
        for (const SignalRef s : r.values) values[s.name] = s.value;
    } else {
        // A record devhost cannot read: its bytes, so nothing is lost.
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : *r.bytes) {
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 0x0f]);
        }
        v["data_type"] = r.data_type;
        v["hex"] = hex;
    }
    return Compact(v);
}

std::string AlarmPayload(const Happening& h, const ThresholdState& t)
{
    Json::Value v;
    v["device"] = h.device;
    v["t"] = LocalTimeText(h.at);
    v["alarm_id"] = t.alarm_id;
    v["signal"] = t.signal;
    v["level"] = t.level;
    v["active"] = t.active;
    v["value"] = t.value;
    v["message"] = t.message;
    return Compact(v);
}

}  // namespace

MqttCredentials ReadMqttCredentials(const std::string& path)
{
    std::string text;
    try {
        text = ReadSecretFile(path, "the MQTT credentials file");
    } catch (const SecretFileError& e) {
        throw MqttError(e.what());
    }
    std::istringstream in(text);
    MqttCredentials c;
    std::getline(in, c.user);
    std::getline(in, c.password);
    for (std::string* s : {&c.user, &c.password})
        if (!s->empty() && s->back() == '\r') s->pop_back();
    if (c.user.empty())
        throw MqttError("the MQTT credentials file " + path + " has no user name on its first line");
    return c;
}

namespace {

std::string ClientId(const std::string& host_name)
{
    return "devhost-" + std::to_string(getpid()) + "-" + host_name.substr(0, 40);
}

std::optional<MqttCredentials> CredentialsOf(const MqttOptions& options)
{
    if (options.auth_path.empty()) return std::nullopt;
    return ReadMqttCredentials(options.auth_path);
}

}  // namespace

MqttOutput::MqttOutput(const MqttOptions& options, const std::string& host_name)
    : prefix_(options.prefix),
      host_topic_(options.prefix + "_host/" + host_name),
      broker_(options.host + ":" + std::to_string(options.port)),
      host_(options.host),
      port_(options.port),
      client_id_(ClientId(host_name)),
      credentials_(CredentialsOf(options)),
      queue_limit_(options.queue_limit)
{
    InitLibraryOnce();
    connection_ = std::thread([this] { ConnectionLoop(); });
}

MqttOutput::~MqttOutput()
{
    // A run that stops early (bad input found after the output started) still says offline,
    // rather than leave its retained "online" behind.
    Close();
}

std::string MqttOutput::DeviceTopic(uint32_t data_id, const char* leaf) const
{
    return prefix_ + std::to_string(data_id) + "/" + leaf;
}

void MqttOutput::Enqueue(std::string topic, std::string payload, bool retain)
{
    const std::size_t window = std::min(kWindow, queue_limit_);
    while (!pending_.empty() && pending_.size() + std::min(in_flight_.size(), window) >= queue_limit_) {
        pending_.pop_front();
        ++dropped_;
    }
    pending_.push_back(Message{next_seq_++, std::move(topic), std::move(payload), retain});
}

void MqttOutput::Take(const std::vector<Happening>& batch)
{
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        for (const Happening& h : batch) {
            std::visit(Overloaded{
                           [&](const RoundRecord& r) {
                               const uint64_t round = ++devices_[h.device].rounds;
                               Enqueue(DeviceTopic(h.device, "values"),
                                       ValuesPayload(h, r, round), false);
                               added = true;
                           },
                           [&](const ThresholdState& t) {
                               // Alarms start inactive: the first report of an inactive
                               // alarm changes nothing.
                               auto& alarms = devices_[h.device].alarms;
                               const auto it = alarms.find(t.alarm_id);
                               const bool before = it != alarms.end() && it->second;
                               alarms[t.alarm_id] = t.active;
                               if (before == t.active) return;
                               Enqueue(DeviceTopic(h.device, "alarm"), AlarmPayload(h, t), false);
                               added = true;
                           },
                           [&](const PollDone& p) {
                               std::string status =
                                   p.completed ? "online" : "failing: " + FailureCause(p);
                               std::string& last = devices_[h.device].status;
                               // A new reason for the same failing is news too; the same
                               // reason again is not.
                               if (status == last) return;
                               last = status;
                               Enqueue(DeviceTopic(h.device, "status"), std::move(status), true);
                               added = true;
                           },
                           [&](const DeviceStale& s) {
                               // Back from stale: its next poll says what it is now.
                               if (!s.stale) return;
                               char text[64];
                               std::snprintf(text, sizeof text,
                                             "stale: last poll started %.1f s ago",
                                             s.since_poll_s);
                               devices_[h.device].status = text;
                               Enqueue(DeviceTopic(h.device, "status"), text, true);
                               added = true;
                           },
                           [&](const auto&) {},
                       },
                       h.body);
        }
    }
    if (added) wake_.notify_one();
}

void MqttOutput::ConnectionLoop()
{
    unsigned delay = kReconnectMinSeconds;
    for (;;) {
        RunConnection();
        std::unique_lock<std::mutex> lock(mutex_);
        const bool was_up = connected_;
        connected_ = false;
        RequeueInFlight();
        if (stop_) return;
        if (was_up) delay = kReconnectMinSeconds;
        if (!said_down_ && !closing_) {
            said_down_ = true;
            Progress(std::string("mqtt: ") +
                     (ever_connected_ ? "lost the broker " : "broker not reachable: ") + broker_ +
                     "; polling goes on, queueing up to " + std::to_string(queue_limit_) +
                     " message(s) and reconnecting");
        }
        // Nothing will be delivered at the end of a run while the broker is away.
        if (closing_) return;
        wake_.wait_for(lock, std::chrono::seconds(delay), [this] { return stop_ || closing_; });
        if (stop_) return;
        delay = std::min(delay * 2, kReconnectMaxSeconds);
    }
}

void MqttOutput::RunConnection()
{
    mosquitto* client = mosquitto_new(client_id_.c_str(), true, this);
    if (client == nullptr) return;
    const char kOffline[] = "offline";
    int rc = mosquitto_will_set(client, host_topic_.c_str(), sizeof kOffline - 1, kOffline, kQos,
                                true);
    if (rc == MOSQ_ERR_SUCCESS && credentials_)
        rc = mosquitto_username_pw_set(client, credentials_->user.c_str(),
                                       credentials_->password.c_str());
    mosquitto_connect_callback_set(client, &MqttOutput::OnConnect);
    mosquitto_publish_callback_set(client, &MqttOutput::OnPublish);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(client, host_.c_str(), port_, kKeepAliveSeconds);
    while (rc == MOSQ_ERR_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
        }
        SendWhatFits(client);
        // Short, so that new messages go out soon after Take queued them.
        rc = mosquitto_loop(client, kLoopMs, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        // Stopping: a clean DISCONNECT, so the broker does not send the last will.
        mosquitto_disconnect(client);
        for (int i = 0; i < 5 && mosquitto_loop(client, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
    }
    mosquitto_destroy(client);
}

void MqttOutput::SendWhatFits(mosquitto* client)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t window = std::min(kWindow, queue_limit_);
    while (connected_ && !pending_.empty() && in_flight_.size() < window) {
        Message m = std::move(pending_.front());
        pending_.pop_front();
        // Not under our lock: libmosquitto takes its own locks, and ours is taken in its
        // callbacks. The acknowledgement is handled on this thread, in mosquitto_loop, so it
        // cannot come before the message is filed below.
        lock.unlock();
        int mid = 0;
        const int rc = mosquitto_publish(client, &mid, m.topic.c_str(),
                                         static_cast<int>(m.payload.size()), m.payload.data(),
                                         kQos, m.retain);
        lock.lock();
        if (rc != MOSQ_ERR_SUCCESS) {
            pending_.push_front(std::move(m));
            return;
        }
        in_flight_.emplace(mid, std::move(m));
    }
}

void MqttOutput::RequeueInFlight()
{
    if (in_flight_.empty()) return;
    std::vector<Message> back;
    for (auto& f : in_flight_) back.push_back(std::move(f.second));
    in_flight_.clear();
    std::sort(back.begin(), back.end(),
              [](const Message& a, const Message& b) { return a.seq < b.seq; });
    for (auto it = back.rbegin(); it != back.rend(); ++it) pending_.push_front(std::move(*it));
}

void MqttOutput::OnConnect(mosquitto*, void* self_ptr, int rc)
{
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (rc != 0) {
        // The broker closes the connection after a refusal; the loop backs off and retries.
        if (!self->refused_said_) {
            self->refused_said_ = true;
            self->said_down_ = true;
            Progress("mqtt: broker " + self->broker_ + " refused the connection: " +
                     mosquitto_connack_string(rc) + "; retrying");
        }
        return;
    }
    self->connected_ = true;
    if (self->said_down_)
        Progress("mqtt: broker " + self->broker_ + " is back; " +
                 std::to_string(self->pending_.size()) + " message(s) waiting, " +
                 std::to_string(self->dropped_) + " dropped so far");
    else if (!self->ever_connected_)
        Progress("mqtt: connected to " + self->broker_ + ", host status at " + self->host_topic_);
    self->said_down_ = false;
    self->refused_said_ = false;
    self->ever_connected_ = true;
    // First on every connection: the host's status, replacing the last will the broker may
    // hold from an earlier connection.
    self->pending_.push_front(Message{self->next_seq_++, self->host_topic_, "online", true});
}

void MqttOutput::OnPublish(mosquitto*, void* self_ptr, int mid)
{
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->in_flight_.erase(mid) != 0) ++self->published_;
    self->wake_.notify_all();
}

void MqttOutput::Close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    for (const auto& d : devices_) Enqueue(DeviceTopic(d.first, "status"), "offline", true);
    Enqueue(host_topic_, "offline", true);
    closing_ = true;
    wake_.notify_all();
    // A broker that is there gets what is queued; one that is away is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    while ((!pending_.empty() || !in_flight_.empty()) && connected_ &&
           std::chrono::steady_clock::now() < deadline)
        wake_.wait_for(lock, std::chrono::milliseconds(20));
    const std::size_t left = pending_.size() + in_flight_.size();
    stop_ = true;
    lock.unlock();
    wake_.notify_all();
    if (connection_.joinable()) connection_.join();
    if (left != 0)
        Progress("mqtt: " + std::to_string(left) + " message(s) not delivered at the end of the run");
}

MqttFigures MqttOutput::Figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    MqttFigures f;
    f.connected = connected_;
    f.queued = pending_.size() + in_flight_.size();
    f.published = published_;
    f.dropped = dropped_;
    return f;
}
