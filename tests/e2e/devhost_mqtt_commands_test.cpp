// Commands and queries over MQTT (--mqtt-commands) against Debian's mosquitto on loopback, with
// the ACL of docs/api.md: the answers carry the request's id (and, for an MQTT 5 client, go to
// its response topic with its correlation data), a client without write access to the command
// topic cannot command; and the curl, mosquitto_pub and devhost examples of docs/api.md run.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>

#include <mutex>
#include <regex>

#include "devhost_harness.h"
#include "fieldsim.h"
#include "http_client.h"
#include "mqtt_broker.h"

using namespace devhost_test;

namespace {

// Commands go to kA; kB is there to show that none of them reaches another device.
constexpr uint32_t kA = 1001;
constexpr uint32_t kB = 1002;
const std::string kToken = "d0c-t0ken-0123456789abcdef";

// Text that does not parse gives a null value. Its "id" is then null as well and equals no wanted
// id, so callers can look through arbitrary payloads without a check of their own.
Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errors)) return Json::Value();
    return v;
}

std::string ApiDoc()
{
    return ReadFile(std::string(MIRELO_SOURCE_DIR) + "/docs/api.md");
}

// The fenced blocks of a kind ("sh", "text") of the page, in order.
std::vector<std::string> Blocks(const std::string& page, const std::string& kind)
{
    std::vector<std::string> out;
    const std::string open = "```" + kind + "\n";
    // There is no step in the loop header because the body leaves at on the closing fence. That
    // fence is followed by a newline, not by the kind, so it is not taken for the next opening
    // one. If a block is never closed, end is npos: the rest of the page becomes the last block
    // and the search stops.
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
        at += open.size();
        const std::size_t end = page.find("```", at);
        out.push_back(page.substr(at, end - at));
        at = end;
    }
    return out;
}

// An MQTT 5 client with a user name, keeping what arrives with its correlation data.
class V5Client {
public:
    struct Message {
        std::string topic;
        std::string payload;
        std::string correlation;
    };

    // Returns only once the broker has accepted the login, and throws if the connection or its
    // CONNACK does not come. The object hands itself to the library as user data, which is how the
    // static callbacks find their client again.
    V5Client(int port, const std::string& user, const std::string& password)
    {
        // The library is set up once per process, however many clients the tests create.
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        mosq_ = mosquitto_new(nullptr, true, this);
        // Has to be chosen before connecting. Response topics, correlation data and a reason code
        // in the PUBACK exist only from MQTT 5 on.
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
        mosquitto_message_v5_callback_set(mosq_, &V5Client::OnMessage);
        mosquitto_connect_v5_callback_set(mosq_, &V5Client::OnConnect);
        mosquitto_publish_v5_callback_set(mosq_, &V5Client::OnPublish);
        if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 10, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        // Starts the library's network thread. From here on the callbacks run on that thread while
        // the test reads from its own, so what they share is locked. The callbacks are set earlier
        // so that the first CONNACK is not missed.
        mosquitto_loop_start(mosq_);
        if (!Eventually([this] { return Connected(); }, 10))
            throw std::runtime_error("no CONNACK");
    }
    ~V5Client()
    {
        // The order matters: loop_stop without force waits for the network thread, which ends
        // after a disconnect, and the handle may go only when no callback can use it any more.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    // Does not wait for the SUBACK. Packets of one connection go out in order, so the broker sees
    // the subscription before a request this client publishes later.
    void Subscribe(const std::string& filter)
    {
        mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, 0, nullptr);
    }

    // Publishes with QoS 1; with a response topic and correlation data when given. Returns the
    // reason code of the broker's PUBACK (0: accepted), or -1 when none came.
    int Publish(const std::string& topic, const std::string& payload,
                const std::string& response_topic = "", const std::string& correlation = "")
    {
        // Stays null when neither option is given, which publishes without properties. The library
        // copies the list, so it is still this function's to free after the publish.
        mosquitto_property* props = nullptr;
        if (!response_topic.empty())
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response_topic.c_str());
        if (!correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        int mid = 0;
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        int reason = -1;
        // The acknowledgement comes in on the network thread, perhaps before this wait begins.
        // OnPublish files it in acks_ under the message id, so an early one is found just the
        // same.
        Eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = acks_.find(mid);
            if (it == acks_.end()) return false;
            reason = it->second;
            return true;
        }, 10);
        return reason;
    }

    // Hands out a copy, so callers can walk it without the lock while new messages keep arriving.
    std::vector<Message> Messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The first message on topic whose JSON "id" is id.
    std::optional<Message> Answer(const std::string& topic, const Json::Value& id) const
    {
        // The ids are compared as JSON values, type included: a request with the number 7 is not
        // answered by one that says "7".
        for (const Message& m : Messages())
            if (m.topic == topic && Parse(m.payload)["id"] == id) return m;
        return std::nullopt;
    }

