// The control desk: commands (DeviceIoControl) and queries (Get_Value) for one device, from HTTP,
// MQTT or the command line, queued per device and run between that device's own calls.
//
// The driver writes its members without a lock, so a request never runs during the device's
// poll, its InitSetting or its LoadFromCache. Each device takes its requests in two places:
// - at the end of its own turn, while it still holds the turn (DrivenDevice::Turn);
// - on the desk's errand thread, which takes a device only when it is between calls (a
//   try-lock of the device's call lock), so that a request to an idle device runs at once
//   instead of waiting for the next poll, and the poll's phase never moves.
// Either way a request waits at most one period. The queue of each device is bounded
// (kQueueLimit); beyond it a request is refused as busy at once, and nothing waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// What the desk or the device made of one request.
struct DeskAnswer {
    enum class Outcome {
        Answered,   // the driver answered (a query's text is an answer too)
        Raised,     // the driver's call raised something other than a query's answer
        NotDriven,  // the device is not driven (set-up failed, or devhost is stopping)
    };
    Outcome outcome = Outcome::Answered;
    int result = 0;                   // a command's result
    int out_bytes = 0;                // a command's *out_bytes
    std::vector<unsigned char> out;   // the bytes of out that out_bytes covers
    std::optional<std::string> value; // a query's value, should a driver return one
    std::optional<std::string> text;  // a query's exception text: the driver's answer
    std::string error;                // Raised, NotDriven: why
};

struct DeskRequest {
    enum class Kind { Command, Query };
    Kind kind = Kind::Command;
    int32_t code = 0;
    std::string payload;  // a command's input bytes
    std::string name;     // a query's name
    std::string source;   // "http", "mqtt" or "cli"
    // Called once, on the thread that ran the request (or refused it later), never under a lock
    // of the desk. May be empty.
    std::function<void(const DeskAnswer&)> done;
};

class ControlDesk {
public:
    static constexpr std::size_t kQueueLimit = 16;

    // Runs what waits for one device (through Take) when the device is between calls; returns
    // false, running nothing, when it is inside one (whose end runs them instead). Called on the
    // errand thread, never under a lock of the desk.
    using Runner = std::function<bool()>;

    enum class Accepted { Queued, Busy, UnknownDevice, Stopped };

    // devices: the data ids that may be asked (those of this run); a request for one of them
    // waits until the device is driven (Drive) or found not driven (NotDriven).
    explicit ControlDesk(const std::vector<uint32_t>& devices);
    ~ControlDesk();

    ControlDesk(const ControlDesk&) = delete;
    ControlDesk& operator=(const ControlDesk&) = delete;

    // Safe from any thread. Only Queued keeps the request (its done runs later).
    Accepted Submit(uint32_t device, DeskRequest request);
    bool Knows(uint32_t device) const;

    // The device can take requests: runner is its errand entry. Starts the errand thread on first
    // use.
    void Drive(uint32_t device, Runner runner);
    // The device will never run requests: what waits is answered NotDriven, and so is whatever
    // comes.
    void NotDriven(uint32_t device, const std::string& why);

    // The device is gone (a reload removed or replaced it): what waits is answered NotDriven
    // with why, later requests are refused as for an unknown device until it is driven again.
    // Returns once the errand thread is not inside the device's runner, so that the device can
    // be deleted then.
    void Leave(uint32_t device, const std::string& why);

    // What waits for the device, taken out of the desk, for the device to run now.
    std::vector<DeskRequest> Take(uint32_t device);
    // The device has left a call: whatever came during it is run by the errand thread.
    void Poke(uint32_t device);

    // The end: the errand thread ends, what waits is answered NotDriven ("devhost is stopping"),
    // and every later request is refused as Stopped. Before the devices go.
    void Close();

    // Requests refused as busy so far.
    uint64_t refused_busy() const;

private:
    struct Queue {
        std::vector<DeskRequest> waiting;
        Runner runner;           // set once driven
        std::string not_driven;  // set once found not driven
        bool errand_due = false; // the errand thread should try it
    };
    void ErrandLoop();
    static void Refuse(std::vector<DeskRequest>& requests, const std::string& why);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint32_t, Queue> queues_;
    bool closed_ = false;
    uint64_t refused_busy_ = 0;
    std::optional<uint32_t> in_errand_;  // the device whose runner the errand thread runs now
    std::condition_variable errand_done_;
    std::thread errands_;
};
