#include "commands/run.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "KRVController.h"
#include "KRVDevice.h"
#include "app/config.h"
#include "app/exit_codes.h"
#include "app/options.h"
#include "app/secret_file.h"
#include "app/service_notify.h"
#include "app/side_arena.h"
#include "app/signal_watch.h"
#include "app/start_paths.h"
#include "commands/check.h"
#include "drive/control_desk.h"
#include "drive/device_board.h"
#include "drive/driven_device.h"
#include "drive/progress.h"
#include "drive/reload_plan.h"
#include "drive/scheduler.h"
#include "drive/schedule_watch.h"
#include "drive/status_report.h"
#include "happenings/alarm_book.h"
#include "happenings/fan_out.h"
#include "outputs/events/event_log.h"
#include "outputs/history/history_store.h"
#include "outputs/history/history_writer.h"
#include "outputs/north/north_outputs.h"
#include "plugin_host/crash_note.h"
#include "plugin_host/descriptor_budget.h"
#include "plugin_host/devhost_observer.h"
#include "plugin_host/plugin_dir.h"
#include "plugin_host/plugin_lines.h"
#include "plugin_host/plugin_loader.h"
#include "plugin_host/plugin_output.h"

namespace {

constexpr uint32_t kDefaultPeriodMs = 1000;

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

// One thread per device keeps every device on its own schedule; past a few, devices share as
// many as keep the cores busy (what --threads auto gives).
unsigned DefaultThreads(std::size_t devices)
{
    const std::size_t most = std::min(Scheduler::ThreadsForCores(OnlineCores()), 256u);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min(devices, most)));
}

// What the signal watch and the schedule's threads tell the reload thread: a reload wanted, a
// removed device out of its call, the end. Shared, so that a call that returns after the run
// has gone still finds it.
struct ReloadMailbox {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool stop = false;
    std::vector<uint32_t> left;

    void Want()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wanted = true;
        }
        wake.notify_all();
    }
    void Left(uint32_t data_id)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            left.push_back(data_id);
        }
        wake.notify_all();
    }
};

// One run. The members are declared in the order the steps make them, so that they go in the
// reverse order: the listener before the board it reads, the devices before their plug-ins.
class RunSteps {
public:
    RunSteps(const std::vector<std::string>& args, const std::string& config_path)
        : args_(args), config_path_(config_path)
    {
    }

    // Everything before the first poll: nothing else when it returns a status.
    std::optional<int> SetUp();
    // The schedule started, until --rounds or a stop; true when every call returned.
    bool Drive();
    // The summary and the end; calls_returned false: the end without the calls under way.
    int StopAndSummarise(bool calls_returned);

private:
    std::optional<int> ReadSettings();
    std::optional<int> LoadPlugins();
    std::optional<int> OpenOutputs();
    std::optional<int> SetUpDevices();
    void OpenAlarms();
    int EndWithCallsUnderWay();

    // One device created, set up and given its stored record back, with its place on the board
    // (also when it cannot be driven); the device when it is driven, else null.
    DrivenDevice* SetUpOne(const DeviceEntry& d, std::size_t number);

    // Reload (SIGHUP, after the events file is reopened): the configuration read again while
    // the schedule runs, on a thread of its own so that the signal watch never waits for a
    // device. Only that thread changes the devices while it runs.
    void ReloadLoop();
    void ApplyReload();
    void RefuseReload(const std::string& why);
    // A device of the running configuration taken off: its call under way ends first.
    void TakeOff(uint32_t data_id);
    // Off the schedule and out of its call: deleted, off the board; its replacement set up.
    void Retire(uint32_t data_id);
    void AddDevice(const DeviceEntry& d, std::size_t number);
    std::size_t IndexOf(uint32_t data_id) const;
    void StopReloading();
    // What only the set-up needed (the configuration's trees, its texts) given back, to the
    // system too: at 10,000 devices it is about a third of what devhost holds.
    void ReleaseSetUpMemory();
    // The summary's lines of the event log; true when events could not all be written (a failed
    // write, or lines left to a writer still blocked at the end of the stop grace).
    bool EventsSummary() const;

    const std::vector<std::string> args_;
    const std::string config_path_;

    // First of all: every thread started later inherits the blocked stop signals.
    SignalWatch signals_;
    ServiceNotify service_;
    const std::string start_dir_ = StartDirectory();

    // Where the configuration is read: its trees and texts, freed when the drive begins, kept
    // apart from the devices' long-lived state.
    SideArena config_arena_;
    HostConfig cfg_;
    RunOptions opts_;
    std::vector<std::string> plugin_paths_;
    std::string history_path_;
    std::string events_path_;
    std::string host_name_;

    std::unique_ptr<PluginOutputCapture> capture_;
    std::vector<std::unique_ptr<LoadedPlugin>> plugins_;
    ProviderCatalog catalog_;

