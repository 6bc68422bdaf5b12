/*
 * Rehearses a run: RunCheck merges the options, loads the plug-ins, takes each device through
 * creation and SetUp, and sorts what it finds into errors and warnings, which decide the exit
 * status. What SetUp reports comes back indirectly, through the FanOut into a CheckOutput that is
 * emptied after each device. StartWarnings needs no plug-in, only the configuration, the run's
 * numbers and, if there is one, the history. The order of steps matters: the user's paths are
 * resolved before the change of directory, and what the plug-ins made is destroyed before they are
 * unloaded.
 */
#include "commands/check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <json/json.h>

#include "KRVCheck.h"
#include "app/exit_codes.h"
#include "app/secret_file.h"
#include "KRVController.h"
#include "KRVDevice.h"
#include "plugin_host/descriptor_budget.h"
#include "plugin_host/devhost_observer.h"
#include "drive/device_board.h"
#include "drive/driven_device.h"
#include "happenings/fan_out.h"
#include "outputs/history/history_store.h"
#include "outputs/output.h"
#include "plugin_host/plugin_dir.h"
#include "plugin_host/plugin_lines.h"
#include "plugin_host/plugin_loader.h"
#include "plugin_host/plugin_output.h"
#include "drive/progress.h"
#include "app/start_paths.h"
#include "app/options.h"
#include "drive/scheduler.h"

