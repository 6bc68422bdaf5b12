/*
 * Takes requests for devices from MQTT, hands them to the control desk and publishes the answers.
 * OwnLink holds a connection of its own and calls the matching handlers on libmosquitto's thread;
 * MqttCommands subscribes through a link, and OnRequest gets the device from the topic and the
 * request from the payload. A request the desk queues is answered later, through its done
 * callback; one whose payload is malformed or that the desk refuses is answered at once. Either
 * way the answer carries the request's id and goes out through the same send function.
 */
#include "outputs/mqtt/mqtt_commands.h"

#include <json/json.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <charconv>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "outputs/mqtt/mqtt_output.h"
#include "text/driver_text.h"
#include "text/hex.h"

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;

// Writes JSON on one line; emitUTF8 keeps characters beyond ASCII as they are instead of as escape
// sequences.
std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

// libmosquitto's own thread runs the connection; a lost one is made again, backing off from 1
// to 16 s.
class OwnLink : public MqttCommandLink {
public:
    // Options and callbacks come before the loop starts, as its thread may call back at once.
    // Throws MqttError when the client cannot be set up.
    OwnLink(const MqttOptions& options, const std::string& host_name)
    {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        std::optional<MqttCredentials> credentials;
        if (!options.auth_path.empty()) credentials = ReadMqttCredentials(options.auth_path);
        const std::string id = "devhost-" + host_name + "-commands";
        // The true asks for a clean session: the broker keeps no subscriptions from before, so
        // OnConnect has to make them again.
        client_ = mosquitto_new(id.substr(0, 64).c_str(), true, this);
        if (client_ == nullptr) throw MqttError("mqtt commands: cannot make a client");
        int rc = mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (rc == MOSQ_ERR_SUCCESS && credentials)
            rc = mosquitto_username_pw_set(client_, credentials->user.c_str(),
                                           credentials->password.c_str());
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_reconnect_delay_set(client_, 1, 16, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The destructor does not run when a constructor throws, so the client is freed here.
            mosquitto_destroy(client_);
            throw MqttError(std::string("mqtt commands: ") + mosquitto_strerror(rc));
        }
        mosquitto_connect_v5_callback_set(client_, &OwnLink::OnConnect);
        mosquitto_message_v5_callback_set(client_, &OwnLink::OnMessage);
        // A broker that is not there yet is not an error: the loop keeps trying.
        (void)mosquitto_connect_bind_async(client_, options.host.c_str(), options.port,
                                           kKeepAliveSeconds, nullptr);
        rc = mosquitto_loop_start(client_);
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw MqttError(std::string("mqtt commands: ") + mosquitto_strerror(rc));
        }
    }

    ~OwnLink() override
    {
        // The order matters: the disconnect lets the loop end, the stop then waits for its thread,
        // and only after that may the client go, since the callbacks use it and this object.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    void Subscribe(const std::string& filter, int qos, Handler handler) override
    {
        {
            // Stored before it is sent: without a connection the subscribe call fails, and
            // OnConnect then sends the stored filter.
            std::lock_guard<std::mutex> lock(mutex_);
            subscriptions_.push_back(Subscription{filter, qos, std::move(handler)});
        }
        (void)mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos, 0, nullptr);
    }

    void Publish(const std::string& topic, const std::string& payload, int qos,
                 const std::optional<std::string>& correlation_data) override
    {
        mosquitto_property* props = nullptr;
        if (correlation_data)
            (void)mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                                correlation_data->data(),
                                                static_cast<uint16_t>(correlation_data->size()));
        (void)mosquitto_publish_v5(client_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(), qos, false,
                                   props);
        // The publish call copies the properties, so they are still ours to free.
        mosquitto_property_free_all(&props);
    }