    std::unique_ptr<HistoryStore> history_;
    // Commands and queries wait here for their devices; the listener and the MQTT subscription
    // hand requests to it, so it outlives both (and is closed before the devices go).
    std::unique_ptr<ControlDesk> desk_;
    // Read by the alarm output on the fan-out: declared before it.
    std::unique_ptr<AlarmBook> alarm_book_;
    FanOut fan_out_;
    std::shared_ptr<EventLog> event_log_;
    std::unique_ptr<NorthOutputs> north_;
    std::unique_ptr<HistoryWriter> history_sink_;
    std::shared_ptr<AlarmOutput> alarms_;
    // Goes before the history writer: the fan-out keeps the alarm output longer, and an
    // acknowledgement over MQTT may come in until the fan-out closes.
    struct CloseAlarms {
        AlarmOutput* output = nullptr;
        ~CloseAlarms()
        {
            if (output != nullptr) output->Close();
        }
    } close_alarms_;

    DeviceBoard board_;
    std::unique_ptr<CaptureStop> capture_stop_;
    // Serves from the board: declared after it, so stopped before it goes.
    NorthServingPtr serving_;
    std::shared_ptr<DevhostObserver> observer_;
    std::shared_ptr<KRVController> controller_;
    DriveOptions drive_;
    std::vector<std::unique_ptr<DrivenDevice>> devices_;
    std::vector<DrivenDevice*> driven_;
    std::vector<const DeviceEntry*> driven_entries_;  // theirs in cfg_, until the drive begins
    // When the first stop signal came: the grace, for calls and the event log's writer alike,
    // counts from then (0: none came).
    std::atomic<std::chrono::steady_clock::rep> stop_at_{0};
    std::chrono::steady_clock::time_point events_deadline_;
    std::vector<std::string> not_created_;

    std::unique_ptr<Scheduler> scheduler_;
    std::vector<std::size_t> job_of_;  // by index into devices_
    std::vector<bool> left_running_;

    // data id -> fingerprint of every device of this host in the configuration that runs.
    std::map<uint32_t, uint64_t> configured_;
    // A changed device's new entry (and its place in the file), set up once the old one left.
    std::map<uint32_t, std::pair<DeviceEntry, std::size_t>> pending_;
    std::set<uint32_t> leaving_;  // taken off, still inside a call
    const std::shared_ptr<ReloadMailbox> mailbox_ = std::make_shared<ReloadMailbox>();
    std::thread reload_thread_;
};

// 1. The whole configuration and the command line over it, before anything is loaded.
std::optional<int> RunSteps::ReadSettings()
{
    try {
        try {
            config_arena_.Run([this] { cfg_ = LoadConfig(config_path_); });
        } catch (const ConfigError&) {
            // What the command line gets wrong on its own is said first.
            (void)MergeWithFile(args_, HostConfig());
            throw;
        }
        opts_ = MergeWithFile(args_, cfg_).run;
    } catch (const ConfigError& e) {
        return Fail(e.what());
    } catch (const UsageError& e) {
        return Fail(std::string(e.what()) + "; try 'devhost --help'");
    }
    plugin_paths_ = PluginFiles(cfg_.plugins, start_dir_);
    history_path_ = opts_.history_path.empty() ? DefaultHistoryFileName()
                                               : FromStartDirectory(start_dir_, opts_.history_path);
    events_path_ = opts_.events_path == "-" ? opts_.events_path
                                            : FromStartDirectory(start_dir_, opts_.events_path);
    // A credentials file is read after the change of directory below: a path is made whole
    // now, a credential's name stays as it is.
    if (opts_.mqtt && !opts_.mqtt->auth_path.empty() &&
        !IsCredentialName(opts_.mqtt->auth_path))
        opts_.mqtt->auth_path = FromStartDirectory(start_dir_, opts_.mqtt->auth_path);
    if (opts_.http && !opts_.http->token_path.empty() &&
        !IsCredentialName(opts_.http->token_path))
        opts_.http->token_path = FromStartDirectory(start_dir_, opts_.http->token_path);
    // The service's unit names the credential; nothing else needs to.
    if (opts_.http && opts_.http->token_path.empty())
        if (const auto credential = ServiceCredential("http-token"))
            opts_.http->token_path = *credential;
    if (!opts_.workdir.empty() && chdir(opts_.workdir.c_str()) != 0)
        return Fail("cannot use the working directory " + opts_.workdir + ": " +
                    std::strerror(errno));

    // The plug-in's lines are taken off standard output before any plug-in is loaded.
    if (opts_.plugin_log != PluginLogTo::Stdout) {
        try {
            capture_ = std::make_unique<PluginOutputCapture>();
        } catch (const std::system_error& e) {
            return Fail(e.what());
        }
    }
    return std::nullopt;
}

