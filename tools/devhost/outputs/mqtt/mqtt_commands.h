// Commands and queries over MQTT (--mqtt-commands): devhost subscribes to PREFIX+/command
// (QoS 1) and answers every request on PREFIX<id>/command/result (QoS 1, not retained) with the
// request's "id" echoed. A client that connects with MQTT 5 and gives a response topic gets the
// answer there as well, with its correlation data.
//
// A request: {"id": any JSON, "code": N, "payload": any JSON} for a command (DeviceIoControl;
// the payload passed as its JSON text), or {"id": ..., "query": NAME} for a query (Get_Value).
// Access control is the broker's: whoever may publish to PREFIX<id>/command may command that
// device, so the broker's ACL must grant that topic to the operators only.
//
// The commands know the connection only through MqttCommandLink, so that they stay apart from
// the MQTT output and can be moved onto its connection once that carries MQTT 5 properties.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/options.h"
#include "drive/control_desk.h"

// Where an answer goes besides the result topic: an MQTT 5 request's response topic and
// correlation data.
struct MqttReplyTo {
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation_data;
};

// Subscribe + on-message + publish: what the commands need of an MQTT connection.
class MqttCommandLink {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload,
                                       const MqttReplyTo& reply_to)>;
    virtual ~MqttCommandLink() = default;
    // On every connection from now on. The handler runs on the connection's thread and must
    // return quickly.
    virtual void Subscribe(const std::string& filter, int qos, Handler handler) = 0;
    // From any thread; correlation data goes with it when given (MQTT 5).
    virtual void Publish(const std::string& topic, const std::string& payload, int qos,
                         const std::optional<std::string>& correlation_data) = 0;
};

// A link of its own: one MQTT 5 connection to the --mqtt broker (same credentials), with
// libmosquitto's own thread, reconnecting by itself. Throws MqttError when the client cannot be
// set up.
std::unique_ptr<MqttCommandLink> MakeMqttCommandLink(const MqttOptions& options,
                                                      const std::string& host_name);

// What one request asks, read from its payload; error says why when it cannot be used.
struct MqttRequest {
    std::string id_json = "null";  // the request's "id" as JSON text, echoed in the answer
    DeskRequest request;
    std::string error;
};
MqttRequest ParseMqttRequest(const std::string& payload);

class MqttCommands {
public:
    // Subscribes at once. link and desk must outlive this object, and the desk must be closed
    // before the link goes (answers still waiting are published then).
    MqttCommands(MqttCommandLink& link, ControlDesk& desk, std::string prefix);

    // The data id of a topic PREFIX<id>/command; nothing for any other topic.
    std::optional<uint32_t> DeviceOf(const std::string& topic) const;

private:
    void OnRequest(const std::string& topic, const std::string& payload,
                   const MqttReplyTo& reply_to);

    MqttCommandLink& link_;
    ControlDesk& desk_;
    const std::string prefix_;
};
