#include "outputs/mqtt/mqtt_output.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "app/safe_open.h"
#include "app/secret_file.h"
#include "drive/progress.h"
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
// The leaves of a device's own topics, which a signal may not take in the flat layout.
const char* const kDeviceLeaves[] = {"values", "status", "meta", "alarm"};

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

std::string AlarmPayload(const Happening& h, const ThresholdState& t)
{
    Json::Value v;
    v["device"] = h.device;
    v["t"] = OffsetTimeText(h.at);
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

// What can be known before connecting: the TLS files are readable and make a client.
void CheckTlsFiles(const MqttOptions& o)
{
    if (!o.tls) return;
    // OpenSSL opens them by path and would wait on a FIFO: each is looked at first, without
    // waiting.
    for (const std::string* path : {&o.ca_path, &o.cert_path, &o.key_path}) {
        if (path->empty()) continue;
        const OpenResult r = OpenForReading(*path);
        if (!r.file) throw MqttError("cannot read the MQTT TLS file " + *path + ": " + r.refusal);
    }
    mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
    if (probe == nullptr) throw MqttError("cannot make an MQTT client");
    const int rc = mosquitto_tls_set(probe, o.ca_path.c_str(), nullptr,
                                     o.cert_path.empty() ? nullptr : o.cert_path.c_str(),
                                     o.key_path.empty() ? nullptr : o.key_path.c_str(), nullptr);
    mosquitto_destroy(probe);
    if (rc != MOSQ_ERR_SUCCESS)
        throw MqttError("cannot use the MQTT TLS files (--mqtt-ca " + o.ca_path +
                        (o.cert_path.empty() ? "" : ", --mqtt-cert " + o.cert_path) +
                        (o.key_path.empty() ? "" : ", --mqtt-key " + o.key_path) +
                        "): " + mosquitto_strerror(rc));
}

// In the flat layout a signal's name becomes a topic level: it must be one, and not one of the
// device's own.
void CheckFlatNames(const MqttOptions& o, const std::map<uint32_t, MqttDevice>& devices)
{
    if (o.layout != MqttOptions::Layout::Flat) return;
    for (const auto& d : devices)
        for (const SignalDefinition& s : d.second.signals->definitions()) {
            const std::string topic = o.prefix + std::to_string(d.first) + "/" + s.name;
            bool clash = s.name.find_first_of("/+#") != std::string::npos;
            for (const char* leaf : kDeviceLeaves) clash = clash || s.name == leaf;
            if (clash)
                throw MqttError("--mqtt-layout flat: signal \"" + s.name + "\" of device " +
                                std::to_string(d.first) + " cannot have the topic " + topic +
                                " (a signal's name there must not hold '/', '+' or '#', nor be "
                                "values, status, meta or alarm)");
        }
}

}  // namespace

MqttOutput::MqttOutput(const MqttOptions& options, const std::string& host_name,
                       std::map<uint32_t, MqttDevice> devices)
    : prefix_(options.prefix),
      host_name_(host_name),
      host_topic_(options.prefix + "_host/" + host_name),
      broker_(options.host + ":" + std::to_string(options.port)),
      host_(options.host),
      port_(options.port),
      client_id_(ClientId(host_name)),
      credentials_(CredentialsOf(options)),
      queue_limit_(options.queue_limit),
      queue_bytes_(options.queue_bytes),
      retain_(options.retain),
      flat_(options.layout == MqttOptions::Layout::Flat),
      tls_(options),
      discovery_prefix_(options.retain ? options.discovery_prefix : std::string()),
      configured_(std::move(devices))
{
    InitLibraryOnce();
    CheckTlsFiles(options);
    CheckFlatNames(options, configured_);
    if (!discovery_prefix_.empty()) WatchOwnDiscovery();
    connection_ = std::thread([this] { ConnectionLoop(); });
}