// 2. Plug-ins, and a provider for every configured device type.
std::optional<int> RunSteps::LoadPlugins()
{
    try {
        ::LoadPlugins(plugin_paths_, plugins_, catalog_);
    } catch (const PluginError& e) {
        return Fail(e.what());
    }
    Progress("plug-ins loaded, device types served: " + Served(catalog_));
    // From here on, a fault in a plug-in call is named before devhost ends with it.
    InstallCrashHandler();
    for (std::size_t i = 0; i < cfg_.devices.size(); ++i) {
        const DeviceEntry& d = cfg_.devices[i];
        if (catalog_.Find(d.type) == nullptr)
            return Fail(opts_.config_path + ": devices[" + std::to_string(i) + "] (data_id " +
                        std::to_string(d.data_id) + "): no loaded plug-in serves device type \"" +
                        d.type + "\" (served: " + Served(catalog_) + ")");
    }

    host_name_ = opts_.host_name.empty() ? MachineHostName() : opts_.host_name;
    if (opts_.shard) {
        std::size_t taken = 0;
        for (const DeviceEntry& d : cfg_.devices) taken += opts_.shard->Takes(d.data_id) ? 1 : 0;
        const std::string shard =
            std::to_string(opts_.shard->index) + "/" + std::to_string(opts_.shard->count);
        if (taken == 0) {
            // Most likely a shard count that does not fit the site's data ids: said, and not
            // taken for a run that did its work.
            Progress("warning: shard " + shard + " owns none of the " +
                     std::to_string(cfg_.devices.size()) +
                     " device(s): no data id % " + std::to_string(opts_.shard->count) + " == " +
                     std::to_string(opts_.shard->index) + "; nothing to drive");
            return kExitNotAllDriven;
        }
        Progress("shard " + shard + ": " + std::to_string(taken) + " of " +
                 std::to_string(cfg_.devices.size()) + " device(s) are this host's");
    }
    return std::nullopt;
}