private:
    bool Connected() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_;
    }
    static void OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*)
    {
        auto* c = static_cast<V5Client*>(self);
        std::lock_guard<std::mutex> lock(c->mutex_);
        // Any other code is a refusal and leaves the flag false; the constructor then gives up
        // after its wait.
        c->connected_ = rc == 0;
    }
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*)
    {
        auto* c = static_cast<V5Client*>(self);
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->acks_[mid] = reason;
    }
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m,
                          const mosquitto_property* props)
    {
        auto* c = static_cast<V5Client*>(self);
        // The library owns the message and its properties only lends them for the callback, so
        // everything kept is copied. The payload has a length and no terminating zero.
        Message msg;
        msg.topic = m->topic;
        msg.payload.assign(static_cast<const char*>(m->payload),
                           static_cast<std::size_t>(m->payloadlen));
        void* data = nullptr;
        uint16_t len = 0;
        // On success the library allocates the data for the caller, hence the free below. A
        // message without the property keeps an empty correlation.
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) &&
            data != nullptr) {
            msg.correlation.assign(static_cast<const char*>(data), len);
            free(data);
        }
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->messages_.push_back(std::move(msg));
    }

    mosquitto* mosq_ = nullptr;
    // Guards connected_, acks_ and messages_, which the callbacks write and the test reads. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::map<int, int> acks_;
    std::vector<Message> messages_;
};

// The broker with the users and the ACL of docs/api.md, devhost with --mqtt-commands and the
// listener, two devices.
class DevhostMqttCommands : public ::testing::Test {
protected:
    // Declared first because events and token_path are built from it. Members are destroyed in
    // reverse, so devhost goes before the broker, the broker before the simulators, and the folder
    // last.
    TempDir dir;
    FieldSim sim_a;
    FieldSim sim_b;
    std::string events = dir / "events.jsonl";
    std::unique_ptr<mqtt_test::Broker> broker;
    std::unique_ptr<DevhostProcess> devhost;
    std::string token_path = dir / "http-token";
    int http_port = 0;

