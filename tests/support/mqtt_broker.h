// A real mosquitto broker for a test, on 127.0.0.1 and a free port, with its files in a private
// directory; and a subscriber (libmosquitto) that keeps every message it gets. Header only: only
// the tests that link libmosquitto include it.
#pragma once

#include <fcntl.h>
#include <mosquitto.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_ports.h"

extern char** environ;

namespace mqtt_test {

inline std::string BrokerProgram()
{
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    return "mosquitto";
}

inline bool Reachable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// mosquitto with persistence (so that a persistent subscriber's messages survive a restart)
// and no limit on the messages queued for a subscriber. extra_config is appended.
class Broker {
public:
    Broker(const std::string& dir, const std::string& extra_config = "")
        : dir_(dir), port_(ClosedPort())
    {
        const passwd* pw = getpwuid(getuid());
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "persistence true\n"
             << "persistence_location " << dir_ << "/\n"
             << "max_queued_messages 0\n"
             << "log_dest file " << dir_ << "/mosquitto.log\n"
             << "log_type all\n"
             // Run as root, mosquitto would change to its own user and lose its files.
             << "user " << (pw != nullptr ? pw->pw_name : "root") << "\n"
             << (extra_config.find("allow_anonymous") == std::string::npos
                     ? "allow_anonymous true\n"
                     : "")
             << extra_config;
        if (!conf) throw std::runtime_error("cannot write the broker's configuration");
        conf.close();
        Start();
    }
    ~Broker() { Stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // Starts it (again, on the same port) and waits, bounded, until it accepts connections.
    void Start()
    {
        const std::string program = BrokerProgram();
        const std::string conf = dir_ + "/mosquitto.conf";
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                                   const_cast<char*>(conf.c_str()), nullptr};
        // Its own words (a warning when run as root) go to a file beside its log.
        const std::string out = dir_ + "/mosquitto.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc =
            posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Reachable(port_)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("mosquitto stopped at once; see " + dir_ +
                                         "/mosquitto.log");
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("mosquitto does not listen on port " +
                                         std::to_string(port_));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // SIGTERM (mosquitto saves its persistent state then), SIGKILL if it lingers; reaped.
    void Stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// Subscribes to a topic filter with QoS 1 and keeps what arrives. persistent: a session the
// broker keeps (and fills) while the subscriber is away, under client_id.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter, bool persistent = false,
               const std::string& client_id = "")
        : filter_(filter)
    {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), !persistent, this);
        if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_connect_callback_set(mosq_, &Subscriber::OnConnect);
        mosquitto_subscribe_callback_set(mosq_, &Subscriber::OnSubscribe);
        mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the subscriber cannot connect");
        mosquitto_loop_start(mosq_);
        if (!WaitUntil([this] { return subscribed_; }, 10000))
            throw std::runtime_error("the subscriber did not get its subscription");
    }
    ~Subscriber()
    {
        mosquitto_disconnect(mosq_);
        // Not forced: a cancelled loop thread can leave the client's mutexes locked.
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Message> Messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Message> On(const std::string& topic) const
    {
        std::vector<Message> out;
        for (const Message& m : Messages())
            if (m.topic == topic) out.push_back(m);
        return out;
    }

    // Waits (bounded) until `done` holds for the messages so far; `done` runs under the lock.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 int timeout_ms = 20000)
    {
        return WaitUntil([&] { return done(messages_); }, timeout_ms);
    }
    bool WaitForCount(const std::string& topic, std::size_t n, int timeout_ms = 20000)
    {
        return WaitFor(
            [&](const std::vector<Message>& all) {
                std::size_t count = 0;
                for (const Message& m : all) count += m.topic == topic ? 1 : 0;
                return count >= n;
            },
            timeout_ms);
    }
    bool WaitForPayload(const std::string& topic, const std::string& payload,
                        int timeout_ms = 20000)
    {
        return WaitFor(
            [&](const std::vector<Message>& all) {
                for (const Message& m : all)
                    if (m.topic == topic && m.payload == payload) return true;
                return false;
            },
            timeout_ms);
    }

private:
    bool WaitUntil(const std::function<bool()>& done, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    }

    static void OnConnect(mosquitto* m, void* self, int rc)
    {
        if (rc == 0)
            mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
    }
    static void OnSubscribe(mosquitto*, void* self_ptr, int, int, const int*)
    {
        auto* self = static_cast<Subscriber*>(self_ptr);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->subscribed_ = true;
        self->changed_.notify_all();
    }
    static void OnMessage(mosquitto*, void* self_ptr, const mosquitto_message* msg)
    {
        auto* self = static_cast<Subscriber*>(self_ptr);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(
            Message{msg->topic,
                    std::string(static_cast<const char*>(msg->payload),
                                static_cast<std::size_t>(msg->payloadlen)),
                    msg->retain});
        self->changed_.notify_all();
    }

    const std::string filter_;
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

}  // namespace mqtt_test