// 3. History and outputs.
std::optional<int> RunSteps::OpenOutputs()
{
    std::string history_damage;  // what was said about a damaged file moved aside
    {
        HistorySettings settings;
        settings.sync = opts_.history_sync_full ? HistorySync::Full : HistorySync::Normal;
        settings.retention.keep_for = opts_.history_keep;
        settings.retention.keep_records = opts_.history_keep_records;
        try {
            try {
                history_ = std::make_unique<HistoryStore>(
                    history_path_, HistoryStore::Mode::ReadWrite, settings);
            } catch (const HistoryDamaged& e) {
                // A damaged file would keep the service down until someone moves it: polling
                // matters more, and the old file is kept for dump to read what it can.
                if (opts_.history_damaged_stop) return Fail(e.what());
                const std::string moved = MoveDamagedHistoryAside(history_path_);
                history_damage = std::string(e.what()) + ": moved aside to " + moved +
                                 " and a new history file started (devhost dump --history " +
                                 moved + " reads what is left of it)";
                Progress("warning: HISTORY FILE DAMAGED: " + history_damage);
                history_ = std::make_unique<HistoryStore>(
                    history_path_, HistoryStore::Mode::ReadWrite, settings);
            }
        } catch (const HistoryError& e) {
            return Fail(e.what());
        }
        if (history_->migrated())
            Progress("history file " + history_path_ +
                     " brought up to date (row check sums computed for its rows)");
    }
    if (!events_path_.empty()) {
        try {
            event_log_ = events_path_ == "-" && capture_
                             ? std::make_shared<EventLog>(capture_->OpenRealStdout(),
                                                          opts_.events_queue)
                             : std::make_shared<EventLog>(events_path_, opts_.events_append,
                                                          opts_.events_queue);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        fan_out_.Add(event_log_);
    }
    if (!history_damage.empty())
        fan_out_.Publish(MakeHappening(0, ErrorReport{"history", history_damage}));
    // logrotate moves the events file away and sends SIGHUP; so does systemctl reload, after
    // which the configuration is read again too (once the schedule runs).
    signals_.OnReopen([event_log = event_log_, mailbox = mailbox_] {
        Progress("SIGHUP: " + (event_log ? event_log->Reopen() : "no events file to reopen"));
        mailbox->Want();
    });
    try {
        north_ = std::make_unique<NorthOutputs>(opts_, host_name_, cfg_, fan_out_);
    } catch (const NorthError& e) {
        return Fail(e.what());
    }
    if (event_log_) north_->CountEventDrops(event_log_->DroppedCounter());
    history_sink_ = std::make_unique<HistoryWriter>(
        *history_, fan_out_, HistoryWriter::kDefaultQueueLimit,
        std::chrono::milliseconds(opts_.history_group_ms));
    OpenAlarms();
    return std::nullopt;
}

// The alarms of this host's devices, in the state the journal left them; last on the fan-out,
// so that every output has a round before the alarm changes it makes.
void RunSteps::OpenAlarms()
{
    if (opts_.shard) {
        std::vector<DeviceEntry> ours;
        for (const DeviceEntry& d : cfg_.devices)
            if (opts_.shard->Takes(d.data_id)) ours.push_back(d);
        alarm_book_ = std::make_unique<AlarmBook>(ours);
    } else {
        alarm_book_ = std::make_unique<AlarmBook>(cfg_.devices);  // no copy of every tree
    }
    if (alarm_book_->empty()) return;
    try {
        const std::size_t open = alarm_book_->Restore(history_->LastAlarmStates());
        if (open != 0)
            Progress(std::to_string(open) +
                     " alarm(s) not cleared at the last stop, restored from the alarm journal");
    } catch (const HistoryError& e) {
        Progress(std::string("warning: the alarm journal cannot be read, alarms start cleared: ") +
                 e.what());
    }
    alarms_ = std::make_shared<AlarmOutput>(*alarm_book_, fan_out_, history_sink_.get());
    close_alarms_.output = alarms_.get();
    fan_out_.Add(alarms_);
    north_->UseAlarms(alarms_, fan_out_);
}

// 4. Devices: created, set up and restored one after the other.
std::optional<int> RunSteps::SetUpDevices()
{
    if (capture_) capture_->Start(PluginLineSink(opts_.plugin_log, board_, fan_out_));
    capture_stop_ = std::make_unique<CaptureStop>(capture_.get());
    {
        std::vector<uint32_t> ids;
        for (const DeviceEntry& d : cfg_.devices)
            if (!opts_.shard || opts_.shard->Takes(d.data_id)) ids.push_back(d.data_id);
        desk_ = std::make_unique<ControlDesk>(ids);
    }
    try {
        north_->TakeCommands(*desk_, std::chrono::milliseconds(opts_.period_ms ? *opts_.period_ms
                                                                               : kDefaultPeriodMs));
        serving_ = north_->Serve(cfg_, board_, *history_sink_);
    } catch (const NorthError& e) {
        return Fail(e.what());
    }
    observer_ = std::make_shared<DevhostObserver>(fan_out_, history_sink_.get());
    controller_ = std::make_shared<KRVController>(observer_);
    drive_.rounds = opts_.rounds;
    drive_.commands = opts_.commands;
    drive_.queries = opts_.queries;
    drive_.epoch = std::chrono::steady_clock::now();
    drive_.desk = desk_.get();
    if (capture_) drive_.call_end = [c = capture_.get()] { c->Drain(); };

    // What every device adds to, sized once: growth by doubling would leave up to half of
    // each unused for the whole run.
    devices_.reserve(cfg_.devices.size());
    driven_.reserve(cfg_.devices.size());
    job_of_.reserve(cfg_.devices.size());
    driven_entries_.reserve(cfg_.devices.size());
    board_.Reserve(cfg_.devices.size());
    for (std::size_t i = 0; i < cfg_.devices.size() && !signals_.stop_requested(); ++i) {
        const DeviceEntry& d = cfg_.devices[i];
        if (opts_.shard && !opts_.shard->Takes(d.data_id)) continue;
        configured_[d.data_id] = d.fingerprint;
        if (SetUpOne(d, i) != nullptr) driven_entries_.push_back(&d);
    }
    return std::nullopt;
}

DrivenDevice* RunSteps::SetUpOne(const DeviceEntry& d, std::size_t number)
{
    std::string create_error;
    std::unique_ptr<KRVSocketDevice> created = catalog_.Create(d.type, create_error);
    if (!created) {
        fan_out_.Publish(MakeHappening(d.data_id, ErrorReport{"create", create_error}));
        Progress("device " + std::to_string(d.data_id) + ": create failed: " + create_error);
        not_created_.push_back("device " + std::to_string(d.data_id) + ": not created");
        desk_->NotDriven(d.data_id, "device " + std::to_string(d.data_id) + " was not created");
        return nullptr;
    }
    DeviceState& state = board_.Add(d);
    devices_.push_back(std::make_unique<DrivenDevice>(d, std::move(created), state, *observer_,
                                                      fan_out_, drive_));
    job_of_.push_back(SIZE_MAX);
    DrivenDevice& dev = *devices_.back();
    const bool set_up = dev.SetUp(controller_, static_cast<unsigned int>(number));
    if (!set_up) {
        desk_->NotDriven(d.data_id,
                         "device " + std::to_string(d.data_id) + " is not driven: " + dev.not_driven());
        return nullptr;
    }
    dev.Restore(*history_);
    driven_.push_back(&dev);
    desk_->Drive(d.data_id, [&dev] { return dev.Errand(); });
    Progress("device " + std::to_string(d.data_id) + " (" + d.type + " at " +
             AddressText(d.ip) + ":" + std::to_string(d.port) + ") set up");
    return &dev;
}

std::optional<int> RunSteps::SetUp()
{
    tzset();
    // A reader of the events that went away is a failed write, counted, not the end of devhost.
    std::signal(SIGPIPE, SIG_IGN);
    for (auto step : {&RunSteps::ReadSettings, &RunSteps::LoadPlugins, &RunSteps::OpenOutputs,
                      &RunSteps::SetUpDevices})
        if (const auto status = (this->*step)()) return status;
    return std::nullopt;
}

// 5. The schedule, until --rounds or a stop.
bool RunSteps::Drive()
{
    const uint32_t period_ms = opts_.period_ms ? *opts_.period_ms : kDefaultPeriodMs;
    const unsigned threads = opts_.threads ? *opts_.threads : DefaultThreads(driven_.size());
    {
        // What devhost check would warn about, said before the first poll.
        for (const std::string& w :
             StartWarnings(cfg_, driven_entries_, period_ms, threads, history_.get()))
            Progress("warning: " + w);
    }
    ReleaseSetUpMemory();
    // Calls of slow devices run beside the shared threads; all of them together stay within the
    // socket budget, as each call holds at most one socket.
    const unsigned socket_budget =
        opts_.max_sockets ? *opts_.max_sockets : kDefaultDeviceSocketBudget;
    Scheduler::Limits limits;
    limits.workers = std::max(1u, std::min(threads, socket_budget - 1));
    limits.lane = std::max(1u, socket_budget - limits.workers);
    PrepareDeviceSockets(driven_.size(), limits.workers + limits.lane, socket_budget);
    scheduler_ = std::make_unique<Scheduler>(std::chrono::milliseconds(period_ms), limits);
    Scheduler& scheduler = *scheduler_;
    job_of_.assign(devices_.size(), SIZE_MAX);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        DrivenDevice* d = devices_[i].get();
        if (std::find(driven_.begin(), driven_.end(), d) == driven_.end()) continue;
        job_of_[i] = scheduler.Add([d] { return d->Turn(); }, d->data_id());
        d->state().scheduled = true;
    }
    const double grace_s = static_cast<double>(opts_.stop_grace.count()) / 1000.0;
    signals_.OnStop([&scheduler, this, grace_s](unsigned nth) {
        if (nth == 1) stop_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
        char text[160];
        if (nth == 1)
            std::snprintf(text, sizeof text,
                          "stopping on %s: no further calls; waiting at most %.3g s for calls "
                          "under way",
                          signals_.signal_name(), grace_s);
        else
            std::snprintf(text, sizeof text,
                          "%s again: not waiting any longer for calls under way",
                          signals_.signal_name());
        Progress(text);
        if (nth == 1) service_.Stopping(text);
        scheduler.RequestStop();
        if (nth > 1) scheduler.EndGrace();
    });
    // Says when devices go stale and when the schedule falls behind; the watchdog asks it.
    std::unique_ptr<ScheduleWatch> watch;
    // However this step ends, the pinger stops asking the watch before the watch goes.
    struct Unwatch {
        ServiceNotify& service;
        ~Unwatch() { service.Watch(nullptr); }
    } unwatch{service_};
    if (!driven_.empty() && !signals_.stop_requested()) {
        Progress("driving " + std::to_string(driven_.size()) + " device(s) every " +
                 std::to_string(period_ms) + " ms on " + std::to_string(limits.workers) +
                 " thread(s), and beside them up to " + std::to_string(limits.lane) +
                 " calls of slow devices" +
                 (opts_.rounds ? ", " + std::to_string(*opts_.rounds) + " poll calls each" : ""));
        board_.StartDriving(DeviceBoard::StaleAfter(std::chrono::milliseconds(period_ms),
                                                    opts_.stop_grace));
        scheduler.Start(opts_.spread);
        watch = std::make_unique<ScheduleWatch>(
            board_, scheduler, fan_out_, std::chrono::milliseconds(period_ms), limits.workers,
            OnlineCores(), ScheduleWatch::Every(std::chrono::milliseconds(period_ms)));
        service_.Watch([w = watch.get()] { return w->Progressing(); });
        service_.Ready("driving " + std::to_string(driven_.size()) + " device(s)");
        reload_thread_ = std::thread([this] { ReloadLoop(); });
    }
    // An endless run says now and then how its devices are doing.
    const uint32_t status_every = opts_.status_every_s ? *opts_.status_every_s : 60;
    std::unique_ptr<StatusReport> status;
    if (!opts_.rounds && status_every != 0 && !driven_.empty())
        status = std::make_unique<StatusReport>(board_, std::chrono::seconds(status_every));
    const bool calls_returned = scheduler.Wait(opts_.stop_grace);
    StopReloading();
    status.reset();
    service_.Watch(nullptr);
    watch.reset();
    // From now on a further stop signal ends the event log's wait, as it ended the calls'.
    signals_.OnStop([event_log = event_log_](unsigned nth) {
        if (nth > 1 && event_log) event_log->EndGrace();
    });
    events_deadline_ = (stop_at_ != 0 ? std::chrono::steady_clock::time_point(
                                            std::chrono::steady_clock::duration(stop_at_.load()))
                                      : std::chrono::steady_clock::now()) +
                       opts_.stop_grace;
    service_.Stopping("stopping: summary, then the devices and plug-ins released");
    // Devices whose call did not return within the grace are left to their threads.
    left_running_.assign(devices_.size(), false);
    for (std::size_t i = 0; i < devices_.size(); ++i)
        left_running_[i] = job_of_[i] != SIZE_MAX && scheduler.InCall(job_of_[i]);
    return calls_returned;
}

