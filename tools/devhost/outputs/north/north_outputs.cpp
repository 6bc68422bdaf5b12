/*
 * Sets up the run's MQTT and HTTP outputs and turns their setup errors into NorthError. The
 * constructor makes the MQTT output and reads the HTTP token; UseAlarms, CountEventDrops and
 * TakeCommands then leave what they are given in Parts. Serve reads Parts to fill the sources and
 * choose the routes, so those calls come before it. The HTTP side belongs to the caller through
 * NorthServing, while Parts keeps the MQTT side.
 */
#include "outputs/north/north_outputs.h"

#include <unistd.h>

#include <map>
#include <set>

#ifdef DEVHOST_WITH_MQTT
#include "outputs/mqtt/mqtt_alarms.h"
#include "outputs/mqtt/mqtt_commands.h"
#include "outputs/mqtt/mqtt_output.h"
#endif
#include "outputs/http/alarm_routes.h"
#include "outputs/http/command_routes.h"
#include "outputs/http/http_listener.h"
#include "outputs/http/http_token.h"
#include "outputs/http/status_routes.h"
#include "outputs/north/north_sources.h"

std::string MachineHostName()
{
    // The array starts zeroed and gethostname gets one byte less than its size, so a name cut off
    // at 255 bytes still ends in a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

struct NorthOutputs::Parts {
    std::function<uint64_t()> events_dropped;
    std::optional<std::string> http_token;
    std::shared_ptr<AlarmOutput> alarms;
#ifdef DEVHOST_WITH_MQTT
    std::shared_ptr<MqttOutput> mqtt;
    // Declared after the link they use: they go first.
    std::unique_ptr<MqttCommandLink> command_link;
    std::unique_ptr<MqttCommands> mqtt_commands;
#endif
    // Null until TakeCommands is called; Serve adds the command routes only when it is set, and
    // only then reads period.
    ControlDesk* desk = nullptr;
    std::chrono::milliseconds period{1000};
};

class NorthServing {
public:
    // The listener reads sources; it goes first.
    NorthSources sources;
    std::set<uint32_t> devices;  // the data ids of the run
    std::unique_ptr<HttpListener> http;
};

void NorthServingDeleter::operator()(NorthServing* s) const
{
    // The header only declares NorthServing, so the delete stands here, where the type is
    // complete.
    delete s;
}

NorthOutputs::NorthOutputs(const RunOptions& options, const std::string& host_name,
                           const HostConfig& config, FanOut& fan_out)
    : options_(options), host_name_(host_name), parts_(std::make_unique<Parts>())
{
#ifdef DEVHOST_WITH_MQTT
    if (options.mqtt) {
        // With a shard, only the devices it takes go in: if it takes ids 1 and 3 of 1, 2 and 3,
        // the output is given two entries.
        std::map<uint32_t, MqttDevice> devices;
        for (const DeviceEntry& d : config.devices)
            if (!options.shard || options.shard->Takes(d.data_id))
                devices[d.data_id] = MqttDevice{d.type, d.ip, d.port, d.signals};
        try {
            parts_->mqtt = std::make_shared<MqttOutput>(*options.mqtt, host_name, std::move(devices));
        } catch (const MqttError& e) {
            throw NorthError(e.what());
        }
        // parts_ keeps its own shared pointer, so the summary can read the figures whatever the
        // fan-out does with the one it is given.
        fan_out.Add(parts_->mqtt);
    }
#else
    if (options.mqtt)
        throw NorthError("this devhost was built without MQTT (libmosquitto); --mqtt is not available");
#endif
    if (options.http) {
        // Read at start, so that a token file that cannot be used stops the start, not a write.
        if (!options.http->token_path.empty()) {
            try {
                parts_->http_token = ReadHttpToken(options.http->token_path);
            } catch (const HttpTokenError& e) {
                throw NorthError(e.what());
            }
        }
    }
}

// Defaulted here because unique_ptr needs the complete Parts to delete it.
NorthOutputs::~NorthOutputs() = default;

void NorthOutputs::UseAlarms(std::shared_ptr<AlarmOutput> alarms, FanOut& fan_out)
{
    parts_->alarms = alarms;
#ifdef DEVHOST_WITH_MQTT
    if (parts_->mqtt)
        fan_out.Add(std::make_shared<MqttAlarms>(parts_->mqtt, options_.mqtt->prefix, alarms));
#else
    (void)fan_out;
#endif
}

void NorthOutputs::TakeCommands(ControlDesk& desk, std::chrono::milliseconds period)
{
    parts_->desk = &desk;
    parts_->period = period;
#ifdef DEVHOST_WITH_MQTT
    if (options_.mqtt && options_.mqtt_commands) {
        try {
            // The link is made from the options, not from parts_->mqtt. It must exist before
            // mqtt_commands, which is given a reference to it; if this throws, mqtt_commands is
            // not made.
            parts_->command_link = MakeMqttCommandLink(*options_.mqtt, host_name_);
        } catch (const MqttError& e) {
            throw NorthError(e.what());
        }
        parts_->mqtt_commands = std::make_unique<MqttCommands>(*parts_->command_link, desk,
                                                               options_.mqtt->prefix);
    }
#endif
}

void NorthOutputs::CountEventDrops(std::function<uint64_t()> dropped)
{
    parts_->events_dropped = std::move(dropped);
}

NorthServingPtr NorthOutputs::Serve(const HostConfig& config, DeviceBoard& board,
                                    const HistoryWriter& history)
{
    if (!options_.http) return nullptr;
    // What the listener reads is kept on the board, by the devices added from now on.
    board.KeepHttpFigures();
    // Owned from here on, so a throw further down, such as the listener's, frees what was built.
    NorthServingPtr serving(new NorthServing);
    NorthSources& s = serving->sources;
    s.host_name = host_name_;
    s.board = &board;
    // Holds a reference and asks the writer at each call, so history must outlive the returned
    // object.
    s.history = [&history] { return HistoryFigures{history.queued()}; };
    s.events_dropped = parts_->events_dropped;
#ifdef DEVHOST_WITH_MQTT
    // The lambda shares ownership of the output and takes fresh figures at each call; without an
    // output s.mqtt stays empty.
    if (const std::shared_ptr<MqttOutput> mqtt = parts_->mqtt)
        s.mqtt = [mqtt]() -> std::optional<MqttView> {
            const MqttFigures f = mqtt->Figures();
            return MqttView{f.connected, f.queued, f.published, f.dropped, f.queued_bytes};
        };
#endif
    // The routes of the run; further ones (commands, acknowledgements) are added here, each
    // reading what it needs through s or what Serve is given.
    HttpRoutes routes;
    AddStatusRoutes(routes, s);
    if (parts_->alarms) {
        // Points into the alarm output that parts_ holds, one reason why the returned object must
        // go before this one.
        s.alarms = &parts_->alarms->book();
        for (const DeviceEntry& d : config.devices) serving->devices.insert(d.data_id);
        AddAlarmRoutes(routes, *parts_->alarms, serving->devices);
    }
    if (parts_->desk)
        AddCommandRoutes(routes, *parts_->desk, DeviceAnswerWithin(parts_->period));
    HttpListenerSettings settings;
    settings.address = options_.http->address;
    settings.port = options_.http->port;
    settings.max_connections = options_.http->max_connections;
    try {
        serving->http = std::make_unique<HttpListener>(settings, std::move(routes),
                                                       HttpTokenCheck(parts_->http_token));
    } catch (const HttpError& e) {
        throw NorthError(e.what());
    }
    return serving;
}

std::optional<std::string> NorthOutputs::SummaryLine() const
{
#ifdef DEVHOST_WITH_MQTT
    if (parts_->mqtt) {
        const MqttFigures f = parts_->mqtt->Figures();
        std::string line = "mqtt: " + std::to_string(f.published) + " message(s) published, " +
                           std::to_string(f.dropped) + " dropped while the broker was away";
        // The undelivered count includes the dropped messages, so only the rest is named here: 7
        // undelivered with 5 dropped adds "2 left undelivered", and 5 with 5 adds nothing.
        if (f.undelivered > f.dropped)
            line += ", " + std::to_string(f.undelivered - f.dropped) + " left undelivered";
        return line + "; queue peak " + std::to_string(f.queued_bytes_peak) + " of " +
               std::to_string(f.queue_bytes_limit) + " bytes";
    }
#endif
    return std::nullopt;
}

uint64_t NorthOutputs::MqttUndelivered() const
{
#ifdef DEVHOST_WITH_MQTT
    if (parts_->mqtt) return parts_->mqtt->Figures().undelivered;
#endif
    return 0;
}
