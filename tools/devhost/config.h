// The configuration file: the plug-ins to load and the devices to drive. Everything in it is
// checked before anything is loaded, so that a bad file stops devhost before it has done
// anything.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

// A configuration that cannot be used; what() says where and why.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceEntry {
    std::string type;
    uint32_t data_id = 0;
    std::string ip;
    uint16_t port = 0;
    Json::Value config;  // the device's whole object, as given to Init and InitSetting
};

struct HostConfig {
    std::vector<std::string> plugins;
    std::optional<uint32_t> period_ms;
    std::optional<uint32_t> threads;
    std::vector<DeviceEntry> devices;
};

// Throws ConfigError. origin names the text in messages (the file name).
HostConfig ParseConfig(const std::string& text, const std::string& origin);
HostConfig LoadConfig(const std::string& path);