// 6. Summary, then devices deleted, then plug-ins released, then the outputs closed.
int RunSteps::StopAndSummarise(bool calls_returned)
{
    // No request runs from here on; those still waiting are answered.
    if (desk_) desk_->Close();
    history_sink_->Close();
    Progress("summary:");
    bool all_driven = not_created_.empty();
    bool no_round = false;  // a device of a --rounds run that completed none
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const DrivenDevice& d = *devices_[i];
        if (!d.not_driven().empty()) all_driven = false;
        const DeviceSnapshot s = board_.SnapshotOf(d.state());
        if (opts_.rounds && d.not_driven().empty() && s.stats.completed() == 0) no_round = true;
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
        if (s.stale)
            note += (note.empty() ? "" : "; ") + StaleText(s);
        if (left_running_[i])
            note += std::string(note.empty() ? "" : "; ") +
                    "still inside a call at the end of the stop grace, left running";
        Progress("  " + SummaryLine(d.data_id(), s.stats, s.last_stamp, note));
    }
    for (const std::string& line : not_created_) Progress("  " + line);
    Progress("  " + ScheduleSummaryLine(scheduler_->figures()));
    // A call that outlived the grace may have returned since: then no device is left to its
    // thread, and the end is an ordinary one.
    const bool any_left = std::find(left_running_.begin(), left_running_.end(), true) !=
                          left_running_.end();
    if (!calls_returned && any_left) {
        signals_.OnReopen(nullptr);
        if (event_log_) event_log_->CloseBy(events_deadline_);
        signals_.OnStop(nullptr);
        const int code = EndWithCallsUnderWay();
        const bool events_failed = event_log_ && EventsSummary();
        std::fflush(stderr);
        _exit(events_failed ? kExitOutputFailed : code);
    }
    devices_.clear();
    controller_.reset();
    observer_.reset();
    catalog_ = ProviderCatalog();
    while (!plugins_.empty()) plugins_.pop_back();
    signals_.OnReopen(nullptr);
    if (capture_) capture_->Stop();
    if (event_log_) event_log_->CloseBy(events_deadline_);
    signals_.OnStop(nullptr);
    fan_out_.Close();
    history_.reset();
    if (const auto line = north_->SummaryLine()) Progress("  " + *line);
    if (event_log_ && EventsSummary()) return kExitOutputFailed;
    if (!all_driven) return kExitNotAllDriven;
    if (no_round) return kExitNoRound;
    if (opts_.rounds && north_->MqttUndelivered() != 0) {
        Progress("  mqtt: " + std::to_string(north_->MqttUndelivered()) +
                 " message(s) of this run were not delivered; exit status " +
                 std::to_string(kExitMqttUndelivered));
        return kExitMqttUndelivered;
    }
    return kExitOk;
}