void MqttOutput::WatchOwnDiscovery()
{
    // The configs this host publishes: of the configuration's devices (not only those set up
    // so far, as the broker's retained configs come in before the devices are set up).
    std::set<std::string> ours;
    const DiscoveryContext dc{discovery_prefix_, prefix_, host_topic_, flat_};
    for (const auto& d : configured_)
        for (const SignalDefinition& sig : d.second.signals->definitions())
            ours.insert(DiscoveryFor(dc, d.first, d.second, sig).topic);
    // A retained config that names this host's topic for its availability and is none of
    // those was ours, for a device or signal since removed from the configuration: emptied,
    // so that Home Assistant drops the entity. Another host's configs name its own topic.
    Subscribe(discovery_prefix_ + "/sensor/+/+/config", 1,
              [this, ours](const std::string& topic, const std::string& payload) {
                  if (payload.empty() || ours.count(topic) != 0) return;
                  Json::CharReaderBuilder b;
                  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
                  Json::Value v;
                  std::string errors;
                  if (!reader->parse(payload.data(), payload.data() + payload.size(), &v,
                                     &errors) ||
                      !v.isObject() || !v["availability"].isArray() ||
                      v["availability"][0u]["topic"] != host_topic_ ||
                      v["unique_id"].asString().rfind("devhost_", 0) != 0)
                      return;
                  Publish(topic, "", 1, true);
              });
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

void MqttOutput::Enqueue(std::string topic, std::string payload, bool retain, int qos)
{
    Message m{next_seq_++, std::move(topic), std::move(payload), retain && retain_, qos, Kind::Data};
    const std::size_t bytes = m.Bytes();
    const std::size_t window = std::min(kWindow, queue_limit_);
    while (!pending_.empty() &&
           (pending_.size() + std::min(in_flight_.size(), window) >= queue_limit_ ||
            pending_bytes_ + bytes > queue_bytes_)) {
        pending_bytes_ -= pending_.front().Bytes();
        pending_.pop_front();
        ++dropped_;
    }
    pending_bytes_ += bytes;
    pending_bytes_peak_ = std::max(pending_bytes_peak_, pending_bytes_);
    pending_.push_back(std::move(m));
}

void MqttOutput::EnqueueState(std::string topic, std::string payload)
{
    // While the broker is away the next birth says the state of then; a queue of the changes
    // in between would only be sent to be overwritten.
    if (!connected_) return;
    Message m{next_seq_++, std::move(topic), std::move(payload), retain_, kQos, Kind::State};
    pending_bytes_ += m.Bytes();
    pending_bytes_peak_ = std::max(pending_bytes_peak_, pending_bytes_);
    state_pending_.push_back(std::move(m));
}

void MqttOutput::Publish(std::string topic, std::string payload, int qos, bool retain)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        Enqueue(std::move(topic), std::move(payload), retain, qos <= 0 ? 0 : 1);
    }
    wake_.notify_one();
}

void MqttOutput::Subscribe(std::string filter, int qos, MqttHandler handler, bool retained)
{
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.push_back(
        Subscription{std::move(filter), qos <= 0 ? 0 : 1, std::move(handler), retained});
    // Subscribed on the connection that is up now, if one is, by the connection thread; and
    // on every connection after.
    if (connected_) new_subscriptions_.push_back(subscriptions_.size() - 1);
}

void MqttOutput::SetStatus(uint32_t device, DeviceSeen& d, StatusState state, std::string reason,
                           std::chrono::system_clock::time_point at)
{
    if (d.status.state == state && d.status.reason == reason && !d.status.since.empty()) return;
    if (d.status.state != state || d.status.since.empty()) d.status.since = OffsetTimeText(at);
    d.status.state = state;
    d.status.reason = std::move(reason);
    if (d.driven) EnqueueState(DeviceTopic(device, "status"), StatusPayload(d.status, host_name_));
}

