// The configuration file: the plug-ins to load and the devices to drive. Everything in it is
// checked before anything is loaded, so that a bad file stops devhost before it has done
// anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/options.h"
#include "happenings/signal_map.h"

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
    // Its named signals: its own "signals", else those of its type; never null.
    std::shared_ptr<const SignalMap> signals = NoSignals();
    // "comm_loss_after": the communication alarm after this many failed polls in a row (or when
    // the device goes stale); nothing: no such alarm.
    std::optional<uint32_t> comm_loss_after;
    // "FILE: devices[N] (data_id ID)" (with "line L" when known), for messages about it.
    std::string place;
    // Of its object as compact JSON text (and of its type's "signals" when it takes those): two
    // readings of the file that give a device the same fingerprint set it up alike. What a
    // reload compares, so that no reading's tree is kept for it.
    uint64_t fingerprint = 0;
};

struct HostConfig {
    std::vector<std::string> plugins;
    std::optional<uint32_t> period_ms;
    std::optional<uint32_t> threads;
    std::vector<DeviceEntry> devices;
    // The run options the file gives, in the order of the option table; MergeWithFile puts the
    // command line over them.
    std::vector<FileSetting> run_settings;
    // Things that are allowed but probably not meant (an unknown key in a device entry, ...),
    // each a whole message with its place.
    std::vector<std::string> warnings;
};

// The deepest nesting of lists and objects a configuration may have.
constexpr int kMaxConfigDepth = 64;

// Throws ConfigError. origin names the text in messages (the file name).
HostConfig ParseConfig(const std::string& text, const std::string& origin);
HostConfig LoadConfig(const std::string& path);

// The device mode the driver takes from "appSetting" / "b_mode" (its text read as atoi reads
// it); nothing when it is not given, and the driver keeps its mode 1.
std::optional<int> GivenMode(const DeviceEntry& d);

// A device address as it is written beside a port: an IPv6 one in brackets ("[::1]").
std::string AddressText(const std::string& ip);

// The known key nearest to key (by edit distance), when it is near enough to be a typo.
std::optional<std::string> NearestKey(const std::string& key, const std::vector<std::string>& known);