// The end of a run whose stop left calls under way: the devices whose call returned are deleted
// and the plug-ins that serve none of the others released, as in any end; a device still inside
// a call is never deleted under it, nor its plug-in closed. The outputs are closed (what a call
// under way reports from now on is dropped), the history was closed before. The process then
// ends with _exit: the threads still in calls, and everything they use, are never torn down.
void RunSteps::ReleaseSetUpMemory()
{
    std::vector<const DeviceEntry*>().swap(driven_entries_);
    std::vector<DeviceEntry>().swap(cfg_.devices);
    std::vector<std::string>().swap(cfg_.warnings);
    config_arena_.Trim();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

bool RunSteps::EventsSummary() const
{
    const EventFigures f = event_log_->Figures();
    std::string line = "  events: " + std::to_string(f.written) + " line(s) written, " +
                       std::to_string(f.dropped) + " dropped while the writer was behind";
    if (f.left != 0)
        line += ", " + std::to_string(f.left) + " left unwritten at the end of the stop grace";
    Progress(line);
    if (f.write_failures != 0)
        Progress("  events: " + std::to_string(f.write_failures) +
                 " write(s) to the events file failed");
    return f.write_failures != 0 || f.left != 0;
}

int RunSteps::EndWithCallsUnderWay()
{
    std::set<std::string> kept_plugins;
    std::string names;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (!left_running_[i]) {
            devices_[i].reset();
            continue;
        }
        const auto origin = catalog_.TypeOrigins().find(devices_[i]->state().type());
        if (origin != catalog_.TypeOrigins().end()) kept_plugins.insert(origin->second);
        names += (names.empty() ? "" : ", ") + std::to_string(devices_[i]->data_id());
        (void)devices_[i].release();  // owned by the call under way from now on
    }
    catalog_ = ProviderCatalog();
    for (auto& p : plugins_) {
        if (kept_plugins.count(p->path()) != 0)
            (void)p.release();  // code that a call under way still runs
        else
            p.reset();
    }
    fan_out_.Close();
    Progress("stop forced: device(s) " + names + " still inside a call; ending without them");
    std::fflush(stdout);
    std::fflush(stderr);
    return kExitStopForced;
}

