// The alarms over MQTT: every change as a retained message at PREFIX<id>/alarm/NAME (an empty one,
// which removes the retained message, once an alarm is cleared and acknowledged), and
// PREFIX<id>/alarm/NAME/ack, which acknowledges it. Who may acknowledge is the broker's to say
// (its ACLs on the ack topics).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "happenings/alarm_book.h"
#include "outputs/mqtt/mqtt_hook.h"

class MqttAlarms : public MqttHook {
public:
    MqttAlarms(std::string prefix, std::shared_ptr<AlarmOutput> alarms);

    void Messages(const Happening& h, std::vector<MqttOutgoing>& out) override;
    std::vector<std::string> Subscriptions() const override;
    void Received(const std::string& topic, const std::string& payload) override;

    // The retained payload of one change: the alarm as JSON, empty when cleared.
    static std::string Payload(uint32_t device, const AlarmChanged& a);

private:
    const std::string prefix_;
    const std::shared_ptr<AlarmOutput> alarms_;
};