    // Works from the bottom up: users and ACL, then the broker that reads them, then devhost's
    // files and devhost itself. A failed assertion in here keeps the test body from running.
    void SetUp() override
    {
        const std::string passwords = dir / "passwords";
        for (const auto& [user, password] :
             std::vector<std::pair<std::string, std::string>>{{"devhost", "devhost-password"},
                                                              {"operator", "operator-password"},
                                                              {"guest", "guest-password"}}) {
            // The -c option creates the file and would wipe an existing one, so only the first
            // user gets it; the later two are added.
            const std::string cmd = "mosquitto_passwd -b " +
                                    std::string(std::filesystem::exists(passwords) ? "" : "-c ") +
                                    passwords + " " + user + " " + password + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        chmod(passwords.c_str(), 0600);
        // The ACL is the one the page shows.
        std::string acl;
        // The block is known by its first line. Whoever rewords that line in the page must change
        // it here as well, or the assertion below fails.
        for (const std::string& b : Blocks(ApiDoc(), "text"))
            if (b.rfind("# devhost itself", 0) == 0) acl = b;
        ASSERT_FALSE(acl.empty()) << "docs/api.md shows no ACL";
        WriteFile(dir / "acl", acl);
        // Without anonymous logins each client has a user name, and the ACL decides by that name
        // what it may read and write.
        broker = std::make_unique<mqtt_test::Broker>(
            dir.path(), "allow_anonymous false\npassword_file " + passwords + "\nacl_file " +
                            (dir / "acl") + "\n");

        WriteFile(dir / "mqtt-auth", "devhost\ndevhost-password\n");
        chmod((dir / "mqtt-auth").c_str(), 0600);
        WriteFile(token_path, kToken + "\n");
        chmod(token_path.c_str(), 0600);
        WriteFile(dir / "config.json", ConfigText({Device(kA, sim_a.port()), Device(kB, sim_b.port())}));
        // Port 0 lets the system pick a free port for the HTTP listener. The number is only known
        // once devhost prints it, so it is read from stderr below.
        devhost = std::make_unique<DevhostProcess>(
            std::vector<std::string>{"--config", dir / "config.json", "--history", dir / "h.db",
                                     "--events", events, "--period-ms", "100", "--mqtt",
                                     broker->url(), "--mqtt-auth", dir / "mqtt-auth",
                                     "--mqtt-commands", "--http", "127.0.0.1:0", "--http-token",
                                     token_path},
            dir.path());
        static const std::regex line("http: listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(Eventually([&] {
            std::smatch m;
            const std::string err = devhost->Stderr();
            if (!std::regex_search(err, m, line)) return false;
            http_port = std::stoi(m[1]);
            return true;
        })) << devhost->Stderr();
        // Waits for a first record of each device, so that a test's commands meet devices that are
        // already being polled.
        for (uint32_t id : {kA, kB})
            ASSERT_TRUE(WaitForEvents(events, 1, [id](const Json::Value& e) {
                return e["event"] == "record" && e["device"].asUInt() == id;
            })) << devhost->Stderr();
    }

    // Asks until devhost answers: its subscription is in place from then on.
    void WaitForSubscription(V5Client& op)
    {
        // A request published before devhost has subscribed is lost, so one request is not enough.
        // Each attempt takes a new id, ready-1, ready-2 and so on, and waits briefly; an answer to
        // any of them will do, even a late one to an earlier attempt.
        const std::string result = "devhost/" + std::to_string(kA) + "/command/result";
        op.Subscribe(result);
        int n = 0;
        ASSERT_TRUE(Eventually([&] {
            const std::string id = "ready-" + std::to_string(++n);
            op.Publish("devhost/" + std::to_string(kA) + "/command",
                       R"({"id": ")" + id + R"(", "query": "Ua"})");
            return Eventually([&] {
                for (const V5Client::Message& m : op.Messages())
                    if (m.topic == result && Parse(m.payload)["id"].asString().rfind("ready-", 0) == 0)
                        return true;
                return false;
            }, 1);
        })) << devhost->Stderr();
    }
};

TEST_F(DevhostMqttCommands, AnswersCarryTheIdAndOnlyWritersOfTheTopicCommand)
{
    V5Client op(broker->port(), "operator", "operator-password");
    WaitForSubscription(op);
    const std::string command = "devhost/" + std::to_string(kA) + "/command";
    const std::string result = command + "/result";
    const std::string reply = command + "/reply/op";
    op.Subscribe(reply);

    // A command with an MQTT 5 response topic and correlation data.
    EXPECT_EQ(op.Publish(command,
                         R"({"id": "op-1", "code": 310, "payload": {"signal_id": "A1"}})", reply,
                         "corr-1"),
              0);
    // A query, its id a number.
    EXPECT_EQ(op.Publish(command, R"({"id": 7, "query": "Ua"})"), 0);
    // One request with a response topic is answered twice, on the fixed result topic and on the
    // topic it named. The query named none and is looked for on the result topic only.
    ASSERT_TRUE(Eventually([&] {
        return op.Answer(result, "op-1") && op.Answer(reply, "op-1") && op.Answer(result, 7);
    })) << devhost->Stderr();
    const Json::Value a = Parse(op.Answer(result, "op-1")->payload);
    EXPECT_EQ(a["result"], 0);
    EXPECT_EQ(a["code"], 310);
    EXPECT_EQ(a["device"].asUInt(), kA);
    EXPECT_EQ(op.Answer(reply, "op-1")->correlation, "corr-1");
    // Compared as parsed JSON, so both answers must hold the same members and values, whatever
    // their text looks like.
    EXPECT_EQ(Parse(op.Answer(reply, "op-1")->payload), a);
    const Json::Value q = Parse(op.Answer(result, 7)->payload);
    // The text holds the Chinese wording for a variable that is not supported, and meaning the
    // same in English.
    EXPECT_EQ(q["text"], "不支持变量");
    EXPECT_EQ(q["meaning"], "variable not supported");

    // A request that cannot be used is answered as such.
    EXPECT_EQ(op.Publish(command, R"({"id": "bad", "code": "310"})"), 0);
    ASSERT_TRUE(Eventually([&] { return op.Answer(result, "bad").has_value(); }));
    EXPECT_EQ(Parse(op.Answer(result, "bad")->payload)["reason"], "bad_request");

    // A client the ACL gives no write access to the command topic: the broker refuses it.
    {
        V5Client guest(broker->port(), "guest", "guest-password");
        // Only an MQTT 5 PUBACK can say this; with an older protocol the refusal would not show in
        // the acknowledgement.
        EXPECT_EQ(guest.Publish(command, R"({"id": "intruder", "code": 320})"),
                  MQTT_RC_NOT_AUTHORIZED);
    }
    // Whatever came after it has been answered: the refused one never reached devhost.
    EXPECT_EQ(op.Publish(command, R"({"id": "after", "query": "Ua"})"), 0);
    ASSERT_TRUE(Eventually([&] { return op.Answer(result, "after").has_value(); }));
    EXPECT_FALSE(op.Answer(result, "intruder"));
    ASSERT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "command" && e["source"] == "mqtt";
    }));
    const auto commands = EventsOf(ReadEvents(events), "command", kA);
    // Of all the requests above just the one with code 310 may leave a command event. The queries,
    // the unusable request and the guest's 320 must leave none.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["code"], 310);
    EXPECT_EQ(commands[0]["source"], "mqtt");
    EXPECT_TRUE(EventsOf(ReadEvents(events), "command", kB).empty());
}

