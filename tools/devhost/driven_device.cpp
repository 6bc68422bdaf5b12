/*
 * Drives one plug-in device: SetUp gives it its configuration, Restore hands back its newest
 * stored record, and each Turn makes one poll followed by the queries, with the commands added
 * after the first poll. Exceptions from these device calls are caught and turned into events.
 * Whether a poll completed a round is read from the ledger, which the event writer is given when
 * the device is tracked.
 */
#include "driven_device.h"

#include <algorithm>
#include <array>
#include <exception>

#include "hex.h"
#include "history_store.h"
#include "progress.h"

namespace {

// The text of whatever a plug-in call threw.
std::string CurrentExceptionText()
{
    try {
        // Rethrows the exception being handled to learn its type, so this must be called from
        // inside a catch block; with none in flight the throw would end the program.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

int64_t MicrosSince(std::chrono::steady_clock::time_point epoch,
                    std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t - epoch).count();
}

}  // namespace

DrivenDevice::DrivenDevice(DeviceEntry entry, std::unique_ptr<KRVSocketDevice> device,
                           EventWriter& events, const DriveOptions& options)
    : entry_(std::move(entry)),
      device_(std::move(device)),
      events_(events),
      options_(options),
      ledger_(entry_.data_id)
{
    events_.Track(*device_, ledger_);
}

DrivenDevice::~DrivenDevice()
{
    // The observer keeps the device's address, so its entry goes before the device does. The
    // device is then destroyed while the ledger still exists.
    events_.Untrack(*device_);
    device_.reset();
}

void DrivenDevice::ReportError(const std::string& during, const std::string& message)
{
    Json::Value f;
    f["during"] = during;
    f["message"] = message;
    events_.Emit("error", entry_.data_id, std::move(f));
    Progress("device " + std::to_string(entry_.data_id) + ": " + during + " failed: " + message);
}

// Returns false only after an exception, with the reason kept in not_driven_; a result of 0 from
// InitSetting is just reported.
bool DrivenDevice::SetUp(const std::shared_ptr<KRVController>& controller, unsigned int number)
{
    try {
        device_->Init(controller, number, entry_.config);
    } catch (...) {
        ReportError("Init", CurrentExceptionText());
        not_driven_ = "Init failed";
        return false;
    }
    try {
        const int result = device_->InitSetting(entry_.config);
        if (result == 0)
            Progress("device " + std::to_string(entry_.data_id) +
                     ": the host's settings step refused part of the settings; driving it anyway");
    } catch (...) {
        // Its settings are not in place, so whatever it would report could mislead: it is
        // not driven, the others are.
        ReportError("InitSetting", CurrentExceptionText());
        not_driven_ = "InitSetting failed";
        return false;
    }
    return true;
}

// Each failure handled here is reported and ends the restore only, so the device can still be
// polled without its old record.
void DrivenDevice::Restore(HistoryStore& history)
{
    std::optional<HistoryRecord> newest;
    try {
        newest = history.Newest(entry_.data_id);
    } catch (const std::exception& e) {
        ReportError("history", e.what());
        return;
    }
    if (!newest) return;
    bool taken = false;
    try {
        taken =
            device_->LoadFromCache(newest->bytes.data(), static_cast<int>(newest->bytes.size()));
    } catch (...) {
        ReportError("LoadFromCache", CurrentExceptionText());
        return;
    }
    if (!taken) {
        ReportError("LoadFromCache", "the device refused the stored record of " +
                                         std::to_string(newest->bytes.size()) + " bytes");
        return;
    }
    Json::Value f;
    f["length"] = static_cast<Json::UInt64>(newest->bytes.size());
    f["saved_at"] = newest->saved_at;
    f["history_id"] = static_cast<Json::Int64>(newest->id);
    events_.Emit("cache_restored", entry_.data_id, std::move(f));
    Progress("device " + std::to_string(entry_.data_id) + ": restored its record of " +
             newest->saved_at + " from the history");
}

bool DrivenDevice::Turn()
{
    Poll();
    // Poll has just counted its call, so this holds after the first poll alone and the commands go
    // out once.
    if (stats_.calls() == 1)
        for (const ControlCommand& c : options_.commands) SendCommand(c);
    for (const std::string& q : options_.queries) Query(q);
    // Failed polls count too: with a limit of 3 the third turn returns false, whatever the polls
    // brought.
    return !options_.rounds || stats_.calls() < *options_.rounds;
}

void DrivenDevice::Poll()
{
    // A round counts as completed when the ledger's count moved during the call, say from 7 to 8;
    // a normal return from RefreshStatus alone does not prove it.
    const uint64_t sent_before = ledger_.records_sent;
    const auto begin = std::chrono::steady_clock::now();
    bool raised = false;
    try {
        device_->RefreshStatus();
    } catch (...) {
        raised = true;
        // The poll catches nothing itself; the device is polled again at its next turn.
        ReportError("RefreshStatus", CurrentExceptionText());
    }
    const auto end = std::chrono::steady_clock::now();
    const bool completed = ledger_.records_sent != sent_before;
    const double ms =
        std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count() / 1000.0;
    stats_.AddCall(ms, completed);

    Json::Value f;
    f["completed"] = completed;
    f["ms"] = ms;
    f["call"] = static_cast<Json::UInt64>(stats_.calls());
    f["begin_us"] = static_cast<Json::Int64>(MicrosSince(options_.epoch, begin));
    f["end_us"] = static_cast<Json::Int64>(MicrosSince(options_.epoch, end));
    events_.Emit("poll", entry_.data_id, std::move(f));

    // A line is printed only when the outcome differs from the last poll's. A poll that threw
    // already had its line from ReportError, yet its outcome is remembered below.
    if (!raised && last_completed_ != completed) {
        Progress("device " + std::to_string(entry_.data_id) +
                 (completed ? ": rounds complete" : ": poll did not complete"));
    }
    last_completed_ = completed;
}

void DrivenDevice::SendCommand(const ControlCommand& command)
{
    std::array<unsigned char, 256> out{};
    int out_bytes = 0;
    int result = 0;
    try {
        result = device_->DeviceIoControl(command.code, command.payload.data(),
                                          static_cast<int>(command.payload.size()), out.data(),
                                          static_cast<int>(out.size()), out_bytes);
    } catch (...) {
        ReportError("DeviceIoControl", "command " + command.text + ": " + CurrentExceptionText());
        return;
    }
    // The device sets out_bytes itself, so it is brought into the buffer's range before the hex is
    // made: -1 shows nothing, 300 shows 256 bytes. The event still carries the number as given.
    const std::size_t shown =
        out_bytes <= 0 ? 0 : std::min(static_cast<std::size_t>(out_bytes), out.size());
    Json::Value f;
    f["code"] = command.code;
    f["payload"] = command.payload;
    f["result"] = result;
    f["out_bytes"] = out_bytes;
    f["out_hex"] = HexText(out.data(), shown);
    events_.Emit("command", entry_.data_id, std::move(f));
}

// Ends in one query event that holds either the value or the error text; a failed query prints no
// progress line.
void DrivenDevice::Query(const std::string& name)
{
    Json::Value f;
    f["name"] = name;
    try {
        f["value"] = device_->Get_Value(device_->DataId(), name);
    } catch (const std::exception& e) {
        f["error"] = e.what();
    } catch (...) {
        f["error"] = CurrentExceptionText();
    }
    events_.Emit("query", entry_.data_id, std::move(f));
}