void MqttOutput::Take(const std::vector<Happening>& batch)
{
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        for (const Happening& h : batch) {
            std::visit(
                Overloaded{
                    [&](const RoundRecord& r) {
                        DeviceSeen& d = devices_[h.device];
                        const uint64_t round = ++d.rounds;
                        if (!d.shaped && !r.values.empty()) {
                            d.shape = ShapeOf(d.description, r.values);
                            d.shaped = true;
                        }
                        if (flat_ && !r.values.empty()) {
                            for (std::size_t i = 0; i < r.values.size(); ++i)
                                if (std::isfinite(r.values[i].value))
                                    Enqueue(prefix_ + std::to_string(h.device) + "/" +
                                                r.values[i].name,
                                            ShortestText(r.values[i].value), false);
                        } else {
                            Enqueue(DeviceTopic(h.device, "values"),
                                    ValuesPayload(h, r, round, d.shape, d.stale || d.round_stale),
                                    false);
                        }
                        d.round_stale = false;
                        added = true;
                    },
                    [&](const ThresholdState& t) {
                        // Alarms start inactive: the first report of an inactive alarm changes
                        // nothing.
                        auto& alarms = devices_[h.device].alarms;
                        const auto it = alarms.find(t.alarm_id);
                        const bool before = it != alarms.end() && it->second;
                        alarms[t.alarm_id] = t.active;
                        if (before == t.active) return;
                        Enqueue(DeviceTopic(h.device, "alarm"), AlarmPayload(h, t), false);
                        added = true;
                    },
                    [&](const PollDone& p) {
                        DeviceSeen& d = devices_[h.device];
                        // The poll that made it stale has ended: no longer stale, but the
                        // round it brings (next in the batch) was read while it was.
                        d.round_stale = d.stale;
                        d.stale = false;
                        if (p.completed) {
                            d.reached = true;
                            SetStatus(h.device, d, StatusState::Ok, "{}", h.at);
                        } else {
                            SetStatus(h.device, d,
                                      d.reached ? StatusState::Failing : StatusState::NeverReached,
                                      FailureReasonJson(p), h.at);
                        }
                        added = true;
                    },
                    [&](const DeviceSetUp& s) {
                        DeviceSeen& d = devices_[h.device];
                        d.driven = true;
                        // What it is set up as now: a reload may have changed it since the
                        // start, or added it.
                        const auto c = configured_.find(h.device);
                        d.description.type = s.type;
                        d.description.ip = s.ip;
                        d.description.port = s.port;
                        if (s.signal_map)
                            d.description.signals = s.signal_map;
                        else if (c != configured_.end())
                            d.description.signals = c->second.signals;
                        d.status = MqttStatus{StatusState::NeverReached, "{}", OffsetTimeText(h.at)};
                        // Said now when connected; otherwise the birth says it.
                        EnqueueState(DeviceTopic(h.device, "status"),
                                     StatusPayload(d.status, host_name_));
                        EnqueueState(DeviceTopic(h.device, "meta"),
                                     MetaPayload(h.device, d.description, host_name_));
                        if (!discovery_prefix_.empty()) {
                            const DiscoveryContext dc{discovery_prefix_, prefix_, host_topic_, flat_};
                            for (const SignalDefinition& sig : d.description.signals->definitions()) {
                                DiscoveryConfig cfg = DiscoveryFor(dc, h.device, d.description, sig);
                                EnqueueState(std::move(cfg.topic), std::move(cfg.payload));
                            }
                        }
                        added = true;
                    },
                    [&](const DeviceStale& s) {
                        MarkStale(h.device, s.stale, s.since_poll_s);
                        added = true;
                    },
                    [&](const DeviceRemoved& r) {
                        // A device a reload removed: its retained status, meta and discovery
                        // configs are emptied, so that no subscriber (nor Home Assistant) keeps
                        // a device that is not there. A replaced one says itself anew when set
                        // up again.
                        const auto it = devices_.find(h.device);
                        if (it == devices_.end()) return;
                        if (!r.replaced && it->second.driven) {
                            EnqueueState(DeviceTopic(h.device, "status"), "");
                            EnqueueState(DeviceTopic(h.device, "meta"), "");
                            if (!discovery_prefix_.empty()) {
                                const DiscoveryContext dc{discovery_prefix_, prefix_, host_topic_,
                                                          flat_};
                                for (const SignalDefinition& sig :
                                     it->second.description.signals->definitions())
                                    EnqueueState(DiscoveryFor(dc, h.device,
                                                              it->second.description, sig)
                                                     .topic,
                                                 "");
                            }
                            added = true;
                        }
                        devices_.erase(it);
                    },
                    [&](const auto&) {},
                },
                h.body);
        }
    }
    if (added) wake_.notify_one();
}

