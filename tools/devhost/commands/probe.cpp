#include "commands/probe.h"

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/exit_codes.h"
#include "KRVController.h"
#include "KRVDevice.h"
#include "app/config.h"
#include "plugin_host/descriptor_budget.h"
#include "plugin_host/devhost_observer.h"
#include "drive/device_board.h"
#include "drive/driven_device.h"
#include "outputs/events/event_log.h"
#include "happenings/fan_out.h"
#include "plugin_host/plugin_dir.h"
#include "plugin_host/plugin_lines.h"
#include "plugin_host/plugin_loader.h"
#include "plugin_host/plugin_output.h"
#include "drive/progress.h"
#include "app/start_paths.h"
#include "happenings/record_layout.h"
#include "outputs/output.h"

#include <json/json.h>
#include <cmath>
#include <map>
#include <variant>

namespace {

// Devices probed at once: a device whose connect times out costs the others nothing.
constexpr std::size_t kProbeThreads = 8;

int Fail(const std::string& message)
{
    Progress(message);
    return kExitBadInput;
}

std::string Milliseconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// The last record each device handed over, for the probe's lines.
class RoundKeeper : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch)
            if (const auto* r = std::get_if<RoundRecord>(&h.body)) last_[h.device] = *r;
    }
    std::optional<RoundRecord> Last(uint32_t device) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = last_.find(device);
        if (it == last_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, RoundRecord> last_;
};

// "230.5", as short as it reads back.
std::string NumberText(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// One device's probe, as it ends up on standard output.
struct ProbeResult {
    bool done = false;
    bool completed = false;
    bool set_up = false;
    std::string line;
};

// The probed devices: created and set up one after the other, as a run does, then polled once
// each on a few threads; results are printed in configuration order as soon as each one and
// all before it are in.
class ProbeRun {
public:
    // Lines go to report; devices are added to board.
    ProbeRun(const std::vector<DeviceEntry>& entries, const ProviderCatalog& catalog,
             FanOut& fan_out, DeviceBoard& board, std::FILE* report, bool json)
        : json_(json),
          entries_(entries),
          catalog_(catalog),
          fan_out_(fan_out),
          board_(board),
          report_(report),
          observer_(std::make_shared<DevhostObserver>(fan_out, nullptr)),
          controller_(std::make_shared<KRVController>(observer_)),
          results_(entries.size())
    {
        drive_.rounds = 1;
        drive_.health_lines = false;
        drive_.epoch = std::chrono::steady_clock::now();
        fan_out_.Add(keeper_);
    }

    // Returns the exit status for the devices.
    int Run()
    {
        for (std::size_t i = 0; i < entries_.size(); ++i) SetUp(i);
        std::vector<std::thread> workers;
        const std::size_t n = std::min(kProbeThreads, entries_.size());
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { Work(); });
        bool all_set_up = true, all_completed = true;
        for (std::size_t i = 0; i < results_.size(); ++i) {
            ProbeResult r;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [&] { return results_[i].done; });
                r = results_[i];
            }
            const std::string line = r.line + "\n";
            std::fwrite(line.data(), 1, line.size(), report_);
            std::fflush(report_);
            all_set_up = all_set_up && r.set_up;
            all_completed = all_completed && r.completed;
        }
        for (std::thread& t : workers) t.join();
        if (!all_set_up) return kExitNotAllDriven;
        return all_completed ? kExitOk : kExitNoRound;
    }

