// example_meter: a device plug-in for a meter that keeps its readings in ten consecutive
// holding registers. Each poll reads them in one request over Modbus TCP and hands them to the
// host as one record; a definition file names the signals among them, and each of those is
// reported as an analog value after every round.
//
// The record (data type 7001, 31 bytes, little-endian):
//   bytes  0-3   the device's data id (a host restoring records checks whose it is here)
//   bytes  4-23  the ten registers, in address order, two bytes each
//   bytes 24-30  the round's time stamp (get_ttime, KRVTime.h)
//
// The definition file, ./ini/<data id>.ini or else ./ini/example_meter.ini in the host's
// working directory:
//   [METER]    first_register (default 182), unit_id (default 1)
//   [SIGNALS]  <register index 0-9> = <signal id>,<signal name>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <modbus.h>

#include "KRVDevice.h"
#include "KRVProvider.h"
#include "KRVTime.h"

namespace {

constexpr const char* kDeviceType = "example_meter";
// The plug-in's own number for its record: the host files records under it.
constexpr int kDataType = 7001;
constexpr int kRegisters = 10;
constexpr std::size_t kIdAt = 0;
constexpr std::size_t kRegistersAt = 4;
constexpr std::size_t kStampAt = kRegistersAt + 2 * kRegisters;
constexpr std::size_t kRecordSize = kStampAt + 7;
constexpr unsigned kDefaultFirstRegister = 182;

using Record = std::array<unsigned char, kRecordSize>;

void PutLe(unsigned char* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint16_t RegisterOf(const Record& record, int index)
{
    return static_cast<uint16_t>(GetLe(record.data() + kRegistersAt + 2 * index, 2));
}

// One line on standard output, written whole: devices log from several host threads at once.
void LogLine(const std::string& line)
{
    const std::string whole = line + "\n";
    std::cout.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cout.flush();
}

struct Signal {
    std::string id;
    std::string name;
};

// What the definition file says. Replaced whole by a settings step, never changed in place, so
// a poll or a query that took it keeps a consistent one.
struct Settings {
    unsigned first_register = kDefaultFirstRegister;
    int unit = 1;
    std::map<int, Signal> signals;  // by register index
};

class ExampleMeter : public KRVSocketDevice {
public:
    // create() makes a device in this state; the host configures it afterwards. Nothing is
    // opened here: devhost also creates a device only to ask it for its type.
    ExampleMeter() { device_type_ = kDeviceType; }

    int Init(std::weak_ptr<KRVController> controller, unsigned int number,
             const Json::Value& config) override
    {
        const int result = KRVSocketDevice::Init(std::move(controller), number, config);
        std::lock_guard<std::mutex> lock(mutex_);
        PutLe(record_.data() + kIdAt, data_id_, 4);
        return result;
    }

    int InitSetting(const Json::Value& config) override
    {
        // A file that cannot be read raises, and the host leaves the device undriven rather
        // than poll it with settings it did not mean.
        std::shared_ptr<const Settings> settings = LoadDefinitions();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settings_ = std::move(settings);
        }
        return KRVVDevice::InitSetting(config);
    }

    int RefreshStatus() override;
    void RoundDone() override;
    bool LoadFromCache(const unsigned char* bytes, int len) override;
    std::string Get_Value(unsigned int index, const std::string& name) const override;

    int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                        int& out_bytes) override
    {
        // The meter takes no commands of its own; the host's handling answers them.
        out_bytes = 0;
        return KRVVDevice::DeviceIoControl(command, in, in_len, out, out_len, out_bytes);
    }

    // The meter reads its own link in RefreshStatus; no host delivers bytes to it.
    int process_data(int, unsigned char*, int) override { return 1; }

private:
    std::shared_ptr<const Settings> LoadDefinitions() const;
    std::shared_ptr<const Settings> CurrentSettings() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }

    // The poll writes the record and a settings step replaces the settings while a controller
    // may send queries from another thread: both are only touched under the lock, and no host
    // service is called under it.
    mutable std::mutex mutex_;
    Record record_{};
    std::shared_ptr<const Settings> settings_ = std::make_shared<Settings>();
};