void MqttOutput::NoteStale(uint32_t device, bool stale, double since_poll_s)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        MarkStale(device, stale, since_poll_s);
    }
    wake_.notify_one();
}

void MqttOutput::MarkStale(uint32_t device, bool stale, double since_poll_s)
{
    DeviceSeen& d = devices_[device];
    d.stale = stale;
    if (!stale) return;  // back from stale: its next poll says what it is now
    char reason[64];
    std::snprintf(reason, sizeof reason, "{\"since_poll_s\":%.1f}", since_poll_s);
    SetStatus(device, d, StatusState::Stale, reason, std::chrono::system_clock::now());
}

bool MqttOutput::NextBirthMessage(Message& m)
{
    if (birth_host_due_) {
        birth_host_due_ = false;
        m = Message{next_seq_++, host_topic_, "online", retain_, kQos, Kind::State};
        return true;
    }
    while (birth_due_) {
        auto it = devices_.lower_bound(birth_device_);
        while (it != devices_.end() && !it->second.driven) ++it;
        if (it == devices_.end()) {
            birth_due_ = false;
            return false;
        }
        if (it->first != birth_device_) {
            birth_device_ = it->first;
            birth_part_ = 0;
        }
        const DeviceSeen& d = it->second;
        const std::size_t part = birth_part_++;
        const auto& signals = d.description.signals->definitions();
        const std::size_t discovery = discovery_prefix_.empty() ? 0 : signals.size();
        if (part == 0) {
            m = Message{next_seq_++, DeviceTopic(it->first, "status"),
                        StatusPayload(d.status, host_name_), retain_, kQos, Kind::State};
            return true;
        }
        if (part == 1) {
            m = Message{next_seq_++, DeviceTopic(it->first, "meta"),
                        MetaPayload(it->first, d.description, host_name_), retain_, kQos,
                        Kind::State};
            return true;
        }
        if (part < 2 + discovery) {
            DiscoveryConfig c = DiscoveryFor(
                DiscoveryContext{discovery_prefix_, prefix_, host_topic_, flat_}, it->first,
                d.description, signals[part - 2]);
            m = Message{next_seq_++, std::move(c.topic), std::move(c.payload), retain_, kQos,
                        Kind::State};
            return true;
        }
        // This device is said; on to the next.
        if (it->first == UINT32_MAX) {
            birth_due_ = false;
            return false;
        }
        birth_device_ = it->first + 1;
        birth_part_ = 0;
    }
    return false;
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
        if (!said_down_) {
            said_down_ = true;
            std::string why;
            if (!ever_connected_ && !last_error_log_.empty()) {
                why = " (" + last_error_log_ + ")";
                if (tls_.tls && last_error_log_.find("certificate") != std::string::npos)
                    why += ": the broker's certificate must be signed by the CA of --mqtt-ca " +
                           tls_.ca_path + " and name " + host_;
            }
            Progress(std::string("mqtt: ") +
                     (ever_connected_ ? "lost the broker " : "broker not reachable: ") + broker_ +
                     why + "; polling goes on, queueing up to " + std::to_string(queue_limit_) +
                     " message(s) or " + std::to_string(queue_bytes_) +
                     " bytes and reconnecting");
        }
        // Nothing will be delivered at the end of a run while the broker is away.
        if (closing_) return;
        wake_.wait_for(lock, std::chrono::seconds(delay), [this] { return stop_ || closing_; });
        if (stop_) return;
        delay = std::min(delay * 2, kReconnectMaxSeconds);
    }
}