// The reload thread: a reload asked for, devices out of their call to retire, until the stop.
void RunSteps::ReloadLoop()
{
    ReloadMailbox& m = *mailbox_;
    std::unique_lock<std::mutex> lock(m.mutex);
    for (;;) {
        m.wake.wait(lock, [&m] { return m.stop || m.wanted || !m.left.empty(); });
        if (m.stop) return;
        if (!m.left.empty()) {
            std::vector<uint32_t> left;
            left.swap(m.left);
            lock.unlock();
            for (const uint32_t id : left) Retire(id);
        } else {
            m.wanted = false;
            lock.unlock();
            scheduler_->HoldOpen(true);
            ApplyReload();
        }
        // While a changed device waits for its old self to leave, the schedule may have no job
        // at all for a moment; it is not at its end then.
        scheduler_->HoldOpen(!pending_.empty() || !leaving_.empty());
        lock.lock();
    }
}

void RunSteps::StopReloading()
{
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        mailbox_->stop = true;
    }
    mailbox_->wake.notify_all();
    if (reload_thread_.joinable()) reload_thread_.join();
    // What left before the end goes as it would have; a replacement waits for the next start.
    pending_.clear();
    std::vector<uint32_t> left;
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        left.swap(mailbox_->left);
    }
    for (const uint32_t id : left) Retire(id);
}

void RunSteps::RefuseReload(const std::string& why)
{
    Progress("reload: " + why + "; the running configuration stays");
    fan_out_.Publish(MakeHappening(0, ErrorReport{"reload", why}));
}

void RunSteps::ApplyReload()
{
    // A relative --config names a file of the directory devhost started in.
    const std::string path =
        opts_.workdir.empty() ? config_path_ : FromStartDirectory(start_dir_, config_path_);
    HostConfig next;
    try {
        next = LoadConfig(path);
        // Its run settings are judged as at a start, though only a start applies them.
        (void)MergeWithFile(args_, next);
        std::vector<std::string> fresh;
        for (const std::string& file : PluginFiles(next.plugins, start_dir_))
            if (std::none_of(plugins_.begin(), plugins_.end(),
                             [&file](const std::unique_ptr<LoadedPlugin>& p) {
                                 return p->path() == file;
                             }))
                fresh.push_back(file);
        if (!fresh.empty()) {
            ::LoadPlugins(fresh, plugins_, catalog_);
            Progress("reload: plug-ins loaded, device types served: " + Served(catalog_));
        }
        for (std::size_t i = 0; i < next.devices.size(); ++i) {
            const DeviceEntry& d = next.devices[i];
            if (catalog_.Find(d.type) == nullptr)
                throw ConfigError(path + ": devices[" + std::to_string(i) + "] (data_id " +
                                  std::to_string(d.data_id) +
                                  "): no loaded plug-in serves device type \"" + d.type +
                                  "\" (served: " + Served(catalog_) + ")");
        }
    } catch (const ConfigError& e) {
        return RefuseReload(e.what());
    } catch (const UsageError& e) {
        return RefuseReload(e.what());
    } catch (const PluginError& e) {
        return RefuseReload(e.what());
    } catch (const std::exception& e) {
        return RefuseReload(path + ": " + e.what());
    }
    // Said in full at the start; a reload (one a day for logrotate) only counts them.
    if (!next.warnings.empty())
        Progress("reload: warning: " + std::to_string(next.warnings.size()) +
                 " warning(s) about the configuration (devhost check --config " + config_path_ +
                 " lists them)");

    // Run settings apply at a start only: a change in the file is said, not half applied.
    std::set<std::string> unapplied;
    if (next.period_ms != cfg_.period_ms) unapplied.insert("period_ms");
    if (next.threads != cfg_.threads) unapplied.insert("threads");
    std::map<std::string, std::vector<std::string>> was, now;
    for (const FileSetting& f : cfg_.run_settings) was[f.key] = f.values;
    for (const FileSetting& f : next.run_settings) now[f.key] = f.values;
    for (const auto& [key, values] : was)
        if (now.count(key) == 0 || now[key] != values) unapplied.insert(key);
    for (const auto& [key, values] : now)
        if (was.count(key) == 0) unapplied.insert(key);
    if (!unapplied.empty()) {
        std::string keys;
        for (const std::string& k : unapplied) keys += (keys.empty() ? "\"" : ", \"") + k + "\"";
        Progress("reload: warning: " + keys +
                 " changed in the file: run settings take effect at the next start");
    }

    std::vector<const DeviceEntry*> mine;
    for (const DeviceEntry& d : next.devices)
        if (!opts_.shard || opts_.shard->Takes(d.data_id)) mine.push_back(&d);
    const ReloadPlan plan = PlanReload(configured_, mine);
    const auto number = [&next](const DeviceEntry* e) {
        return static_cast<std::size_t>(e - next.devices.data());
    };
    ConfigReloaded done;
    done.unchanged = plan.unchanged;
    for (const uint32_t id : plan.removed) {
        done.removed.push_back(id);
        configured_.erase(id);
        pending_.erase(id);
        if (leaving_.count(id) == 0) TakeOff(id);
    }
    for (const DeviceEntry* e : plan.changed) {
        done.replaced.push_back(e->data_id);
        configured_[e->data_id] = e->fingerprint;
        pending_[e->data_id] = {*e, number(e)};
        if (leaving_.count(e->data_id) == 0) TakeOff(e->data_id);
    }
    for (const DeviceEntry* e : plan.added) {
        done.added.push_back(e->data_id);
        configured_[e->data_id] = e->fingerprint;
        if (leaving_.count(e->data_id) != 0)
            pending_[e->data_id] = {*e, number(e)};  // removed before, still in its call
        else
            AddDevice(*e, number(e));
    }
    const auto ids = [](const std::vector<uint32_t>& list) {
        std::string text;
        for (const uint32_t id : list) text += (text.empty() ? " (" : ", ") + std::to_string(id);
        return text.empty() ? text : text + ")";
    };
    Progress("reload: " + path + ": " + std::to_string(done.added.size()) + " device(s) added" +
             ids(done.added) + ", " + std::to_string(done.removed.size()) + " removed" +
             ids(done.removed) + ", " + std::to_string(done.replaced.size()) +
             " changed and replaced after their call" + ids(done.replaced) + ", " +
             std::to_string(done.unchanged) + " unchanged");
    fan_out_.Publish(MakeHappening(0, std::move(done)));
    // What the reading needed (its tree, its texts) goes with it.
    next = HostConfig();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::size_t RunSteps::IndexOf(uint32_t data_id) const
{
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i]->data_id() == data_id) return i;
    return SIZE_MAX;
}

