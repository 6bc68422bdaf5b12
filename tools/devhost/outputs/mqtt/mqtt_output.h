// Publishes to an MQTT broker (libmosquitto): PREFIX<data_id>/values after every completed round,
// PREFIX<data_id>/alarm on every change of an alarm's state, PREFIX<data_id>/status (retained)
// when a device goes online, failing or offline, and the host's own retained status at
// PREFIX_host/<host name>, "offline" also as the broker's last will for this connection.
//
// Take never waits on the network: messages go into a bounded queue of our own. One thread owns
// the connection: it makes a fresh libmosquitto client for every connection, hands it queued
// messages while connected and keeps each until the broker has acknowledged it (QoS 1). When a
// connection ends, the unacknowledged messages go back to the head of the queue and the client
// is thrown away, so the queue alone decides what is sent again and what is dropped. While the
// broker is away the queue holds up to queue_limit messages; beyond that the oldest are dropped
// and counted. Reconnecting backs off from 1 to 16 s; one line on standard error says the broker
// went away, one that it is back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "outputs/mqtt/mqtt_hook.h"
#include "outputs/output.h"

struct mosquitto;

class MqttError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user name and password of an --mqtt-auth file: the first line and the second. Throws
// MqttError when the file cannot be read or group or others may read it; the message never
// holds the password.
struct MqttCredentials {
    std::string user;
    std::string password;
};
MqttCredentials ReadMqttCredentials(const std::string& path);

// What the metrics and the summary show of the MQTT output.
struct MqttFigures {
    bool connected = false;
    uint64_t queued = 0;     // waiting or not yet acknowledged
    uint64_t published = 0;  // acknowledged by the broker
    uint64_t dropped = 0;    // the oldest, dropped when the queue was full
};

class MqttOutput : public Output {
public:
    // Starts connecting at once, in the background: a broker that is not there yet is not an
    // error. host_name names the host's status topic and goes into the client id. Throws MqttError for what can never work (credentials file, client set-up).
    MqttOutput(const MqttOptions& options, const std::string& host_name);
    ~MqttOutput() override;

    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    void Take(const std::vector<Happening>& batch) override;
    // Publishes "offline" for every device seen and for the host, gives the broker a few
    // seconds for what is queued, then disconnects.
    void Close() override;

    MqttFigures Figures() const;
    // Before the devices run: a part that publishes and subscribes over this connection.
    void AddHook(std::shared_ptr<MqttHook> hook);
    const std::string& host_topic() const { return host_topic_; }

private:
    struct Message {
        uint64_t seq = 0;  // order of making, to put unacknowledged messages back in order
        std::string topic;
        std::string payload;
        bool retain = false;
    };
    // What the output remembers of a device to publish changes only.
    struct DeviceSeen {
        uint64_t rounds = 0;                 // values messages made, so a reader sees gaps
        std::string status;                  // the last status payload published
        std::map<std::string, bool> alarms;  // alarm id -> active
    };

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);

    void Enqueue(std::string topic, std::string payload, bool retain);  // mutex_ held
    void RequeueInFlight();                                             // mutex_ held
    // The connection thread: connect, run, and after a lost connection wait and start again.
    void ConnectionLoop();
    // One connection with a client of its own; returns when it ends or stop_ is set.
    void RunConnection();
    void SendWhatFits(mosquitto* client);
    // Subscribes to the topics of hooks added since the session began.
    void SubscribeHooks(mosquitto* client);
    std::string DeviceTopic(uint32_t data_id, const char* leaf) const;

    const std::string prefix_;
    const std::string host_topic_;
    const std::string broker_;  // "host:port", for messages
    const std::string host_;
    const uint16_t port_;
    const std::string client_id_;
    const std::optional<MqttCredentials> credentials_;
    const std::size_t queue_limit_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Message> pending_;
    std::map<int, Message> in_flight_;  // mid -> message, until the broker acknowledges it
    std::map<uint32_t, DeviceSeen> devices_;
    uint64_t next_seq_ = 0;
    uint64_t published_ = 0;
    uint64_t dropped_ = 0;
    bool connected_ = false;
    bool ever_connected_ = false;
    bool said_down_ = false;
    bool closing_ = false;
    bool stop_ = false;
    bool refused_said_ = false;
    std::vector<std::shared_ptr<MqttHook>> hooks_;  // mutex_
    std::size_t hooks_subscribed_ = 0;              // of hooks_, in this session; mutex_
    std::thread connection_;
};