bool MqttOutput::SetUpClient(mosquitto* client, std::string& error)
{
    static const char kOffline[] = "offline";
    int rc = mosquitto_will_set(client, host_topic_.c_str(), sizeof kOffline - 1, kOffline, kQos,
                                retain_);
    if (rc == MOSQ_ERR_SUCCESS && credentials_)
        rc = mosquitto_username_pw_set(client, credentials_->user.c_str(),
                                       credentials_->password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && tls_.tls) {
        rc = mosquitto_tls_set(client, tls_.ca_path.c_str(), nullptr,
                               tls_.cert_path.empty() ? nullptr : tls_.cert_path.c_str(),
                               tls_.key_path.empty() ? nullptr : tls_.key_path.c_str(), nullptr);
        // The broker's certificate must chain to the CA and name the host we asked for.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) error = mosquitto_strerror(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttOutput::RunConnection()
{
    mosquitto* client = mosquitto_new(client_id_.c_str(), true, this);
    if (client == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connecting_ = true;
    }
    std::string error;
    int rc = SetUpClient(client, error) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_INVAL;
    mosquitto_connect_callback_set(client, &MqttOutput::OnConnect);
    mosquitto_publish_callback_set(client, &MqttOutput::OnPublish);
    mosquitto_message_callback_set(client, &MqttOutput::OnMessage);
    mosquitto_log_callback_set(client, &MqttOutput::OnLog);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(client, host_.c_str(), port_, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rc == MOSQ_ERR_TLS && last_error_log_.empty())
            last_error_log_ = "TLS handshake failed";
        else if (last_error_log_.empty() && !error.empty())
            last_error_log_ = error;
    }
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
    } else if (rc == MOSQ_ERR_TLS) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_error_log_.empty()) last_error_log_ = "TLS handshake failed";
    }
    mosquitto_destroy(client);
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_ = false;
    wake_.notify_all();
}

void MqttOutput::SendWhatFits(mosquitto* client)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t window = std::min(kWindow, queue_limit_);
    if (connected_ && !new_subscriptions_.empty()) {
        std::vector<std::pair<std::string, int>> filters;
        for (const std::size_t i : new_subscriptions_)
            filters.emplace_back(subscriptions_[i].filter, subscriptions_[i].qos);
        new_subscriptions_.clear();
        lock.unlock();
        for (const auto& f : filters) mosquitto_subscribe(client, nullptr, f.first.c_str(), f.second);
        lock.lock();
    }
    while (connected_ && in_flight_.size() < window) {
        Message m;
        if (NextBirthMessage(m)) {
            pending_bytes_ += m.Bytes();
        } else if (!state_pending_.empty()) {
            m = std::move(state_pending_.front());
            state_pending_.pop_front();
        } else if (!pending_.empty()) {
            m = std::move(pending_.front());
            pending_.pop_front();
        } else {
            break;
        }
        // Not under our lock: libmosquitto takes its own locks, and ours is taken in its
        // callbacks. The acknowledgement is handled on this thread, in mosquitto_loop, so it
        // cannot come before the message is filed below.
        lock.unlock();
        int mid = 0;
        const int rc = mosquitto_publish(client, &mid, m.topic.c_str(),
                                         static_cast<int>(m.payload.size()), m.payload.data(),
                                         m.qos, m.retain);
        lock.lock();
        if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8) {
            // A topic or payload no broker takes (a name from another part's Publish): sent
            // again it would block the queue for ever.
            pending_bytes_ -= m.Bytes();
            ++dropped_;
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            (m.kind == Kind::State ? state_pending_ : pending_).push_front(std::move(m));
            return;
        }
        if (m.qos == 0) {
            // No acknowledgement comes for QoS 0: handed over is all there is.
            pending_bytes_ -= m.Bytes();
            ++published_;
            continue;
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
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
        if (it->kind == Kind::State) {
            if (closing_) {
                state_pending_.push_front(std::move(*it));
                continue;
            }
            // The next birth says it again, as it is then.
            pending_bytes_ -= it->Bytes();
            continue;
        }
        pending_.push_front(std::move(*it));
    }
}

void MqttOutput::OnConnect(mosquitto* client, void* self_ptr, int rc)
{
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::vector<std::pair<std::string, int>> filters;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connecting_ = false;
        self->wake_.notify_all();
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
            Progress("mqtt: connected to " + self->broker_ + ", host status at " +
                     self->host_topic_);
        self->said_down_ = false;
        self->refused_said_ = false;
        self->ever_connected_ = true;
        self->last_error_log_.clear();
        // First on every connection: the birth, replacing the last will the broker may hold
        // from an earlier connection and whatever another host or a restart left retained.
        for (const Message& m : self->state_pending_) self->pending_bytes_ -= m.Bytes();
        self->state_pending_.clear();
        self->birth_host_due_ = true;
        self->birth_due_ = true;
        self->birth_device_ = 0;
        self->birth_part_ = 0;
        for (const Subscription& s : self->subscriptions_) filters.emplace_back(s.filter, s.qos);
        self->new_subscriptions_.clear();
    }
    for (const auto& f : filters) mosquitto_subscribe(client, nullptr, f.first.c_str(), f.second);
}