private:
    struct Subscription {
        std::string filter;
        int qos;
        Handler handler;
    };

    // Runs at the first connection and at later ones, and sends the stored filters each time; a
    // non-zero rc is a refusal, with nothing to subscribe on.
    static void OnConnect(mosquitto* client, void* self_ptr, int rc, int, const mosquitto_property*)
    {
        if (rc != 0) return;
        auto* self = static_cast<OwnLink*>(self_ptr);
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const Subscription& s : self->subscriptions_)
            (void)mosquitto_subscribe_v5(client, nullptr, s.filter.c_str(), s.qos, 0, nullptr);
    }

    // Copies the topic, payload and reply properties, then calls each handler whose filter
    // matches. Runs on libmosquitto's thread, so a slow handler holds up the connection.
    static void OnMessage(mosquitto*, void* self_ptr, const mosquitto_message* m,
                          const mosquitto_property* props)
    {
        auto* self = static_cast<OwnLink*>(self_ptr);
        MqttReplyTo reply;
        char* response_topic = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response_topic,
                                           false) != nullptr &&
            response_topic != nullptr) {
            reply.response_topic = response_topic;
            free(response_topic);
        }
        void* correlation = nullptr;
        uint16_t correlation_len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                           &correlation_len, false) != nullptr &&
            correlation != nullptr) {
            // Built with its length, as the data may hold zero bytes.
            reply.correlation_data =
                std::string(static_cast<const char*>(correlation), correlation_len);
            free(correlation);
        }
        const std::string topic = m->topic ? m->topic : "";
        const std::string payload(static_cast<const char*>(m->payload),
                                  m->payload ? static_cast<std::size_t>(m->payloadlen) : 0u);
        // Handlers are copied under the lock and called after it: one that calls Subscribe would
        // otherwise wait for the mutex its own thread holds.
        std::vector<Handler> handlers;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            for (const Subscription& s : self->subscriptions_) {
                bool matches = false;
                if (mosquitto_topic_matches_sub(s.filter.c_str(), topic.c_str(), &matches) ==
                        MOSQ_ERR_SUCCESS &&
                    matches)
                    handlers.push_back(s.handler);
            }
        }
        for (const Handler& h : handlers) h(topic, payload, reply);
    }

    mosquitto* client_ = nullptr;
    // Guards subscriptions_, which callers of Subscribe and libmosquitto's thread both use.
    std::mutex mutex_;
    std::vector<Subscription> subscriptions_;
};

// Starts an answer with the id and the device. The id is parsed back from its JSON text, so 17
// returns as a number and "17" as a string; text that does not parse gives null.
Json::Value AnswerObject(const std::string& id_json, uint32_t device)
{
    Json::Value v(Json::objectValue);
    Json::Value id;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(id_json);
    if (!Json::parseFromStream(b, in, &id, &errors)) id = Json::Value();
    v["id"] = id;
    v["device"] = device;
    return v;
}

}  // namespace

std::unique_ptr<MqttCommandLink> MakeMqttCommandLink(const MqttOptions& options,
                                                      const std::string& host_name)
{
    return std::make_unique<OwnLink>(options, host_name);
}

MqttRequest ParseMqttRequest(const std::string& payload)
{
    MqttRequest r;
    Json::Value body;
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    std::string errors;
    std::istringstream in(payload);
    if (!Json::parseFromStream(b, in, &body, &errors) || !body.isObject()) {
        r.error = "the request must be a JSON object: {\"id\": ..., \"code\": N, \"payload\": ...} "
                  "or {\"id\": ..., \"query\": NAME}";
        return r;
    }
    // Read before the other checks, so that their error answers carry the id too.
    if (body.isMember("id")) r.id_json = Compact(body["id"]);
    // A query is looked for first: with it present, code and payload are ignored.
    if (body.isMember("query")) {
        if (!body["query"].isString() || body["query"].asString().empty()) {
            r.error = "\"query\" must be a name";
            return r;
        }
        r.request.kind = DeskRequest::Kind::Query;
        r.request.name = body["query"].asString();
        return r;
    }
    const Json::Value& code = body["code"];
    // isInt tests the value as well as the type: 2147483648 is refused, while 3.0 passes as 3. A
    // missing code reads as null and is refused.
    if (!code.isInt()) {
        r.error = "\"code\" must be an integer (32-bit)";
        return r;
    }
    r.request.kind = DeskRequest::Kind::Command;
    r.request.code = code.asInt();
    // A text's own characters, the JSON text of anything else, as over HTTP.
    if (body.isMember("payload"))
        r.request.payload =
            body["payload"].isString() ? body["payload"].asString() : Compact(body["payload"]);
    return r;
}

MqttCommands::MqttCommands(MqttCommandLink& link, ControlDesk& desk, std::string prefix)
    : link_(link), desk_(desk), prefix_(std::move(prefix))
{
    // The handler uses this, so the object has to be there as long as the link can deliver a
    // message.
    link_.Subscribe(prefix_ + "+/command", kQos,
                    [this](const std::string& topic, const std::string& payload,
                           const MqttReplyTo& reply_to) { OnRequest(topic, payload, reply_to); });
}

