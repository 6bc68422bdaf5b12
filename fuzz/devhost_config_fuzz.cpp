// devhost's configuration: the input is the text of a configuration file. ParseConfig either
// gives a configuration whose every device has what devhost relies on, or refuses the text
// with a ConfigError; nothing else may come out of it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "app/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    HostConfig config;
    try {
        config = ParseConfig(text, "fuzz.json");
    } catch (const ConfigError&) {
        return 0;
    }
    if (config.plugins.empty()) Fault("a configuration without plug-ins was accepted");
    std::set<uint32_t> ids;
    for (const DeviceEntry& device : config.devices) {
        if (device.type.empty()) Fault("a device without a type was accepted");
        if (device.port == 0) Fault("a device without a port was accepted");
        if (!device.config.isObject()) Fault("a device's object is not an object");
        if (!ids.insert(device.data_id).second) Fault("a repeated data id was accepted");
    }
    return 0;
}