void MqttOutput::OnPublish(mosquitto*, void* self_ptr, int mid)
{
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    const auto it = self->in_flight_.find(mid);
    if (it != self->in_flight_.end()) {
        self->pending_bytes_ -= it->second.Bytes();
        self->in_flight_.erase(it);
        ++self->published_;
    }
    self->wake_.notify_all();
}

void MqttOutput::OnMessage(mosquitto*, void* self_ptr, const mosquitto_message* message)
{
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::vector<MqttHandler> handlers;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const Subscription& s : self->subscriptions_) {
            if (message->retain && !s.retained) continue;
            bool matches = false;
            if (mosquitto_topic_matches_sub(s.filter.c_str(), message->topic, &matches) ==
                    MOSQ_ERR_SUCCESS &&
                matches)
                handlers.push_back(s.handler);
        }
    }
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(std::max(0, message->payloadlen)));
    for (const MqttHandler& h : handlers) h(topic, payload);
}

void MqttOutput::OnLog(mosquitto*, void* self_ptr, int level, const char* text)
{
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    auto* self = static_cast<MqttOutput*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->last_error_log_ = text;
}

void MqttOutput::Close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    closing_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    // A short run may end while its first connection is still being made: that one is worth
    // the wait, a broker that is away is not.
    while (connecting_ && !connected_ && std::chrono::steady_clock::now() < deadline)
        wake_.wait_for(lock, std::chrono::milliseconds(20));
    // The devices first, then the host: a reader that sees the host offline has already been
    // told of each device. A birth under way goes first: it says what they were.
    // Away now, the broker gets none of the last statuses: they count as not delivered.
    std::size_t unsent = 0;
    if (!connected_) {
        unsent = 1;
        for (const auto& d : devices_) unsent += d.second.driven ? 1 : 0;
    }
    for (auto& d : devices_) {
        if (!d.second.driven) continue;
        d.second.status =
            MqttStatus{StatusState::Offline, "{}", OffsetTimeText(std::chrono::system_clock::now())};
        EnqueueState(DeviceTopic(d.first, "status"), StatusPayload(d.second.status, host_name_));
    }
    if (connected_) {
        Message m{next_seq_++, host_topic_, "offline", retain_, kQos, Kind::State};
        pending_bytes_ += m.Bytes();
        state_pending_.push_back(std::move(m));
    }
    wake_.notify_all();
    // A broker that is there gets what is queued; one that is away is not waited for.
    while ((!pending_.empty() || !state_pending_.empty() || !in_flight_.empty() || birth_due_ ||
            birth_host_due_) &&
           connected_ && std::chrono::steady_clock::now() < deadline)
        wake_.wait_for(lock, std::chrono::milliseconds(20));
    stop_ = true;
    lock.unlock();
    wake_.notify_all();
    if (connection_.joinable()) connection_.join();
    lock.lock();
    // Counted once the connection is gone: what it still had in flight is back in the queue.
    const std::size_t left = pending_.size() + state_pending_.size() + in_flight_.size() + unsent;
    undelivered_ = left + dropped_;
    const uint64_t dropped = dropped_;
    lock.unlock();
    if (left != 0)
        Progress("mqtt: " + std::to_string(left + dropped) + " message(s) not delivered: " +
                 std::to_string(left) + " unsent at the end of the run, " +
                 std::to_string(dropped) + " dropped");
}

MqttFigures MqttOutput::Figures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    MqttFigures f;
    f.connected = connected_;
    f.queued = pending_.size() + state_pending_.size() + in_flight_.size();
    f.queued_bytes = pending_bytes_;
    f.queued_bytes_peak = pending_bytes_peak_;
    f.queue_bytes_limit = queue_bytes_;
    f.published = published_;
    f.dropped = dropped_;
    f.undelivered = undelivered_;
    return f;
}