std::shared_ptr<const Settings> ExampleMeter::LoadDefinitions() const
{
    std::string path;
    for (const std::string& candidate : {"./ini/" + std::to_string(data_id_) + ".ini",
                                         std::string("./ini/") + kDeviceType + ".ini"}) {
        if (access(candidate.c_str(), F_OK) == 0) {
            path = candidate;
            break;
        }
    }
    auto settings = std::make_shared<Settings>();
    if (!path.empty()) {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);
        settings->first_register =
            tree.get<unsigned>("METER.first_register", kDefaultFirstRegister);
        if (settings->first_register > 65536 - kRegisters)
            throw std::out_of_range(path + ": first_register " +
                                    std::to_string(settings->first_register) +
                                    ": the ten registers must end at 65535 or before");
        const unsigned unit = tree.get<unsigned>("METER.unit_id", 1);
        if (unit > 255) throw std::out_of_range(path + ": unit_id must be 0 to 255");
        settings->unit = static_cast<int>(unit);
        if (const auto section = tree.get_child_optional("SIGNALS")) {
            for (const auto& entry : *section) {
                const std::string& key = entry.first;
                if (key.size() != 1 || key[0] < '0' || key[0] > '9')
                    throw std::out_of_range(path + ": [SIGNALS] " + key +
                                            ": not a register index 0 to 9");
                const std::string value = entry.second.data();
                const std::size_t comma = value.find(',');
                if (comma == std::string::npos || comma == 0 || comma + 1 == value.size())
                    throw std::invalid_argument(path + ": [SIGNALS] " + key +
                                                ": give a signal id and a name: ID,NAME");
                settings->signals[key[0] - '0'] = {value.substr(0, comma),
                                                   value.substr(comma + 1)};
            }
        }
    }
    std::ostringstream line;
    line << kDeviceType << " " << data_id_ << ": registers " << settings->first_register << "-"
         << settings->first_register + kRegisters - 1 << ", unit " << settings->unit << ", "
         << settings->signals.size() << " signal(s)"
         << (path.empty() ? std::string(", no definition file") : " from " + path);
    LogLine(line.str());
    return settings;
}

int ExampleMeter::RefreshStatus()
{
    if (device_ip_.empty()) return 0;
    const std::shared_ptr<const Settings> settings = CurrentSettings();
    // One connection per round, released before the round is completed. The host keeps the
    // socket below FD_SETSIZE, where libmodbus's select() can wait on it (KRVDevice.h).
    modbus_t* ctx = modbus_new_tcp(device_ip_.c_str(), device_port_);
    if (ctx == nullptr) return 0;
    // A meter behind a slow gateway may take its time; libmodbus would give up after 0.5 s.
    modbus_set_response_timeout(ctx, 3, 0);
    uint16_t registers[kRegisters];
    bool read = false;
    if (modbus_connect(ctx) == 0) {
        modbus_set_slave(ctx, settings->unit);
        read = modbus_read_registers(ctx, static_cast<int>(settings->first_register), kRegisters,
                                     registers) == kRegisters;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    // A failed poll just returns: without SendSP the host counts no round, and says why from
    // what it saw on the link.
    if (!read) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < kRegisters; ++i)
            PutLe(record_.data() + kRegistersAt + 2 * i, registers[i], 2);
    }
    RoundDone();
    return 0;
}

void ExampleMeter::RoundDone()
{
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    Record record;
    std::shared_ptr<const Settings> settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings = settings_;
        const ttime_t stamp = get_ttime(now);
        std::memcpy(record_.data() + kStampAt, stamp.data(), stamp.size());
        record = record_;
    }
    last_round_time_ = now;
    data_ready_ = true;
    // This call is what makes the poll a completed round for the host.
    SendSP(kDataType, record.data(), static_cast<unsigned>(record.size()), false);
    Reset();
    for (const auto& [index, signal] : settings->signals)
        CheckAOReport(signal.id, static_cast<float>(RegisterOf(record, index)));
    SaveDeviceHistory(record.data(), static_cast<unsigned>(record.size()));
}

bool ExampleMeter::LoadFromCache(const unsigned char* bytes, int len)
{
    // Only a record of this layout and of this device: the data id is in bytes 0-3.
    if (bytes == nullptr || len != static_cast<int>(kRecordSize) ||
        GetLe(bytes + kIdAt, 4) != data_id_)
        return false;
    const boost::posix_time::ptime stamped = decode_ttime(bytes + kStampAt);
    if (stamped.is_special()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(record_.data(), bytes, kRecordSize);
    }
    // The values of the last round before the host stopped, with their own time: queries
    // answer from them until the first poll. Nothing is sent or saved again: the host has it.
    last_round_time_ = stamped;
    data_ready_ = true;
    return true;
}

std::string ExampleMeter::Get_Value(unsigned int /*index*/, const std::string& name) const
{
    // The controller's answers, byte for byte: "data not ready" and "variable not supported".
    if (!data_ready_) throw std::out_of_range("数据未就绪");
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [index, signal] : settings_->signals)
        if (signal.name == name) return std::to_string(RegisterOf(record_, index));
    throw std::out_of_range("不支持变量");
}

class ExampleMeterProvider : public KRVSocketDeviceProvider {
public:
    KRVSocketDevice* create() const override { return new ExampleMeter(); }
};

}  // namespace

// The entry point. extern "C": the host looks it up under this plain name, which C++ linkage
// would mangle. Visible: the rest of the plug-in is hidden (-fvisibility=hidden).
extern "C" __attribute__((visibility("default"))) ProviderList get_providers()
{
    return ProviderList{std::make_shared<ExampleMeterProvider>()};
}