namespace {

constexpr int kCheckClean = kExitOk;
constexpr int kCheckErrors = kExitBadInput;
constexpr int kCheckWarnings = kExitCheckWarnings;
constexpr uint32_t kDefaultPeriodMs = 1000;
// How many of a device's newest records tell how close its rounds can follow each other.
constexpr uint64_t kRecordsForRoundTime = 4;
// The type whose own rules (its modes and definition files) devhost knows and checks itself;
// any other type brings its rules in its plug-in's check_device (KRVCheck.h).
constexpr char kMireloType[] = "mirelo214k_2";

bool IsMirelo(const DeviceEntry& d)
{
    return d.type == kMireloType;
}

// A stretch of registers a type's record holds, as its plug-in's describe_record gave it.
struct RecordSpan {
    uint32_t first = 0;
    uint32_t count = 0;
};

// What a type's plug-in says of a device: its own warnings, whether it could read the entry,
// and the registers its record holds (nothing when it describes none).
struct PluginCheck {
    std::vector<std::string> warnings;
    bool unreadable = false;
    std::optional<std::vector<RecordSpan>> record;
};

// Both symbols are optional. A plug-in without them yields the defaults: no warnings, a readable
// entry and no record, which CheckSignalsAgainstRecord tells apart from a record without
// registers.
PluginCheck AskPlugin(const LoadedPlugin& plugin, const DeviceEntry& d)
{
    PluginCheck result;
    if (auto check = reinterpret_cast<KRVCheckDeviceFn>(plugin.Symbol("check_device"))) {
        Json::StreamWriterBuilder b;
        // An empty indentation makes the writer put the whole entry on one line.
        b["indentation"] = "";
        const std::string text = Json::writeString(b, d.config);
        // A lambda without captures converts to a plain function pointer, so the vector to fill
        // has to travel through the context argument.
        const KRVCheckWarnFn warn = [](void* context, const char* warning) {
            if (warning != nullptr)
                static_cast<std::vector<std::string>*>(context)->push_back(warning);
        };
        try {
            result.unreadable = check(text.c_str(), warn, &result.warnings) != 0;
        } catch (...) {
            result.unreadable = true;  // an exception through a C function: the plug-in's fault
        }
    }
    if (auto describe = reinterpret_cast<KRVDescribeRecordFn>(plugin.Symbol("describe_record"))) {
        std::vector<RecordSpan> spans;
        const KRVRecordSpanFn span = [](void* context, uint32_t first, uint32_t count, uint32_t) {
            static_cast<std::vector<RecordSpan>*>(context)->push_back(RecordSpan{first, count});
        };
        try {
            // The spans are kept only when describe returns 0. After any other result, or an
            // exception, those already collected are dropped and the type counts as describing no
            // record.
            if (describe(d.type.c_str(), span, &spans) == 0) result.record = std::move(spans);
        } catch (...) {
        }
    }
    return result;
}

bool Holds(const std::vector<RecordSpan>& spans, uint32_t reg)
{
    for (const RecordSpan& s : spans)
        if (reg >= s.first && reg - s.first < s.count) return true;
    return false;
}

// Gives the spans as inclusive ranges in the order the plug-in named them: first 10 with count 3
// becomes "10..12", first 20 with count 1 just "20". Empty spans are left out.
std::string SpansText(const std::vector<RecordSpan>& spans)
{
    std::string text;
    for (const RecordSpan& s : spans) {
        if (s.count == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(s.first);
        if (s.count > 1) text += ".." + std::to_string(s.first + s.count - 1);
    }
    return text.empty() ? "none" : text;
}

// Warnings for the named signals of a device whose registers its type's record does not hold.
void CheckSignalsAgainstRecord(const DeviceEntry& d, const PluginCheck& plugin,
                               std::vector<std::string>& warnings)
{
    if (d.signals->empty()) return;
    if (!plugin.record) {
        warnings.push_back(d.place + ": its " + std::to_string(d.signals->definitions().size()) +
                           " named signal(s) get no values: the plug-in of type \"" + d.type +
                           "\" describes no record layout (it exports no describe_record)");
        return;
    }
    for (const SignalDefinition& s : d.signals->definitions()) {
        // Every type but U16 and S16 is taken to fill two registers, s.reg and the one after it,
        // and both must be in the record. A new type of another width has to be added here.
        const uint32_t words = s.type == SignalType::U16 || s.type == SignalType::S16 ? 1 : 2;
        for (uint32_t w = 0; w < words; ++w) {
            const uint32_t reg = s.reg + w;
            if (Holds(*plugin.record, reg)) continue;
            warnings.push_back(d.place + ": signal " + s.name + " reads register " +
                               std::to_string(reg) + ", which the record of type \"" + d.type +
                               "\" does not hold (it holds " + SpansText(*plugin.record) +
                               "): it gets no value");
            // One missing word is enough to lose the value, so a signal is named once, with the
            // first register that is missing.
            break;
        }
    }
}

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Milliseconds since the epoch of a saved_at text "YYYY-MM-DDTHH:MM:SS.mmm" (local time).
std::optional<double> SavedAtMs(const std::string& text)
{
    std::tm tm{};
    int ms = 0;
    // All seven fields must be read; a text without the milliseconds, for example, gives no time
    // at all rather than a rounded one.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value leaves it to mktime to find out whether daylight saving time applied at
    // that moment.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t) * 1000.0 + ms;
}

// %g keeps six significant digits and drops trailing zeros: 0.10 shows as "0.1", 1234567 as
// "1.23457e+06". That is enough for a report, but not for reading the value back.
std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Leaves out what has no effect: a scale of 1, an offset of 0, an empty unit, and the word order
// of a one-register type. Scale 0.1, offset -40 and unit "C" add ", x0.1, -40, C".
std::string SignalText(const SignalDefinition& s)
{
    std::string t = s.name + " (register " + std::to_string(s.reg) + ", " + SignalTypeName(s.type);
    if (s.type != SignalType::U16 && s.type != SignalType::S16)
        t += s.word_order == WordOrder::HighFirst ? " high word first" : " low word first";
    if (s.scale != 1.0) t += ", x" + Number(s.scale);
    // Only a positive offset needs a sign put before it; a negative one brings its own minus.
    if (s.offset != 0.0) t += (s.offset > 0 ? ", +" : ", ") + Number(s.offset);
    if (!s.unit.empty()) t += ", " + s.unit;
    return t + ")";
}

std::string AlarmText(const AlarmLimit& a)
{
    const bool above = a.side == AlarmSide::Above;
    std::string t = "alarm " + a.name + ": " + (above ? "above " : "below ") + Number(a.limit);
    // The clearing side is the opposite of the raising side: an alarm above 80 with clear 75 reads
    // "above 80, clears below 75". Equal values mean there is no gap between the two, so nothing
    // is added.
    if (a.clear != a.limit) t += std::string(", clears ") + (above ? "below " : "above ") + Number(a.clear);
    t += ", " + a.level;
    if (a.delay_rounds > 1) t += ", after " + std::to_string(a.delay_rounds) + " rounds in a row";
    return t;
}

// Collects what the device calls of a check report: the host's refusals and the results of
// Init and the settings step.
class CheckOutput : public Output {
public:
    void Take(const std::vector<Happening>& batch) override
    {
        // The lock lets a batch arrive on one thread while TakeResults runs on another. If several
        // results of one kind come between two calls of TakeResults, the last one stands.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Happening& h : batch) {
            if (const auto* e = std::get_if<ErrorReport>(&h.body))
                errors_.push_back(e->during + ": " + e->message);
            else if (const auto* i = std::get_if<InitDone>(&h.body))
                init_ = i->result;
            else if (const auto* s = std::get_if<InitSettingDone>(&h.body))
                init_setting_ = s->result;
        }
    }

    // What was gathered since the last call, and forgets it.
    void TakeResults(std::vector<std::string>& errors, std::optional<int>& init,
                     std::optional<int>& init_setting)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap leaves the caller's old strings in errors_, so the clear has to follow or they
        // would be reported for the next device.
        errors.swap(errors_);
        errors_.clear();
        init = init_;
        init_setting = init_setting_;
        // Without the resets, a device that never gets as far as Init would show the result of the
        // device before it.
        init_.reset();
        init_setting_.reset();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::optional<int> init_, init_setting_;
};

std::string Entries(const Json::Value& v)
{
    // A missing or non-object value counts as 0 entries, so an array is not counted by its length.
    const std::size_t n = v.isObject() ? v.size() : 0;
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

}  // namespace

// The loops are nested by priority: the directory first, then the data id before the type, then
// .yaml before .ini. For data id 7 the search starts with ./ini/7.yaml, ./ini/7.ini and
// ./ini/<type>.yaml, and reaches ./ini/varevi/ only when all four names in ./ini/ are absent. The
// paths are relative, so the answer holds only once the process is in the run's working directory.
std::optional<std::string> DefinitionFileFor(const DeviceEntry& d)
{
    const std::string id = std::to_string(d.data_id);
    for (const char* dir : {"./ini/", "./ini/varevi/"})
        for (const std::string& name : {id, d.type})
            for (const char* ext : {".yaml", ".ini"}) {
                const std::string path = dir + name + ext;
                if (Exists(path)) return path;
            }
    return std::nullopt;
}

std::string ModeText(const DeviceEntry& d)
{
    const std::optional<int> given = GivenMode(d);
    // An absent mode counts as 1. StartWarnings and RunCheck use the same default when they decide
    // whether to look for a definition file, so the three have to change together.
    const int mode = given.value_or(1);
    std::string text = "mode " + std::to_string(mode) + (given ? "" : " (no \"b_mode\" given)");
    // The entry is const, so looking up a missing key yields a null value instead of adding the
    // key; Entries then says 0.
    const Json::Value& thresholds = d.config["thresholdSetting"];
    switch (mode) {
        case 1:
            return text + ": signal definitions from the definition file; this driver's own "
                          "checks of its AI section find no values (it never fills the values "
                          "they read), so they never raise anything: put limits on named "
                          "signals with \"alarms\" instead";
        case 3:
            return text + ": signal ids and names from \"thresholdSetting\" (" +
                   Entries(thresholds) + "); nothing is checked after a poll";
        case 5:
            return text + ": four threshold maps from \"thresholdSetting\" (" +
                   Entries(thresholds) +
                   "); this driver's own checks of them find no values (it never fills the "
                   "values they read), so they never raise anything: put limits on named "
                   "signals with \"alarms\" instead";
        default:
            return text + ": nothing is loaded and nothing is checked after a poll";
    }
}

// Compares neighbouring records and keeps the smallest gap. Polls saved at 0, 5000 and 9000 ms
// give gaps of 5000 and 4000, hence 4000. The gap includes any waiting between the rounds, so it
// is an upper bound for a round and not its measured length.
std::optional<double> ClosestRecordsMs(HistoryStore& history, uint32_t data_id)
{
    HistorySelection selection;
    selection.device = data_id;
    selection.last = kRecordsForRoundTime;
    std::optional<double> previous, closest;
    history.ForEach(selection, [&](const HistoryRecord& r) {
        if (r.origin != RecordOrigin::Poll) {
            previous.reset();  // a restart lies between
            return;
        }
        const auto at = SavedAtMs(r.saved_at);
        // A pair whose time runs backwards, as after a clock change, is skipped; it would
        // otherwise give a negative gap that wins every comparison.
        if (at && previous && *at >= *previous)
            closest = std::min(closest.value_or(*at - *previous), *at - *previous);
        // A time that could not be read leaves previous empty, so the next record cannot be paired
        // across it.
        previous = at;
    });
    return closest;
}

// Starts from the warnings that loading the configuration left in cfg. RunCheck adds the plug-ins'
// own afterwards, as nothing here asks a plug-in.
std::vector<std::string> StartWarnings(const HostConfig& cfg,
                                       const std::vector<const DeviceEntry*>& devices,
                                       uint32_t period_ms, unsigned threads,
                                       HistoryStore* history)
{
    std::vector<std::string> w = cfg.warnings;
    if (period_ms == 0)
        w.push_back("a period of 0 ms polls every device again as soon as its round ends; a "
                    "real device is better polled every few seconds");
    for (const DeviceEntry* d : devices) {
        if (IsMirelo(*d) && GivenMode(*d).value_or(1) == 1 && !DefinitionFileFor(*d))
            w.push_back(d->place + ": mode 1 but no definition file (ini/" +
                        std::to_string(d->data_id) + ".ini, ini/" + d->type +
                        ".ini, or the same under ini/varevi/, .yaml before .ini): nothing is "
                        "loaded and nothing is checked after a poll");
        // Without a history there is nothing to measure, and with a period of 0 every gap would
        // count as too long. Only the rest of this device's turn is skipped, so further checks
        // that need no history belong above this line.
        if (history == nullptr || period_ms == 0) continue;
        std::optional<double> closest;
        try {
            // Reading the history is a help, not a condition: if it fails, this one warning is
            // lost and the others are still given.
            closest = ClosestRecordsMs(*history, d->data_id);
        } catch (const std::exception&) {
        }
        // The gap may exceed the period by half before it counts. With a period of 1000 ms,
        // records 1400 ms apart pass and records 1600 ms apart give the warning.
        if (closest && *closest > period_ms * 1.5)
            w.push_back(d->place + ": the period of " + std::to_string(period_ms) +
                        " ms is shorter than its last measured round: its records in the history "
                        "came at best " + Number(*closest) +
                        " ms apart; it will be polled back to back");
    }
    // A 32-bit signal read in an order nobody chose: the default (low word first, the record's
    // own) stays for the configurations that rely on it, but most meters put the high word
    // first, so the value may be garbage. Said once per list of signals, which a device type's
    // devices share.
    std::map<const SignalMap*, std::pair<const DeviceEntry*, std::size_t>> unordered;
    for (const DeviceEntry* d : devices) {
        const SignalMap* map = d->signals.get();
        const auto seen = unordered.find(map);
        if (seen != unordered.end()) {
            ++seen->second.second;
            continue;
        }
        bool any = false;
        for (const SignalDefinition& s : map->definitions())
            if (s.type != SignalType::U16 && s.type != SignalType::S16 && !s.word_order_given)
                any = true;
        if (any) unordered.emplace(map, std::make_pair(d, std::size_t{0}));
    }
    // The map is ordered by address, which can differ from run to run. Going through the devices
    // again, and speaking only at the first of each group, keeps the warnings in the order of the
    // configuration.
    for (const DeviceEntry* d : devices) {
        const auto found = unordered.find(d->signals.get());
        if (found == unordered.end() || found->second.first != d) continue;
        const auto& u = *found;
        std::string names;
        for (const SignalDefinition& s : u.first->definitions())
            if (s.type != SignalType::U16 && s.type != SignalType::S16 && !s.word_order_given)
                names += std::string(names.empty() ? "" : ", ") + "\"" + s.name + "\" (" +
                         SignalTypeName(s.type) + " at register " + std::to_string(s.reg) + ")";
        // The first device is not in this number: three devices sharing one list read as the first
        // one's place "and 2 other device(s)".
        const std::size_t others = u.second.second;
        w.push_back(u.second.first->place +
                    (others != 0 ? " and " + std::to_string(others) +
                                       " other device(s) with the same signals"
                                 : std::string()) +
                    ": no \"word_order\" for " + names +
                    ": read low word first (the record's order); most meters put the high word "
                    "first; say \"word_order\": \"high_first\" or \"low_first\"");
    }
    if (threads > devices.size() && !devices.empty())
        w.push_back(std::to_string(threads) + " threads for " + std::to_string(devices.size()) +
                    " device(s): a device is never polled by two threads at once, the others "
                    "stay idle");
    return w;
}

int RunCheck(const CheckOptions& options)
{
    tzset();
    // Has to be read before the chdir below, since later it would give the working directory
    // instead.
    const std::string start_dir = StartDirectory();
    std::cout << "check of " << options.config_path << "\n";
    HostConfig cfg;
    // The run options as a run with this file and these options would have them.
    RunOptions run;
    try {
        cfg = LoadConfig(options.config_path);
        run = MergeWithFile(options.args, cfg).run;
    } catch (const ConfigError& e) {
        // Loading and merging stop at the first exception, so there is exactly one error to count
        // here.
        std::cout << "error: " << e.what() << "\ncheck: 1 error, nothing loaded\n";
        return kCheckErrors;
    } catch (const UsageError& e) {
        std::cout << "error: " << e.what() << "\ncheck: 1 error, nothing loaded\n";
        return kCheckErrors;
    }
    std::vector<std::string> errors, warnings;
    // Follows three cases: a given path is taken from the start directory, a default name goes
    // into the working directory, and without one it stays relative. Started in /srv with workdir
    // "data", the default becomes /srv/data/ plus the default name. The relative form remains
    // right because without a workdir the directory is not changed.
    const std::string history_path =
        run.history_path.empty()
            ? (run.workdir.empty() ? DefaultHistoryFileName()
                                   : FromStartDirectory(start_dir, run.workdir) + "/" +
                                         DefaultHistoryFileName())
            : FromStartDirectory(start_dir, run.history_path);
    const std::vector<std::string> plugin_paths = PluginFiles(cfg.plugins, start_dir);
    // A secret the run could not read is an error now rather than at its start.
    if (run.mqtt && !run.mqtt->auth_path.empty()) {
        // Only the reading is tested and the secret itself is discarded. A credential name is
        // passed on as it is, because joining it to the start directory would turn it into a path.
        try {
            (void)ReadSecretFile(IsCredentialName(run.mqtt->auth_path)
                                     ? run.mqtt->auth_path
                                     : FromStartDirectory(start_dir, run.mqtt->auth_path),
                                 "the MQTT credentials file");
        } catch (const SecretFileError& e) {
            errors.push_back(e.what());
        }
    }
    // A failure ends the check at once, as the definition files would otherwise be looked for in
    // the wrong directory.
    if (!run.workdir.empty() && chdir(run.workdir.c_str()) != 0) {
        std::cout << "error: cannot use the working directory " << run.workdir << ": "
                  << std::strerror(errno) << "\ncheck: 1 error\n";
        return kCheckErrors;
    }

    // The plug-ins write their lines to standard output; this report keeps it, and their
    // lines go prefixed to standard error.
    std::cout.flush();
    std::unique_ptr<PluginOutputCapture> capture;
    std::FILE* report = stdout;
    try {
        capture = std::make_unique<PluginOutputCapture>();
        report = capture->OpenRealStdout();
    } catch (const std::system_error& e) {
        std::cout << "error: " << e.what() << "\n";
        return kCheckErrors;
    }
    // From here on the report is gathered in memory and written in one piece at the end, through
    // the stream opened on the real standard output. A line sent to std::cout instead would go the
    // way of the plug-ins' lines.
    std::string text;
    auto say = [&text](const std::string& line) { text += line + "\n"; };
    say("run settings (the configuration file's, the command line's over them):");
    for (const std::string& line : RunSettingsLines(run)) say("  " + line);

    std::vector<std::unique_ptr<LoadedPlugin>> plugins;
    ProviderCatalog catalog;
    // Kept apart because warnings is assigned afresh from StartWarnings further down, which would
    // wipe out anything added to it before.
    std::vector<std::string> type_warnings;  // the plug-ins' and the types' own
    for (const std::string& path : plugin_paths) {
        // A plug-in that fails is noted and the loop goes on, so one check shows every plug-in
        // that cannot be loaded.
        try {
            plugins.push_back(std::make_unique<LoadedPlugin>(path));
            catalog.Add(*plugins.back());
            say("plug-in " + path + ": loaded");
            const std::string unwatched = UnwatchedCallsWarning(*plugins.back());
            if (!unwatched.empty()) type_warnings.push_back(unwatched);
        } catch (const PluginError& e) {
            errors.push_back(e.what());
        }
    }
    // Goes from the type to the path the catalog noted for it, and from there to the loaded
    // plug-in. The pointer is valid only until plugins is emptied; null means that no loaded
    // plug-in matches.
    auto plugin_of = [&](const std::string& type) -> const LoadedPlugin* {
        const auto origin = catalog.TypeOrigins().find(type);
        if (origin == catalog.TypeOrigins().end()) return nullptr;
        for (const auto& p : plugins)
            if (p->path() == origin->second) return p.get();
        return nullptr;
    };

    FanOut fan_out;
    auto collected = std::make_shared<CheckOutput>();
    fan_out.Add(collected);
    DeviceBoard board;
    capture->Start(PluginLineSink(PluginLogTo::Stderr, board, fan_out));
    {
        // Declared first in this block, so it is destroyed last: what the plug-ins print while
        // devices are torn down and libraries unloaded still falls within the capture.
        const CaptureStop capture_stop(capture.get());
        auto observer = std::make_shared<DevhostObserver>(fan_out, nullptr);
        auto controller = std::make_shared<KRVController>(observer);
        DriveOptions drive;
        drive.rounds = 1;
        drive.health_lines = false;
        // The lambda keeps a bare pointer, which is sound because capture is declared outside this
        // block and outlives the devices that receive these options.
        drive.call_end = [c = capture.get()] { c->Drain(); };
        std::vector<std::unique_ptr<DrivenDevice>> devices;
        std::vector<const DeviceEntry*> checked;
        for (std::size_t i = 0; i < cfg.devices.size(); ++i) {
            const DeviceEntry& d = cfg.devices[i];
            // Devices that fail further down are included as well, so StartWarnings covers the
            // whole configuration. The pointers lead into cfg.devices, which must not be resized
            // from here on.
            checked.push_back(&d);
            say("device " + std::to_string(d.data_id) + " (devices[" + std::to_string(i) +
                "]): " + d.type + " at " + AddressText(d.ip) + ":" + std::to_string(d.port));
            if (IsMirelo(d)) say("  " + ModeText(d));
            if (IsMirelo(d) && GivenMode(d).value_or(1) == 1) {
                const auto file = DefinitionFileFor(d);
                // The size test comes first because compare throws when its start position lies
                // beyond the text, and size() - 5 would wrap for a shorter one.
                say(std::string("  definition file: ") +
                    (file ? *file + (file->size() > 5 && file->compare(file->size() - 5, 5, ".yaml") == 0
                                         ? " (a .yaml file: chosen, but nothing is read from it)"
                                         : "")
                          : "none found"));
            }
            if (d.signals->empty()) {
                say("  signals: none (records show registers only)");
            } else {
                say("  signals: " + std::to_string(d.signals->definitions().size()));
                for (const SignalDefinition& s : d.signals->definitions()) {
                    say("    " + SignalText(s));
                    for (const AlarmLimit& a : s.alarms) say("      " + AlarmText(a));
                }
            }
            if (d.comm_loss_after)
                say("  alarm " + std::string(kCommLossAlarm) + ": after " +
                    std::to_string(*d.comm_loss_after) +
                    " failed poll(s) in a row, or when the device goes stale; major");
            if (catalog.Find(d.type) == nullptr) {
                errors.push_back(d.place + ": no loaded plug-in serves device type \"" + d.type + "\"");
                // Without a provider there is nothing to ask or create. The device's mode, signals
                // and alarms are already in the report by now, since they come from the
                // configuration alone.
                continue;
            }
            if (const LoadedPlugin* plugin = plugin_of(d.type)) {
                // The plug-in is asked before the device is created, so its complaints about the
                // entry are reported even if the creation fails.
                const PluginCheck own = AskPlugin(*plugin, d);
                for (const std::string& w : own.warnings) type_warnings.push_back(d.place + ": " + w);
                if (own.unreadable)
                    errors.push_back(d.place + ": the plug-in's check_device could not read the "
                                               "device entry");
                CheckSignalsAgainstRecord(d, own, type_warnings);
            }
            std::string create_error;
            std::unique_ptr<KRVSocketDevice> created = catalog.Create(d.type, create_error);
            if (!created) {
                errors.push_back(d.place + ": create failed: " + create_error);
                continue;
            }
            devices.push_back(std::make_unique<DrivenDevice>(d, std::move(created), board.Add(d),
                                                             *observer, fan_out, drive));
            const bool set_up = devices.back()->SetUp(controller, static_cast<unsigned int>(i));
            std::vector<std::string> refused;
            std::optional<int> init, init_setting;
            // Taken right after SetUp and before the test for failure, so that a refusal is
            // charged to this device and not to the next. It relies on everything SetUp reports
            // having reached collected by the time it returns.
            collected->TakeResults(refused, init, init_setting);
            for (const std::string& r : refused) errors.push_back(d.place + ": " + r);
            if (!set_up) {
                say("  set-up: failed (" + devices.back()->not_driven() + ")");
                continue;
            }
            // Init must give exactly 1, while of the settings step only 0 is an error. A result
            // that never came is no error of its own and shows as "?".
            if (init && *init != 1) errors.push_back(d.place + ": Init refused the device entry");
            say("  set-up: Init " + (init ? std::to_string(*init) : std::string("?")) +
                ", InitSetting " + (init_setting ? std::to_string(*init_setting) : std::string("?")));
            if (init_setting && *init_setting == 0)
                errors.push_back(d.place + ": the host's settings step refused part of the settings");
        }
        // The order is binding: the devices came out of the plug-ins' code, so they go first, then
        // the controller and its observer, then the catalog built from the plug-ins, and last the
        // libraries themselves, the newest first. Unloading earlier would leave destructors
        // pointing at code that is no longer mapped.
        devices.clear();
        controller.reset();
        observer.reset();
        catalog = ProviderCatalog();
        while (!plugins.empty()) plugins.pop_back();

        std::unique_ptr<HistoryStore> history;
        // A history that does not exist is passed over silently and adds no round-time warnings;
        // one that exists but cannot be opened is an error.
        if (Exists(history_path)) {
            try {
                history = std::make_unique<HistoryStore>(history_path, HistoryStore::Mode::ReadOnly);
                say("history " + history_path + ": read for the devices' round times");
            } catch (const HistoryError& e) {
                errors.push_back(e.what());
            }
        }
        const uint32_t period = run.period_ms.value_or(kDefaultPeriodMs);
        // Unless given, the count is the smallest of the number of devices, the scheduler's figure
        // for the cores, and 256. With 3 devices and a figure of 16 it is 3, so the warning about
        // idle threads can come only from a count that was set explicitly.
        const unsigned threads =
            run.threads.value_or(static_cast<unsigned>(std::min<std::size_t>(
                checked.size(), std::min(Scheduler::ThreadsForCores(OnlineCores()), 256u))));
        warnings = StartWarnings(cfg, checked, period, threads, history.get());
        warnings.insert(warnings.end(), type_warnings.begin(), type_warnings.end());
        // none_of is also true for an empty list, so a shard over a configuration without devices
        // gets this warning too, with 0 as the number.
        if (run.shard &&
            std::none_of(cfg.devices.begin(), cfg.devices.end(),
                         [&](const DeviceEntry& d) { return run.shard->Takes(d.data_id); }))
            warnings.push_back("shard " + std::to_string(run.shard->index) + "/" +
                               std::to_string(run.shard->count) + " owns none of the " +
                               std::to_string(cfg.devices.size()) +
                               " device(s): a run with it drives nothing and ends with exit "
                               "status 2");
        // The descriptor limit, as a run with this configuration would find it: its shared
        // threads and the slow lane beside them run up to the socket budget's calls at once.
        const unsigned budget = run.max_sockets.value_or(kDefaultDeviceSocketBudget);
        const DescriptorNeed need = CheckDescriptors(checked.size(), budget, budget);
        if (!need.enough()) warnings.push_back(LimitWarning(need, checked.size(), budget));
        for (const std::string& w : warnings) say("warning: " + w);
    }
    for (const std::string& e : errors) say("error: " + e);
    say("check: " + std::to_string(errors.size()) + " error(s), " + std::to_string(warnings.size()) +
        " warning(s)");
    // By now the block above has ended, and with it the capture's guard. The length is passed
    // explicitly, so the text is written whole even if a name in it contains a zero byte.
    std::fwrite(text.data(), 1, text.size(), report);
    std::fclose(report);
    // Errors outrank warnings: with both present the status is that of errors, and the warnings
    // show only in the text.
    if (!errors.empty()) return kCheckErrors;
    return warnings.size() != 0 ? kCheckWarnings : kCheckClean;
}
