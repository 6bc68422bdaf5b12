// What a part of devhost that speaks over the MQTT output's connection gives it: messages made
// from happenings, topics to subscribe to on every connection, and what to do with a message that
// comes in on them. The output owns the connection; a hook never touches it.
#pragma once

#include <string>
#include <vector>

#include "happenings/happening.h"

struct MqttOutgoing {
    std::string topic;
    std::string payload;
    bool retain = false;
};

class MqttHook {
public:
    virtual ~MqttHook() = default;
    // For every happening the output takes, under the output's lock: messages to queue. Must not
    // call back into the output.
    virtual void Messages(const Happening& h, std::vector<MqttOutgoing>& out) = 0;
    // Topic filters (QoS 1), subscribed to on every connection.
    virtual std::vector<std::string> Subscriptions() const = 0;
    // A message on one of them, on the connection's thread, without the output's lock held: the
    // hook may publish happenings (which come back to the output through Take).
    virtual void Received(const std::string& topic, const std::string& payload) = 0;
};