TEST_F(DevhostMqttCommands, TheApiPagesExamplesRun)
{
    {
        // The inner scope disconnects this client before the examples run; it is needed only to
        // know that devhost is answering.
        V5Client op(broker->port(), "operator", "operator-password");
        WaitForSubscription(op);
    }
    const std::vector<std::string> blocks = Blocks(ApiDoc(), "sh");
    // Without a lower bound, a page that lost its examples would leave the loop empty and the test
    // green.
    ASSERT_GE(blocks.size(), 4u);
    std::size_t ran = 0;
    for (std::string b : blocks) {
        SCOPED_TRACE(b);
        // The search goes on behind the inserted text. If the broker's port were 18830, "-p 18830"
        // would contain "-p 1883" again, and starting over from the same place would never end.
        auto replace = [&b](const std::string& from, const std::string& to) {
            for (std::size_t at = b.find(from); at != std::string::npos; at = b.find(from, at + to.size()))
                b.replace(at, from.size(), to);
        };
        replace("127.0.0.1:9502", "127.0.0.1:" + std::to_string(http_port));
        replace("/etc/devhost/http-token", token_path);
        replace("-p 1883", "-p " + std::to_string(broker->port()));
        replace("\ndevhost ", std::string("\n") + MIRELO_DEVHOST_PATH + " ");
        // The replacement above needs a newline before the word, which the first line of a block
        // lacks. Dropping seven characters removes "devhost" and keeps the space.
        if (b.rfind("devhost ", 0) == 0) b = std::string(MIRELO_DEVHOST_PATH) + b.substr(7);
        const std::string script = dir / ("example" + std::to_string(ran++) + ".sh");
        // With set -e an example fails at its first failing command; otherwise the status of its
        // last one would hide it.
        WriteFile(script, "set -e\n" + b);
        const std::string out = dir / "example.out";
        // An example that hangs is ended after 60 seconds, and timeout's own non-zero status then
        // fails the check below.
        const int rc = std::system(("timeout 60 bash " + script + " >" + out + " 2>&1").c_str());
        EXPECT_EQ(rc, 0) << ReadFile(out);
        const std::string said = ReadFile(out);
        // A zero status is not enough, as an example can print an error answer and still succeed.
        // A command's answer shows "result", a query's "meaning", and neither may show "error".
        EXPECT_TRUE(said.find("\"result\"") != std::string::npos ||
                    said.find("\"meaning\"") != std::string::npos)
            << said;
        EXPECT_EQ(said.find("\"error\""), std::string::npos) << said;
    }
    // The examples' commands reached the device, over each road.
    EXPECT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "command" && e["source"] == "mqtt";
    }));
    EXPECT_TRUE(WaitForEvents(events, 1, [](const Json::Value& e) {
        return e["event"] == "command" && e["source"] == "http";
    }));
}

}  // namespace
