// Publishes to an MQTT broker (libmosquitto): PREFIX<data_id>/values after every completed round
// (or PREFIX<data_id>/<signal> a signal, --mqtt-layout flat), PREFIX<data_id>/alarm on every
// change of an alarm's state, and the state that must stay true, retained: the host's own status
// at PREFIX_host/<host name> ("online"; "offline" as its last will and when it stops), and per
// device PREFIX<data_id>/status (JSON naming the host) and PREFIX<data_id>/meta (its signals'
// units), with Home Assistant's discovery configs when asked (and the configs it once published
// for devices no longer in its configuration emptied).
//
// Birth: on every connection, before anything else, the host's "online" and then the status,
// meta and discovery configs of every device it drives, made at that moment from what the output
// knows, so that a broker restarted without persistence, or a retained status overwritten by
// another host, is put right. A status change while the broker is away is not queued: the next
// birth says the state of then. Without retain (a --rounds run) every message goes out
// unretained, the will included.
//
// Take never waits on the network: messages go into a bounded queue of our own. One thread owns
// the connection: it makes a fresh libmosquitto client for every connection, hands it queued
// messages while connected and keeps each until the broker has acknowledged it (QoS 1). When a
// connection ends, the unacknowledged messages go back to the head of the queue and the client
// is thrown away, so the queue alone decides what is sent again and what is dropped. While the
// broker is away the queue holds up to queue_limit messages and queue_bytes bytes; beyond either
// the oldest are dropped and counted. Status messages have a small queue of their own, sent
// first and never dropped. Reconnecting backs off from 1 to 16 s; one line on standard error
// says the broker went away, one that it is back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "outputs/mqtt/mqtt_payloads.h"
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
    uint64_t queued = 0;        // waiting or not yet acknowledged
    uint64_t queued_bytes = 0;  // their topics, payloads and bookkeeping
    uint64_t queued_bytes_peak = 0;
    uint64_t queue_bytes_limit = 0;
    uint64_t published = 0;    // acknowledged by the broker
    uint64_t dropped = 0;      // the oldest, dropped when the queue was full
    uint64_t undelivered = 0;  // dropped, and left in the queue when the output closed
};

// A message that arrived on a subscription: its topic and payload.
using MqttHandler = std::function<void(const std::string& topic, const std::string& payload)>;

class MqttOutput : public Output {
public:
    // Starts connecting at once, in the background: a broker that is not there yet is not an
    // error. host_name names the host's status topic and goes into the client id; devices are
    // the configuration's, for the units, ranges and names of their signals. Throws MqttError
    // for what can never work (credentials or certificate files, client set-up, a flat topic
    // that would clash).
    MqttOutput(const MqttOptions& options, const std::string& host_name,
               std::map<uint32_t, MqttDevice> devices = {});
    ~MqttOutput() override;

    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    void Take(const std::vector<Happening>& batch) override;
    // Publishes "offline" for every device it drives and then for the host, gives the broker a
    // few seconds for what is queued, then disconnects.
    void Close() override;

    // For other parts of devhost: a message of their own, queued and bounded like a round's
    // (qos 0 or 1; retain is dropped in a run that retains nothing).
    void Publish(std::string topic, std::string payload, int qos, bool retain);
    // Subscribes to a topic filter on every connection from now on; handler runs on the
    // connection thread, for each message whose topic matches, and must return quickly.
    // Without retained, a retained message (one the broker hands on at every subscription) is
    // not given to the handler: a request is taken as it is sent, never again at a reconnect.
    void Subscribe(std::string filter, int qos, MqttHandler handler, bool retained = true);

    // The schedule's view that a device is stale (its last poll started too long ago) or no
    // longer: its status says so, and the values of a round that comes while it is stale are
    // marked "stale".
    void NoteStale(uint32_t device, bool stale, double since_poll_s);