void RunSteps::TakeOff(uint32_t data_id)
{
    const std::size_t i = IndexOf(data_id);
    if (i == SIZE_MAX) {
        // Never created: nothing runs to wait for.
        desk_->Leave(data_id, "device " + std::to_string(data_id) + " was removed by a reload");
        const std::string line = "device " + std::to_string(data_id) + ": not created";
        not_created_.erase(std::remove(not_created_.begin(), not_created_.end(), line),
                           not_created_.end());
        const auto replacement = pending_.find(data_id);
        if (replacement != pending_.end()) {
            const auto [entry, number] = std::move(replacement->second);
            pending_.erase(replacement);
            AddDevice(entry, number);
        }
        return;
    }
    if (job_of_[i] == SIZE_MAX) {
        Retire(data_id);  // set up but never driven: not on the schedule
        return;
    }
    leaving_.insert(data_id);
    const bool out = scheduler_->Remove(job_of_[i], [mailbox = mailbox_, data_id] {
        mailbox->Left(data_id);
    });
    if (!out)
        Progress("device " + std::to_string(data_id) +
                 ": taken off the schedule; its call under way ends first");
}

void RunSteps::Retire(uint32_t data_id)
{
    leaving_.erase(data_id);
    const std::size_t i = IndexOf(data_id);
    if (i == SIZE_MAX) return;
    const auto replacement = pending_.find(data_id);
    const bool replaced = replacement != pending_.end();
    const DeviceState* state = &devices_[i]->state();
    // No request runs in it any more, nor waits for it.
    desk_->Leave(data_id, "device " + std::to_string(data_id) +
                              (replaced ? " was replaced by a reload" : " was removed by a reload"));
    driven_.erase(std::remove(driven_.begin(), driven_.end(), devices_[i].get()), driven_.end());
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
    job_of_.erase(job_of_.begin() + static_cast<std::ptrdiff_t>(i));
    board_.Remove(*state);
    fan_out_.Publish(MakeHappening(data_id, DeviceRemoved{replaced}));
    Progress("device " + std::to_string(data_id) +
             (replaced ? ": replaced: the old one is gone, setting up the new one"
                       : ": removed (its history stays)"));
    if (!replaced) return;
    const auto [entry, number] = std::move(replacement->second);
    pending_.erase(replacement);
    AddDevice(entry, number);
}

void RunSteps::AddDevice(const DeviceEntry& d, std::size_t number)
{
    DrivenDevice* dev = SetUpOne(d, number);
    if (dev == nullptr) return;
    // Scheduled before its first turn, which may end its turns (--rounds) at once.
    dev->state().ScheduledAt(board_.Now());
    job_of_.back() = scheduler_->Add([dev] { return dev->Turn(); }, dev->data_id());
}

}  // namespace

int Run(const std::vector<std::string>& args, const std::string& config_path)
{
    RunSteps run(args, config_path);
    if (const auto status = run.SetUp()) return *status;
    const bool calls_returned = run.Drive();
    return run.StopAndSummarise(calls_returned);
}
