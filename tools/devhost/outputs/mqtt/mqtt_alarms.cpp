#include "outputs/mqtt/mqtt_alarms.h"

#include <charconv>
#include <cmath>

#include <json/value.h>
#include <json/writer.h>

MqttAlarms::MqttAlarms(std::string prefix, std::shared_ptr<AlarmOutput> alarms)
    : prefix_(std::move(prefix)), alarms_(std::move(alarms))
{
}

std::string MqttAlarms::Payload(uint32_t device, const AlarmChanged& a)
{
    if (a.state == kCleared) return "";
    Json::Value v;
    v["device"] = device;
    v["alarm"] = a.alarm;
    v["signal"] = a.signal.empty() ? Json::Value() : Json::Value(a.signal);
    v["value"] = a.value && std::isfinite(*a.value) ? Json::Value(*a.value) : Json::Value();
    v["limit"] = a.limit ? Json::Value(*a.limit) : Json::Value();
    v["level"] = a.level;
    v["state"] = a.state;
    v["change"] = a.change;
    v["since"] = a.since;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

void MqttAlarms::Messages(const Happening& h, std::vector<MqttOutgoing>& out)
{
    const auto* a = std::get_if<AlarmChanged>(&h.body);
    if (a == nullptr) return;
    out.push_back(MqttOutgoing{prefix_ + std::to_string(h.device) + "/alarm/" + a->alarm,
                               Payload(h.device, *a), true});
}

std::vector<std::string> MqttAlarms::Subscriptions() const
{
    // One filter per device: a prefix need not end a topic level, so "+" cannot stand for the id.
    std::vector<std::string> topics;
    for (uint32_t id : alarms_->book().Devices())
        topics.push_back(prefix_ + std::to_string(id) + "/alarm/+/ack");
    return topics;
}

void MqttAlarms::Received(const std::string& topic, const std::string& /*payload*/)
{
    // PREFIX<id>/alarm/NAME/ack
    if (topic.compare(0, prefix_.size(), prefix_) != 0) return;
    const std::string rest = topic.substr(prefix_.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return;
    uint32_t device = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + slash, device);
    if (r.ec != std::errc() || r.ptr != rest.data() + slash || slash == 0) return;
    const std::string kMiddle = "/alarm/", kEnd = "/ack";
    std::string tail = rest.substr(slash);
    if (tail.compare(0, kMiddle.size(), kMiddle) != 0 || tail.size() <= kMiddle.size() + kEnd.size() ||
        tail.compare(tail.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return;
    const std::string name =
        tail.substr(kMiddle.size(), tail.size() - kMiddle.size() - kEnd.size());
    if (name.find('/') != std::string::npos) return;
    alarms_->Acknowledge(device, name, "mqtt");
}
