// Device settings: the input is a device configuration as JSON text. InitSetting runs with it
// as given, and with its "appSetting" made to select modes 1, 3 and 5 in turn; then a round is
// completed, so that the checks of the mode run over what was loaded. The only exception
// allowed out is the JSON library's for a value whose text is asked for but that has none.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "fuzz_support.h"
#include "mirelo214k_2.h"

namespace {

bool ParseConfig(const uint8_t* data, std::size_t size, Json::Value& config)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = reinterpret_cast<const char*>(data);
    try {
        return reader->parse(text, text + size, &config, nullptr);
    } catch (const Json::Exception&) {
        return false;  // beyond the reader: not an input the driver ever sees
    }
}

void SetUpAndCompleteARound(const Json::Value& config)
{
    CountingHost host;
    mirelo214k_2 device;
    // Init is the host's own step (its checks are the host's); the driver's step under test is
    // InitSetting, which gets the whole input.
    Json::Value address;
    address["data_id"] = 7;
    address["ip"] = "127.0.0.1";
    address["port"] = 502;
    device.Init(host.controller, 1, address);
    try {
        device.InitSetting(config);
    } catch (const Json::LogicError&) {
        // A value read as text that has none (an array, an object): the settings step's
        // documented failure. The device is still whole.
    }
    const std::vector<unsigned char> record(kMirelo214k2DataSize, 0);
    if (!device.LoadFromCache(record.data(), static_cast<int>(record.size())))
        Fault("a record of the right length was refused");
    if (host.observer->send_sp != 1 || host.observer->history != 1)
        Fault("a completed round did not send and save its record once");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceDriverLog();
    EnterScratchDir();  // no definition files here: mode 1 searches and finds none
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Json::Value config;
    if (!ParseConfig(data, size, config)) return 0;
    SetUpAndCompleteARound(config);
    if (!config.isObject()) return 0;
    for (const char* mode : {"1", "3", "5"}) {
        Json::Value forced = config;
        if (!forced["appSetting"].isObject()) forced["appSetting"] = Json::Value(Json::objectValue);
        forced["appSetting"]["b_mode"] = mode;
        SetUpAndCompleteARound(forced);
    }
    return 0;
}
