// devhost: the bench host. Loads device plug-ins and drives their devices on a schedule, as the
// site controller does, keeping their history in SQLite.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "KRVController.h"
#include "KRVDevice.h"
#include "commands/check.h"
#include "app/config.h"
#include "plugin_host/descriptor_budget.h"
#include "plugin_host/devhost_observer.h"
#include "drive/device_board.h"
#include "drive/driven_device.h"
#include "commands/dump.h"
#include "outputs/events/event_log.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_sink.h"
#include "outputs/history/history_store.h"
#include "outputs/history/history_writer.h"
#include "outputs/north/north_outputs.h"
#include "app/options.h"
#include "plugin_host/plugin_dir.h"
#include "plugin_host/plugin_lines.h"
#include "plugin_host/plugin_loader.h"
#include "plugin_host/plugin_output.h"
#include "commands/probe.h"
#include "drive/progress.h"
#include "drive/scheduler.h"
#include "app/service_notify.h"
#include "app/signal_watch.h"
#include "app/start_paths.h"
#include "drive/status_report.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitNotAllDriven = 2;
constexpr int kExitNoRound = 3;
constexpr int kExitStopForced = 4;
constexpr int kExitOutputFailed = 5;
// A --rounds run whose MQTT messages were not all delivered (broker never reached, credentials
// refused, the queue overflowed): the caller asked for a finite job and it is not all done.
constexpr int kExitMqttUndelivered = 6;
constexpr uint32_t kDefaultPeriodMs = 1000;
constexpr unsigned kMaxDefaultThreads = 8;

int Fail(const std::string& message)
{
    Progress(message);
    return kExitBadInput;
}

std::string Served(const ProviderCatalog& catalog)
{
    std::string types;
    for (const auto& t : catalog.TypeOrigins())
        types += (types.empty() ? "\"" : ", \"") + t.first + "\"";
    return types.empty() ? "none" : types;
}

// One thread per device keeps every device on its own schedule; past a few, devices share.
unsigned DefaultThreads(std::size_t devices)
{
    return static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>(devices, kMaxDefaultThreads)));
}

// The end of a run whose stop left calls under way: the devices whose call returned are deleted
// and the plug-ins that serve none of the others released, as in any end; a device still inside
// a call is never deleted under it, nor its plug-in closed. The outputs are closed (what a call
// under way reports from now on is dropped), the history was closed before. The process then
// ends with _exit: the threads still in calls, and everything they use, are never torn down.
int EndWithCallsUnderWay(std::vector<std::unique_ptr<DrivenDevice>>& devices,
                         const std::vector<bool>& left_running,
                         std::vector<std::unique_ptr<LoadedPlugin>>& plugins,
                         ProviderCatalog& catalog, FanOut& fan_out)
{
    std::set<std::string> kept_plugins;
    std::string names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!left_running[i]) {
            devices[i].reset();
            continue;
        }
        const auto origin = catalog.TypeOrigins().find(devices[i]->entry().type);
        if (origin != catalog.TypeOrigins().end()) kept_plugins.insert(origin->second);
        names += (names.empty() ? "" : ", ") + std::to_string(devices[i]->data_id());
        (void)devices[i].release();  // owned by the call under way from now on
    }
    catalog = ProviderCatalog();
    for (auto& p : plugins) {
        if (kept_plugins.count(p->path()) != 0)
            (void)p.release();  // code that a call under way still runs
        else
            p.reset();
    }
    fan_out.Close();
    Progress("stop forced: device(s) " + names + " still inside a call; ending without them");
    std::fflush(stdout);
    std::fflush(stderr);
    return kExitStopForced;
}

