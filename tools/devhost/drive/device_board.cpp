#include "drive/device_board.h"

const char* HealthName(DeviceHealth h)
{
    switch (h) {
        case DeviceHealth::NeverReached: return "never reached";
        case DeviceHealth::Ok: return "ok";
        case DeviceHealth::Failing: return "failing";
    }
    return "unknown";
}

DeviceState::DeviceState(const DeviceEntry& entry, CallsUnderWay* calls)
    : data_id(entry.data_id),
      signals(entry.signals ? entry.signals : std::make_shared<SignalMap>()), calls_(calls),
      type_(entry.type), ip_(entry.ip), port_(entry.port)
{
}

void DeviceState::SetLastStamp(std::optional<std::string> stamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    last_stamp_ = std::move(stamp);
}

std::optional<std::string> DeviceState::LastStamp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_stamp_;
}

HealthChange DeviceState::RecordPoll(const PollDone& poll)
{
    std::lock_guard<std::mutex> lock(mutex_);
    HealthChange change;
    change.before = health_;
    stats_.AddCall(poll.ms, poll.completed);
    if (poll.completed) {
        change.failed_polls = failures_in_a_row_;
        change.recovered = failures_in_a_row_ != 0;
        failures_in_a_row_ = 0;
        health_ = DeviceHealth::Ok;
        last_round_at_ = std::chrono::system_clock::now();
    } else {
        change.started_failing = ++failures_in_a_row_ == 1;
        if (poll.failure) last_failure_ = poll.failure;
        // A device never reached stays so until it answers once.
        if (health_ == DeviceHealth::Ok) health_ = DeviceHealth::Failing;
    }
    change.after = health_;
    return change;
}

DeviceSnapshot DeviceState::Snapshot() const
{
    DeviceSnapshot s;
    s.data_id = data_id;
    s.type = type_;
    s.ip = ip_;
    s.port = port_;
    s.records_sent = records_sent.load();
    s.history_failures = history_failures.load();
    s.in_call = in_call_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    s.health = health_;
    s.stats = stats_;
    s.failures_in_a_row = failures_in_a_row_;
    s.last_failure = last_failure_;
    s.last_stamp = last_stamp_;
    s.last_round_at = last_round_at_;
    return s;
}

DeviceState& DeviceBoard::Add(const DeviceEntry& entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::make_unique<DeviceState>(entry, &calls_));
    return *devices_.back();
}

std::vector<DeviceSnapshot> DeviceBoard::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceSnapshot> all;
    all.reserve(devices_.size());
    for (const auto& d : devices_) all.push_back(d->Snapshot());
    return all;
}

std::optional<uint32_t> DeviceBoard::OneDeviceInCall() const
{
    return calls_.TheOnlyOne();
}

void DeviceState::EnterCall()
{
    in_call_ = true;
    if (calls_ != nullptr) calls_->Enter(data_id);
}

void DeviceState::LeaveCall()
{
    if (calls_ != nullptr) calls_->Leave(data_id);
    in_call_ = false;
}

std::size_t DeviceBoard::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.size();
}