private:
    std::string Name(const DeviceEntry& d) const
    {
        return "device " + std::to_string(d.data_id) + " (" + d.type + " at " + d.ip + ":" +
               std::to_string(d.port) + "): ";
    }

    void SetUp(std::size_t index)
    {
        const DeviceEntry& d = entries_[index];
        std::string create_error;
        std::unique_ptr<KRVSocketDevice> created = catalog_.Create(d.type, create_error);
        std::unique_ptr<DrivenDevice> device;
        std::string not_probed;
        if (!created) {
            not_probed = "create failed: " + create_error;
        } else {
            device = std::make_unique<DrivenDevice>(d, std::move(created), board_.Add(d),
                                                    *observer_, fan_out_, drive_);
            if (!device->SetUp(controller_, static_cast<unsigned int>(index)))
                not_probed = device->not_driven();
        }
        if (!not_probed.empty()) {
            results_[index].done = true;
            if (json_) {
                Json::Value o = Head(d);
                o["completed"] = false;
                o["not_probed"] = not_probed;
                results_[index].line = Compact(o);
            } else {
                results_[index].line = Name(d) + "not probed: " + not_probed;
            }
        }
        devices_.push_back(std::move(device));
    }

    void Work()
    {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                while (next_ < results_.size() && results_[next_].done) ++next_;
                if (next_ >= results_.size()) return;
                i = next_++;
            }
            ProbeResult r = Poll(i);
            std::lock_guard<std::mutex> lock(mutex_);
            results_[i] = std::move(r);
            done_.notify_all();
        }
    }

    ProbeResult Poll(std::size_t index)
    {
        ProbeResult r;
        r.done = true;
        r.set_up = true;
        PollDone poll;
        {
            CallBatch batch(fan_out_);
            poll = devices_[index]->Poll();
        }
        r.completed = poll.completed;
        const DeviceEntry& d = entries_[index];
        const std::optional<RoundRecord> record =
            poll.completed ? keeper_->Last(d.data_id) : std::nullopt;
        if (json_) {
            Json::Value o = Head(d);
            o["completed"] = poll.completed;
            o["ms"] = poll.ms;
            if (poll.failure) o["failure"] = FailureText(*poll.failure);
            if (record) AddRead(o, *record);
            r.line = Compact(o);
            return r;
        }
        r.line = Name(d);
        if (poll.completed)
            r.line += "round complete in " + Milliseconds(poll.ms) + " ms";
        else if (poll.failure)
            r.line += "failed at " + FailureText(*poll.failure);
        else
            r.line += "failed after " + Milliseconds(poll.ms) + " ms";
        if (record) r.line += ReadLines(*record);
        return r;
    }

    static std::string Compact(const Json::Value& v)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return Json::writeString(b, v);
    }

    static Json::Value Head(const DeviceEntry& d)
    {
        Json::Value o(Json::objectValue);
        o["device"] = d.data_id;
        o["type"] = d.type;
        o["ip"] = d.ip;
        o["port"] = d.port;
        return o;
    }

    // The registers of a known record: (address, value).
    static std::vector<std::pair<uint16_t, uint16_t>> Registers(const RoundRecord& r)
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        if (!r.known) return out;
        for (uint32_t a = kFirstRegister; a <= kLastRegister; ++a)
            out.emplace_back(static_cast<uint16_t>(a), r.Register(static_cast<uint16_t>(a)));
        return out;
    }

    // The named values (with units), or the registers when the device has no signals.
    static void AddRead(Json::Value& o, const RoundRecord& r)
    {
        if (!r.values.empty()) {
            Json::Value& values = o["values"] = Json::Value(Json::objectValue);
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                const double v = r.values.value(i);
                Json::Value one(Json::objectValue);
                one["value"] = std::isfinite(v) ? Json::Value(v) : Json::Value();
                const std::string& unit = r.values.definition(i).unit;
                if (!unit.empty()) one["unit"] = unit;
                values[r.values.name(i)] = one;
            }
            return;
        }
        Json::Value& regs = o["registers"] = Json::Value(Json::objectValue);
        for (const auto& [address, value] : Registers(r)) regs[std::to_string(address)] = value;
    }

    static std::string ReadLines(const RoundRecord& r)
    {
        std::string out;
        if (!r.values.empty()) {
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                const std::string& unit = r.values.definition(i).unit;
                out += "\n  " + r.values.name(i) + " = " + NumberText(r.values.value(i)) +
                       (unit.empty() ? "" : " " + unit);
            }
            return out;
        }
        for (const auto& [address, value] : Registers(r))
            out += "\n  register " + std::to_string(address) + ": " + std::to_string(value);
        return out;
    }

    const bool json_;
    std::shared_ptr<RoundKeeper> keeper_ = std::make_shared<RoundKeeper>();
    const std::vector<DeviceEntry>& entries_;
    const ProviderCatalog& catalog_;
    FanOut& fan_out_;
    DeviceBoard& board_;
    std::FILE* report_;
    std::shared_ptr<DevhostObserver> observer_;
    std::shared_ptr<KRVController> controller_;
    DriveOptions drive_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t next_ = 0;
    std::vector<ProbeResult> results_;
    // Deleted first, while the observer and the controller they report to are still there.
    std::vector<std::unique_ptr<DrivenDevice>> devices_;
};

}  // namespace

