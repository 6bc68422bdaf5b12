// A stored record for LoadFromCache: the input, as given and cut or padded to the record's
// size, is put back into devices of modes 1, 3 and 5 with settings loaded. Exactly a record of
// 1319 bytes is taken; it must then stand in the record as given (its stamp renewed), be sent
// and saved once, and the device answer queries as one with a fresh round.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>

#include "fuzz_support.h"
#include "mirelo214k_2.h"

namespace {

// Bytes 0 to 1311 must come back as given; the last 7 of the 1319 are the stamp, which is renewed,
// so that comparison leaves them out.
constexpr std::size_t kStampOffset = 1312;

const char kModeFiveSettings[] = R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": {
  "s1": {"ID": "0418101", "SignalName": "temperature", "UpValue": "40", "UpReconverValue": "38",
         "UpAlarmLevel": "2", "LowValue": 5, "LowReconverValue": 7, "LowAlarmLevel": 3}}})";
const char kModeThreeSettings[] = R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
  "s1": {"ID": "0418101", "SignalName": "temperature", "NMAlarmID": "x", "SignalNumber": 1}}})";
const char kModeOneSettings[] = R"({"appSetting": {"b_mode": "1"}})";

// One host serves all three devices, so its observer's counts add up across them until PutBack
// clears them.
struct Devices {
    CountingHost host;
    std::unique_ptr<mirelo214k_2> modes[3];
};

// Builds the devices on the first call and returns the same ones afterwards, so their records
// carry over from input to input. Index 0, 1 and 2 hold modes 1, 3 and 5.
Devices& SetUpDevices()
{
    static Devices devices;
    const char* settings[3] = {kModeOneSettings, kModeThreeSettings, kModeFiveSettings};
    for (int i = 0; i < 3; ++i) {
        Json::Value config;
        if (!Json::Reader().parse(settings[i], config)) Fault("bad settings in the target");
        // This id names the ini file that LLVMFuzzerInitialize writes, which has to exist before
        // InitSetting runs.
        config["data_id"] = 1001;
        config["ip"] = "127.0.0.1";
        config["port"] = 502;
        devices.modes[i] = std::make_unique<mirelo214k_2>();
        devices.modes[i]->Init(devices.host.controller, 1, config);
        devices.modes[i]->InitSetting(config);
    }
    return devices;
}

// Reads the device's state from the text of the exception Get_Value raises; if none comes, the
// text returned fails PutBack's comparison as well.
std::string QueryText(const mirelo214k_2& device)
{
    try {
        device.Get_Value(0, "temperature");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no exception)";
}

void PutBack(Devices& devices, mirelo214k_2& device, const std::vector<unsigned char>& bytes,
             bool as_string)
{
    devices.host.observer->Clear();
    // A copy, since the record holds whatever earlier inputs left and a refusal must keep exactly
    // that.
    const mirelo214k_2_Data_t before = device.data_;
    const bool taken =
        as_string ? device.LoadFromCache(std::string(bytes.begin(), bytes.end()))
                  : device.LoadFromCache(bytes.empty() ? nullptr : bytes.data(),
                                         static_cast<int>(bytes.size()));
    if (taken != (bytes.size() == kMirelo214k2DataSize)) Fault("wrong length rule");
    const unsigned char* now = record_bytes(device.data_);
    if (!taken) {
        if (std::memcmp(now, record_bytes(before), kMirelo214k2DataSize) != 0)
            Fault("a refused record changed the device's record");
        if (devices.host.observer->send_sp != 0) Fault("a refused record was sent");
        return;
    }
    if (std::memcmp(now, bytes.data(), kStampOffset) != 0)
        Fault("the record put back differs from the one given");
    // The sent record is compared with the device's own, not with the input, because the renewed
    // stamp may differ from the one given.
    if (devices.host.observer->send_sp != 1 || devices.host.observer->history != 1 ||
        devices.host.observer->last_record !=
            std::vector<unsigned char>(now, now + kMirelo214k2DataSize))
        Fault("the record put back was not sent and saved once as it stands");
    if (QueryText(device) != "不支持变量") Fault("a put-back record does not count as a round");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceDriverLog();
    EnterScratchDir();
    std::filesystem::create_directories("ini");
    std::ofstream("ini/1001.ini") << "[AI]\nsignal_a=010101001,Voltage phase A\n"
                                     "[ALARM]\nalarm_a=010601001,Door open\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static Devices& devices = SetUpDevices();
    std::vector<unsigned char> given(data, data + size);
    std::vector<unsigned char> sized = given;
    // A 10-byte input gains 1309 zeros and a 2000-byte one loses its last 681, so this copy has
    // the accepted length.
    sized.resize(kMirelo214k2DataSize, 0);
    for (auto& device : devices.modes) {
        // Parity sends the two copies through different overloads: with 10 bytes, the given ones
        // go by pointer and are refused, the sized ones as a string and are accepted.
        PutBack(devices, *device, given, size % 2 == 1);
        PutBack(devices, *device, sized, size % 2 == 0);
    }
    return 0;
}
