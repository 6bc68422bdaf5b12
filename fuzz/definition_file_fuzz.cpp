// A definition file: the input is the content of ./ini/<data id>.ini, read by a mode-1 device's
// InitSetting; then a round is completed over its signals. The only exceptions allowed out are
// the INI reader's errors and the tree's missing-section error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <json/value.h>

#include "fuzz_support.h"
#include "mirelo214k_2.h"

namespace {

constexpr uint32_t kDataId = 1001;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SilenceDriverLog();
    EnterScratchDir();
    std::filesystem::create_directories("ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    {
        std::ofstream file("ini/1001.ini", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) Fault("cannot write the definition file");
    }
    Json::Value config;
    config["data_id"] = kDataId;
    config["ip"] = "127.0.0.1";
    config["port"] = 502;
    config["appSetting"]["b_mode"] = 1;

    CountingHost host;
    mirelo214k_2 device;
    device.Init(host.controller, 1, config);
    try {
        device.InitSetting(config);
    } catch (const boost::property_tree::ptree_error&) {
        // A file the reader refuses, or without its sections: the documented failures.
    }
    for (const auto& signal : device.ai_signals_)
        if (signal.second.first.size() < 9) Fault("a signal id shorter than 9 characters stored");
    const std::vector<unsigned char> record(kMirelo214k2DataSize, 0);
    if (!device.LoadFromCache(record.data(), static_cast<int>(record.size())))
        Fault("a record of the right length was refused");
    if (host.observer->send_sp != 1) Fault("a completed round did not send its record");
    return 0;
}