int Probe(const ProbeOptions& opts)
{
    tzset();
    const std::string start_dir = StartDirectory();
    HostConfig cfg;
    try {
        cfg = LoadConfig(opts.config_path);
    } catch (const ConfigError& e) {
        return Fail(e.what());
    }
    std::vector<DeviceEntry> devices;
    for (const DeviceEntry& d : cfg.devices)
        if (!opts.device || d.data_id == *opts.device) devices.push_back(d);
    if (devices.empty())
        return Fail(opts.config_path + ": " +
                    (opts.device ? "no device with data_id " + std::to_string(*opts.device)
                                 : std::string("no devices")));

    const std::vector<std::string> plugin_paths = PluginFiles(cfg.plugins, start_dir);
    const std::string events_path = opts.events_path == "-"
                                        ? opts.events_path
                                        : FromStartDirectory(start_dir, opts.events_path);
    if (!opts.workdir.empty() && chdir(opts.workdir.c_str()) != 0)
        return Fail("cannot use the working directory " + opts.workdir + ": " +
                    std::strerror(errno));

    // The plug-ins write their own lines to standard output, from their loading on; the probe's
    // lines keep it, and theirs go prefixed to standard error.
    std::cout.flush();
    std::unique_ptr<PluginOutputCapture> capture;
    std::FILE* report = nullptr;
    try {
        capture = std::make_unique<PluginOutputCapture>();
        report = capture->OpenRealStdout();
    } catch (const std::system_error& e) {
        return Fail(e.what());
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> report_owner(report, std::fclose);

    std::vector<std::unique_ptr<LoadedPlugin>> plugins;
    ProviderCatalog catalog;
    try {
        LoadPlugins(plugin_paths, plugins, catalog);
    } catch (const PluginError& e) {
        return Fail(e.what());
    }
    for (const DeviceEntry& d : devices)
        if (catalog.Find(d.type) == nullptr)
            return Fail(opts.config_path + ": device " + std::to_string(d.data_id) +
                        ": no loaded plug-in serves device type \"" + d.type + "\"");

    FanOut fan_out;
    std::shared_ptr<EventLog> event_log;
    if (!events_path.empty()) {
        // A reader of the events that went away is a failed write, not the end of the probe.
        std::signal(SIGPIPE, SIG_IGN);
        try {
            event_log = events_path == "-"
                            ? std::make_shared<EventLog>(capture->OpenRealStdout())
                            : std::make_shared<EventLog>(events_path);
        } catch (const EventLogError& e) {
            return Fail(e.what());
        }
        fan_out.Add(event_log);
    }
    PrepareDeviceSockets(devices.size(), static_cast<unsigned>(kProbeThreads),
                         kDefaultDeviceSocketBudget);

    int status = kExitOk;
    DeviceBoard board;
    capture->Start(PluginLineSink(PluginLogTo::Stderr, board, fan_out));
    {
        const CaptureStop capture_stop(capture.get());
        // Devices, observer and controller go before the plug-ins whose code they hold.
        ProbeRun run(devices, catalog, fan_out, board, report, opts.json);
        status = run.Run();
    }
    catalog = ProviderCatalog();
    while (!plugins.empty()) plugins.pop_back();
    fan_out.Close();
    if (event_log && event_log->write_failures() != 0) {
        Progress("events: " + std::to_string(event_log->write_failures()) +
                 " write(s) to the events file failed");
        return kExitOutputFailed;
    }
    return status;
}