int Run(const RunOptions& opts)
{
    tzset();
    // First of all: every thread started later inherits the blocked stop signals.
    SignalWatch signals;
    ServiceNotify service;
    const std::string start_dir = StartDirectory();

    // 1. The whole configuration, before anything is loaded.
    HostConfig cfg;
    try {
        cfg = LoadConfig(opts.config_path);
    } catch (const ConfigError& e) {
        return Fail(e.what());
    }
    const std::vector<std::string> plugin_paths = PluginFiles(cfg.plugins, start_dir);
    const std::string history_path = opts.history_path.empty()
                                         ? DefaultHistoryFileName()
                                         : FromStartDirectory(start_dir, opts.history_path);
    const std::string events_path = opts.events_path == "-"
                                        ? opts.events_path
                                        : FromStartDirectory(start_dir, opts.events_path);
    if (!opts.workdir.empty() && chdir(opts.workdir.c_str()) != 0)
        return Fail("cannot use the working directory " + opts.workdir + ": " +
                    std::strerror(errno));

    // The plug-in's lines are taken off standard output before any plug-in is loaded.
    std::unique_ptr<PluginOutputCapture> capture;
    if (opts.plugin_log != PluginLogTo::Stdout) {
        try {
            capture = std::make_unique<PluginOutputCapture>();
        } catch (const std::system_error& e) {
            return Fail(e.what());
        }
    }

    // 2. Plug-ins, and a provider for every configured device type.
    std::vector<std::unique_ptr<LoadedPlugin>> plugins;
    ProviderCatalog catalog;
    try {
        LoadPlugins(plugin_paths, plugins, catalog);
    } catch (const PluginError& e) {
        return Fail(e.what());
    }
    Progress("plug-ins loaded, device types served: " + Served(catalog));
    for (std::size_t i = 0; i < cfg.devices.size(); ++i) {
        const DeviceEntry& d = cfg.devices[i];
        if (catalog.Find(d.type) == nullptr)
            return Fail(opts.config_path + ": devices[" + std::to_string(i) + "] (data_id " +
                        std::to_string(d.data_id) + "): no loaded plug-in serves device type \"" +
                        d.type + "\" (served: " + Served(catalog) + ")");
    }

    const std::string host_name = opts.host_name.empty() ? MachineHostName() : opts.host_name;
    if (opts.shard) {
        std::size_t taken = 0;
        for (const DeviceEntry& d : cfg.devices) taken += opts.shard->Takes(d.data_id) ? 1 : 0;
        Progress("shard " + std::to_string(opts.shard->index) + "/" +
                 std::to_string(opts.shard->count) + ": " + std::to_string(taken) + " of " +
                 std::to_string(cfg.devices.size()) + " device(s) are this host's");
    }

    // 3. History and outputs.
    std::unique_ptr<HistoryStore> history;
    try {
        HistorySettings settings;
        settings.sync = opts.history_sync_full ? HistorySync::Full : HistorySync::Normal;
        settings.retention.keep_for = opts.history_keep;
        settings.retention.keep_records = opts.history_keep_records;
        history = std::make_unique<HistoryStore>(history_path, HistoryStore::Mode::ReadWrite,
                                                 settings);
        if (history->migrated())
            Progress("history file " + history_path + " brought up to date for compressed records");
    } catch (const HistoryError& e) {
        return Fail(e.what());
    }
    FanOut fan_out;
    std::shared_ptr<EventLog> event_log;
    if (!events_path.empty()) {
        try {
            event_log = events_path == "-" && capture
                            ? std::make_shared<EventLog>(capture->OpenRealStdout())
                            : std::make_shared<EventLog>(events_path, opts.events_append);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        fan_out.Add(event_log);
    }
    // logrotate moves the events file away and sends SIGHUP.
    signals.OnReopen([event_log] {
        Progress("SIGHUP: " + (event_log ? event_log->Reopen() : "no events file to reopen"));
    });
    std::unique_ptr<NorthOutputs> north;
    try {
        north = std::make_unique<NorthOutputs>(opts, host_name, cfg, fan_out);
    } catch (const NorthError& e) {
        return Fail(e.what());
    }
    HistoryWriter history_sink(*history, fan_out);

    // 4. Devices: created, set up and restored one after the other.
    DeviceBoard board;
    if (capture) capture->Start(PluginLineSink(opts.plugin_log, board, fan_out));
    const CaptureStop capture_stop(capture.get());
    // Serves from the board: declared after it, so stopped before it goes.
    NorthServingPtr serving;
    try {
        serving = north->Serve(cfg, board, history_sink);
    } catch (const NorthError& e) {
        return Fail(e.what());
    }
    auto observer = std::make_shared<DevhostObserver>(fan_out, &history_sink);
    auto controller = std::make_shared<KRVController>(observer);
    DriveOptions drive;
    drive.rounds = opts.rounds;
    drive.commands = opts.commands;
    drive.queries = opts.queries;
    drive.epoch = std::chrono::steady_clock::now();
    if (capture) drive.call_end = [c = capture.get()] { c->Drain(); };

    std::vector<std::unique_ptr<DrivenDevice>> devices;
    std::vector<DrivenDevice*> driven;
    std::vector<std::string> not_created;
    for (std::size_t i = 0; i < cfg.devices.size() && !signals.stop_requested(); ++i) {
        const DeviceEntry& d = cfg.devices[i];
        if (opts.shard && !opts.shard->Takes(d.data_id)) continue;
        std::string create_error;
        std::unique_ptr<KRVSocketDevice> created = catalog.Create(d.type, create_error);
        if (!created) {
            fan_out.Publish(MakeHappening(d.data_id, ErrorReport{"create", create_error}));
            Progress("device " + std::to_string(d.data_id) + ": create failed: " + create_error);
            not_created.push_back("device " + std::to_string(d.data_id) + ": not created");
            continue;
        }
        DeviceState& state = board.Add(d);
        devices.push_back(std::make_unique<DrivenDevice>(d, std::move(created), state, *observer,
                                                         fan_out, drive));
        DrivenDevice& dev = *devices.back();
        if (!dev.SetUp(controller, static_cast<unsigned int>(i))) continue;
        dev.Restore(*history);
        driven.push_back(&dev);
        Progress("device " + std::to_string(d.data_id) + " (" + d.type + " at " + d.ip + ":" +
                 std::to_string(d.port) + ") set up");
    }

    // 5. The schedule.
    const uint32_t period_ms = opts.period_ms   ? *opts.period_ms
                               : cfg.period_ms ? *cfg.period_ms
                                               : kDefaultPeriodMs;
    const unsigned threads = opts.threads  ? *opts.threads
                             : cfg.threads ? *cfg.threads
                                           : DefaultThreads(driven.size());
    {
        // What devhost check would warn about, said before the first poll.
        std::vector<const DeviceEntry*> entries;
        for (const DrivenDevice* d : driven) entries.push_back(&d->entry());
        for (const std::string& w : StartWarnings(cfg, entries, period_ms, threads, history.get()))
            Progress("warning: " + w);
    }
    // Calls of slow devices run beside the shared threads; all of them together stay within the
    // socket budget, as each call holds at most one socket.
    const unsigned socket_budget =
        opts.max_sockets ? *opts.max_sockets : kDefaultDeviceSocketBudget;
    Scheduler::Limits limits;
    limits.workers = std::max(1u, std::min(threads, socket_budget - 1));
    limits.lane = std::max(1u, socket_budget - limits.workers);
    PrepareDeviceSockets(driven.size(), limits.workers + limits.lane, socket_budget);
    Scheduler scheduler(std::chrono::milliseconds(period_ms), limits);
    std::vector<std::size_t> job_of(devices.size(), SIZE_MAX);  // by index into devices
    for (std::size_t i = 0; i < devices.size(); ++i) {
        DrivenDevice* d = devices[i].get();
        if (std::find(driven.begin(), driven.end(), d) == driven.end()) continue;
        job_of[i] = scheduler.Add([d] { return d->Turn(); }, d->data_id());
    }
    const double grace_s = static_cast<double>(opts.stop_grace.count()) / 1000.0;
    signals.OnStop([&scheduler, &signals, &service, grace_s](unsigned nth) {
        char text[160];
        if (nth == 1)
            std::snprintf(text, sizeof text,
                          "stopping on %s: no further calls; waiting at most %.3g s for calls "
                          "under way",
                          signals.signal_name(), grace_s);
        else
            std::snprintf(text, sizeof text,
                          "%s again: not waiting any longer for calls under way",
                          signals.signal_name());
        Progress(text);
        if (nth == 1) service.Stopping(text);
        scheduler.RequestStop();
        if (nth > 1) scheduler.EndGrace();
    });
    if (!driven.empty() && !signals.stop_requested()) {
        Progress("driving " + std::to_string(driven.size()) + " device(s) every " +
                 std::to_string(period_ms) + " ms on " + std::to_string(limits.workers) +
                 " thread(s), and beside them up to " + std::to_string(limits.lane) +
                 " calls of slow devices" +
                 (opts.rounds ? ", " + std::to_string(*opts.rounds) + " poll calls each" : ""));
        scheduler.Start(opts.spread);
        service.Ready("driving " + std::to_string(driven.size()) + " device(s)");
    }
    // An endless run says now and then how its devices are doing.
    const uint32_t status_every = opts.status_every_s ? *opts.status_every_s : 60;
    std::unique_ptr<StatusReport> status;
    if (!opts.rounds && status_every != 0 && !driven.empty())
        status = std::make_unique<StatusReport>(board, std::chrono::seconds(status_every));
    const bool calls_returned = scheduler.Wait(opts.stop_grace);
    status.reset();
    signals.OnStop(nullptr);
    service.Stopping("stopping: summary, then the devices and plug-ins released");
    // Devices whose call did not return within the grace are left to their threads.
    std::vector<bool> left_running(devices.size(), false);
    for (std::size_t i = 0; i < devices.size(); ++i)
        left_running[i] = job_of[i] != SIZE_MAX && scheduler.InCall(job_of[i]);

    // 6. Summary, then devices deleted, then plug-ins released, then the outputs closed.
    history_sink.Close();
    Progress("summary:");
    bool all_driven = not_created.empty();
    bool no_round = false;  // a device of a --rounds run that completed none
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DrivenDevice& d = *devices[i];
        if (!d.not_driven().empty()) all_driven = false;
        const DeviceSnapshot s = d.state().Snapshot();
        if (opts.rounds && d.not_driven().empty() && s.stats.completed() == 0) no_round = true;
        std::string note = d.not_driven().empty() ? "" : "not driven: " + d.not_driven();
        // A restore's record is the stored one again: not counted with the polled records.
        const uint64_t polled = d.state().records_stored;
        const uint64_t restores = d.state().restores_stored;
        if (polled != 0 || restores != 0)
            note += (note.empty() ? "" : "; ") + std::to_string(polled) +
                    " polled record(s) stored" +
                    (restores != 0 ? " and " + std::to_string(restores) + " restore" : "");
        if (s.history_failures != 0)
            note += (note.empty() ? "" : "; ") + std::to_string(s.history_failures) +
                    " record(s) could not be stored in the history";
        if (s.failures_in_a_row != 0 && s.last_failure)
            note += (note.empty() ? "" : "; ") + std::string("failing: ") +
                    FailureText(*s.last_failure);
        if (left_running[i])
            note += std::string(note.empty() ? "" : "; ") +
                    "still inside a call at the end of the stop grace, left running";
        Progress("  " + SummaryLine(d.data_id(), s.stats, s.last_stamp, note));
    }
    for (const std::string& line : not_created) Progress("  " + line);
    Progress("  " + ScheduleSummaryLine(scheduler.figures()));
    if (!calls_returned) {
        signals.OnReopen(nullptr);
        const int code = EndWithCallsUnderWay(devices, left_running, plugins, catalog, fan_out);
        if (event_log && event_log->write_failures() != 0) {
            Progress("  events: " + std::to_string(event_log->write_failures()) +
                     " write(s) to the events file failed");
            _exit(kExitOutputFailed);
        }
        _exit(code);
    }
    devices.clear();
    controller.reset();
    observer.reset();
    catalog = ProviderCatalog();
    while (!plugins.empty()) plugins.pop_back();
    signals.OnReopen(nullptr);
    if (capture) capture->Stop();
    fan_out.Close();
    history.reset();
    if (const auto line = north->SummaryLine()) Progress("  " + *line);
    bool events_failed = false;
    if (event_log && event_log->write_failures() != 0) {
        Progress("  events: " + std::to_string(event_log->write_failures()) +
                 " write(s) to the events file failed");
        events_failed = true;
    }
    if (events_failed) return kExitOutputFailed;
    if (!all_driven) return kExitNotAllDriven;
    if (no_round) return kExitNoRound;
    if (opts.rounds && north->MqttUndelivered() != 0) {
        Progress("  mqtt: " + std::to_string(north->MqttUndelivered()) +
                 " message(s) of this run were not delivered; exit status " +
                 std::to_string(kExitMqttUndelivered));
        return kExitMqttUndelivered;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    try {
        cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        Progress(std::string(e.what()) + "; try 'devhost --help'");
        return kExitBadInput;
    }
    switch (cl.kind) {
        case CommandLine::Kind::Help:
            std::cout << HelpText();
            return kExitOk;
        case CommandLine::Kind::Version:
            std::cout << VersionText();
            return kExitOk;
        case CommandLine::Kind::Dump:
            try {
                SignalMaps signals;
                if (cl.dump.signals) {
                    try {
                        for (const DeviceEntry& d : LoadConfig(cl.dump.config_path).devices)
                            signals[d.data_id] = d.signals;
                    } catch (const ConfigError& e) {
                        return Fail(e.what());
                    }
                }
                const DumpCounts n = DumpHistory(cl.dump, std::cout, std::cerr,
                                                 cl.dump.signals ? &signals : nullptr);
                std::cout.flush();
                Progress(std::to_string(n.records) + " record(s)");
                if (n.damaged == 0) return kExitOk;
                return Fail(std::to_string(n.damaged) + " of them do not decode");
            } catch (const HistoryError& e) {
                return Fail(e.what());
            }
        case CommandLine::Kind::Check:
            try {
                return RunCheck(cl.check);
            } catch (const std::exception& e) {
                return Fail(std::string("stopped: ") + e.what());
            }
        case CommandLine::Kind::Probe:
            try {
                return Probe(cl.probe);
            } catch (const std::exception& e) {
                return Fail(std::string("stopped: ") + e.what());
            }
        case CommandLine::Kind::Run:
            break;
    }
    try {
        return Run(cl.run);
    } catch (const std::exception& e) {
        // Nothing a plug-in raises gets here; this is devhost's own failure (no thread, no
        // memory).
        return Fail(std::string("stopped: ") + e.what());
    }
}