// Takes the id between prefix and leaf: with prefix dh/, dh/12/command gives 12. The length test
// keeps the two from overlapping and requires at least one character between them; 12x, -1 and
// 4294967296 give nothing.
std::optional<uint32_t> MqttCommands::DeviceOf(const std::string& topic) const
{
    static const std::string kLeaf = "/command";
    if (topic.size() <= prefix_.size() + kLeaf.size() || topic.compare(0, prefix_.size(), prefix_) != 0 ||
        topic.compare(topic.size() - kLeaf.size(), kLeaf.size(), kLeaf) != 0)
        return std::nullopt;
    const char* first = topic.data() + prefix_.size();
    const char* last = topic.data() + topic.size() - kLeaf.size();
    uint32_t id = 0;
    const auto r = std::from_chars(first, last, id);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return id;
}

void MqttCommands::OnRequest(const std::string& topic, const std::string& payload,
                             const MqttReplyTo& reply_to)
{
    const std::optional<uint32_t> device = DeviceOf(topic);
    // Without a device there is no result topic, so nothing is answered.
    if (!device) return;
    const std::string result_topic = prefix_ + std::to_string(*device) + "/command/result";
    // send may run after OnRequest has returned, so it holds copies and a pointer to the link, not
    // this. The link must outlive the requests in the desk.
    MqttCommandLink* link = &link_;
    // The answer goes to the result topic, and to the MQTT 5 response topic where one was given.
    auto send = [link, result_topic, reply_to](const Json::Value& answer) {
        const std::string text = Compact(answer);
        link->Publish(result_topic, text, kQos, std::nullopt);
        if (reply_to.response_topic && *reply_to.response_topic != result_topic)
            link->Publish(*reply_to.response_topic, text, kQos, reply_to.correlation_data);
    };
    MqttRequest r = ParseMqttRequest(payload);
    if (!r.error.empty()) {
        Json::Value a = AnswerObject(r.id_json, *device);
        a["error"] = r.error;
        a["reason"] = "bad_request";
        send(a);
        return;
    }
    // Copied out because r.request is moved into the desk below, while the callback and the
    // refusals still need these.
    const std::string id_json = r.id_json;
    const uint32_t id = *device;
    const bool is_command = r.request.kind == DeskRequest::Kind::Command;
    const int32_t code = r.request.code;
    const std::string name = r.request.name;
    r.request.source = "mqtt";
    r.request.done = [send, id_json, id, is_command, code, name](const DeskAnswer& d) {
        Json::Value a = AnswerObject(id_json, id);
        if (d.outcome == DeskAnswer::Outcome::Raised) {
            a["error"] = "the driver's call raised: " + d.error;
            a["reason"] = "raised";
        } else if (d.outcome == DeskAnswer::Outcome::NotDriven) {
            a["error"] = d.error;
            a["reason"] = "not_driven";
        } else if (is_command) {
            a["code"] = code;
            a["result"] = d.result;
            a["out_bytes"] = d.out_bytes;
            a["out_hex"] = HexText(d.out.data(), d.out.size());
        } else {
            a["name"] = name;
            if (d.value) a["value"] = *d.value;
            if (d.text) {
                a["text"] = *d.text;
                if (const auto meaning = DriverTextMeaning(*d.text)) a["meaning"] = *meaning;
            }
        }
        send(a);
    };
    const ControlDesk::Accepted accepted = desk_.Submit(id, std::move(r.request));
    if (accepted == ControlDesk::Accepted::Queued) return;
    Json::Value a = AnswerObject(id_json, id);
    // Queued has returned above, so what is left is a refusal, answered here; default stands for
    // an id the desk does not drive.
    switch (accepted) {
        case ControlDesk::Accepted::Busy:
            a["error"] = "busy: the device has " + std::to_string(ControlDesk::kQueueLimit) +
                         " requests waiting; try again";
            a["reason"] = "busy";
            break;
        case ControlDesk::Accepted::Stopped:
            a["error"] = "devhost is stopping";
            a["reason"] = "not_driven";
            break;
        default:
            a["error"] = "no device " + std::to_string(id) + " is driven here";
            a["reason"] = "unknown_device";
            break;
    }
    send(a);
}