    MqttFigures Figures() const;
    const std::string& host_topic() const { return host_topic_; }

private:
    enum class Kind { Data, State };
    struct Message {
        uint64_t seq = 0;  // order of making, to put unacknowledged messages back in order
        std::string topic;
        std::string payload;
        bool retain = false;
        int qos = 1;
        Kind kind = Kind::Data;
        std::size_t Bytes() const { return sizeof(Message) + topic.size() + payload.size(); }
    };
    // What the output remembers of a device, to publish changes only and to say it at birth.
    struct DeviceSeen {
        bool driven = false;                 // set up: part of every birth
        MqttDevice description;
        ValuesShape shape;                   // worked out at its first named round
        bool shaped = false;
        uint64_t rounds = 0;                 // values messages made, so a reader sees gaps
        MqttStatus status;                 // the state published last (or due at birth)
        bool stale = false;
        bool round_stale = false;            // the poll that just ended began while stale
        bool reached = false;                // a round completed once: failing, not never_reached
        std::map<std::string, bool> alarms;  // alarm id -> active
    };
    struct Subscription {
        std::string filter;
        int qos = 1;
        MqttHandler handler;
        bool retained = true;
    };

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    // mutex_ held for these.
    void Enqueue(std::string topic, std::string payload, bool retain, int qos = 1);
    void EnqueueState(std::string topic, std::string payload);
    void RequeueInFlight();
    // NoteStale's work, for a stale happening met in Take as well.
    void MarkStale(uint32_t device, bool stale, double since_poll_s);
    void SetStatus(uint32_t device, DeviceSeen& d, StatusState state, std::string reason,
                   std::chrono::system_clock::time_point at);
    // With discovery: empties the retained configs this host published for devices and signals
    // no longer in its configuration.
    void WatchOwnDiscovery();
    // The next message of the birth under way, if any is left.
    bool NextBirthMessage(Message& m);

    // The connection thread: connect, run, and after a lost connection wait and start again.
    void ConnectionLoop();
    // One connection with a client of its own; returns when it ends or stop_ is set.
    void RunConnection();
    bool SetUpClient(mosquitto* client, std::string& error);
    void SendWhatFits(mosquitto* client);
    std::string DeviceTopic(uint32_t data_id, const char* leaf) const;

    const std::string prefix_;
    const std::string host_name_;
    const std::string host_topic_;
    const std::string broker_;  // "host:port", for messages
    const std::string host_;
    const uint16_t port_;
    const std::string client_id_;
    const std::optional<MqttCredentials> credentials_;
    const std::size_t queue_limit_;
    const std::size_t queue_bytes_;
    const bool retain_;
    const bool flat_;
    const MqttOptions tls_;  // its TLS files, when tls
    const std::string discovery_prefix_;
    const std::map<uint32_t, MqttDevice> configured_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Message> pending_;
    std::deque<Message> state_pending_;  // statuses and meta: sent first, never dropped
    std::size_t pending_bytes_ = 0;      // of pending_, state_pending_ and in_flight_
    std::size_t pending_bytes_peak_ = 0;
    std::map<int, Message> in_flight_;  // mid -> message, until the broker acknowledges it
    std::map<uint32_t, DeviceSeen> devices_;
    std::vector<Subscription> subscriptions_;
    std::vector<std::size_t> new_subscriptions_;  // made while connected, not yet subscribed
    // The birth under way: the host's "online" first, then each driven device's parts.
    bool birth_host_due_ = false;
    bool birth_due_ = false;
    uint32_t birth_device_ = 0;
    std::size_t birth_part_ = 0;
    uint64_t next_seq_ = 0;
    uint64_t published_ = 0;
    uint64_t dropped_ = 0;
    uint64_t undelivered_ = 0;
    bool connected_ = false;
    bool connecting_ = false;  // a connection is being made: no answer from the broker yet
    bool ever_connected_ = false;
    bool said_down_ = false;
    bool closing_ = false;
    bool stop_ = false;
    bool refused_said_ = false;
    std::string last_error_log_;  // libmosquitto's last error line (TLS), for messages
    std::thread connection_;
};
