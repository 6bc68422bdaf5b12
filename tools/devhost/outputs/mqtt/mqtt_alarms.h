// The alarms over MQTT: every change as a retained message at PREFIX<id>/alarm/NAME (an empty one,
// which removes the retained message, once an alarm is cleared and acknowledged), and
// PREFIX<id>/alarm/NAME/ack, which acknowledges it. Who may acknowledge is the broker's to say
// (its ACLs on the ack topics). An output on the fan-out of its own, beside the MQTT output whose
// connection it uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "happenings/alarm_book.h"
#include "outputs/output.h"

class MqttOutput;

class MqttAlarms : public Output {
public:
    // Subscribes to the ack topics of every device with alarms at once (on every connection).
    MqttAlarms(std::shared_ptr<MqttOutput> mqtt, std::string prefix,
               std::shared_ptr<AlarmOutput> alarms);

    void Take(const std::vector<Happening>& batch) override;

    // The topic of an alarm's retained message.
    static std::string Topic(const std::string& prefix, uint32_t device, const std::string& alarm);
    // The retained payload of one change: the alarm as JSON, empty when cleared.
    static std::string Payload(uint32_t device, const AlarmChanged& a);
    // The ack topic filters of the devices: one per device, as a prefix need not end a topic
    // level, so that "+" cannot stand for the id.
    static std::vector<std::string> Subscriptions(const std::string& prefix, const AlarmBook& book);
    // A message on one of them: acknowledges the alarm it names, when it names one.
    static void Received(const std::string& prefix, AlarmOutput& alarms, const std::string& topic);

private:
    const std::shared_ptr<MqttOutput> mqtt_;
    const std::string prefix_;
};
