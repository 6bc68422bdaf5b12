/*
 * Publishes alarm changes to MQTT and turns acknowledgement messages back into calls on the alarm
 * output. The constructor subscribes, with one filter per device; Take sends each AlarmChanged of
 * a batch and passes over other happenings; Received takes a topic apart and acknowledges what it
 * names. Topic, Subscriptions and Received share one topic layout, so a change to one needs the
 * same change in the others.
 */
#include "outputs/mqtt/mqtt_alarms.h"

#include <charconv>
#include <cmath>

#include <json/value.h>
#include <json/writer.h>

#include "outputs/mqtt/mqtt_output.h"

MqttAlarms::MqttAlarms(std::shared_ptr<MqttOutput> mqtt, std::string prefix,
                       std::shared_ptr<AlarmOutput> alarms)
    : mqtt_(std::move(mqtt)), prefix_(std::move(prefix))
{
    // The handler holds its own prefix and a share of alarms instead of this, so it does not
    // depend on the life of this object. prefix_ is used because the parameter has been moved
    // from.
    for (const std::string& filter : Subscriptions(prefix_, alarms->book()))
        // Not retained ones: a retained acknowledgement would acknowledge again, at every
        // reconnect, whatever alarm is raised then.
        mqtt_->Subscribe(
            filter, 1,
            [prefix = prefix_, alarms](const std::string& topic, const std::string&) {
                Received(prefix, *alarms, topic);
            },
            false);
}

std::string MqttAlarms::Topic(const std::string& prefix, uint32_t device, const std::string& alarm)
{
    return prefix + std::to_string(device) + "/alarm/" + alarm;
}

std::string MqttAlarms::Payload(uint32_t device, const AlarmChanged& a)
{
    if (a.state == kCleared) return "";
    Json::Value v;
    v["device"] = device;
    v["alarm"] = a.alarm;
    v["signal"] = a.signal.empty() ? Json::Value() : Json::Value(a.signal);
    // JSON has no NaN or infinity, so such a value goes out as null.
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

void MqttAlarms::Take(const std::vector<Happening>& batch)
{
    for (const Happening& h : batch)
        if (const auto* a = std::get_if<AlarmChanged>(&h.body))
            mqtt_->Publish(Topic(prefix_, h.device, a->alarm), Payload(h.device, *a), 1, true);
}

std::vector<std::string> MqttAlarms::Subscriptions(const std::string& prefix, const AlarmBook& book)
{
    std::vector<std::string> topics;
    for (uint32_t id : book.Devices()) topics.push_back(prefix + std::to_string(id) + "/alarm/+/ack");
    return topics;
}

void MqttAlarms::Received(const std::string& prefix, AlarmOutput& alarms, const std::string& topic)
{
    // PREFIX<id>/alarm/NAME/ack
    if (topic.compare(0, prefix.size(), prefix) != 0) return;
    // For prefix dh/ and topic dh/7/alarm/Hot/ack, rest is 7/alarm/Hot/ack, the id is 7 and tail
    // is /alarm/Hot/ack, which leaves Hot.
    const std::string rest = topic.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return;
    uint32_t device = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + slash, device);
    if (r.ec != std::errc() || r.ptr != rest.data() + slash) return;
    const std::string kMiddle = "/alarm/", kEnd = "/ack";
    const std::string tail = rest.substr(slash);
    // The length is checked because the two parts can overlap: /alarm/ack starts with one and ends
    // with the other, and the name's length would then be 10 - 7 - 4, which wraps round.
    if (tail.compare(0, kMiddle.size(), kMiddle) != 0 ||
        tail.size() <= kMiddle.size() + kEnd.size() ||
        tail.compare(tail.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return;
    const std::string name = tail.substr(kMiddle.size(), tail.size() - kMiddle.size() - kEnd.size());
    if (name.find('/') != std::string::npos) return;
    alarms.Acknowledge(device, name, "mqtt");
}
