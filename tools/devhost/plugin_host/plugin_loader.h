// Loading device plug-ins: dlopen, the get_providers entry point, and the choice of a provider
// for a device type.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "KRVProvider.h"

// A plug-in that cannot be used; what() carries the loader's own text.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One loaded plug-in: owns the library handle and the providers it returned. The providers'
// code lives in the library, so they are released before the library is closed.
class LoadedPlugin {
public:
    // Throws PluginError when the file cannot be loaded or has no get_providers, with one line
    // that says what is wrong and how to mend it: a file built for another machine, a library
    // it needs that is not found, get_providers missing or without C linkage.
    explicit LoadedPlugin(const std::string& path);
    ~LoadedPlugin();

    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const std::string& path() const { return path_; }
    const ProviderList& providers() const { return providers_; }
    // The plug-in's own exported function of that name, or null (dlsym in this plug-in only).
    void* Symbol(const char* name) const;
    // The modbus_* calls the plug-in imports that devhost's link watch does not see.
    const std::vector<std::string>& unwatched_calls() const { return unwatched_calls_; }

private:
    std::string path_;
    void* handle_ = nullptr;
    ProviderList providers_;
    std::vector<std::string> unwatched_calls_;
};

// The device types the loaded plug-ins serve. A provider carries no type name, so the catalog
// asks a device that the provider creates for its DeviceType() and deletes it again.
class ProviderCatalog {
public:
    // Throws PluginError when a provider fails to create its probe device.
    void Add(const LoadedPlugin& plugin);

    // Null when no provider serves the type.
    const KRVSocketDeviceProvider* Find(const std::string& type) const;

    // A new device of the type from its provider; null, with error saying why, when no provider
    // serves the type, the provider gives none or its create() raises.
    std::unique_ptr<KRVSocketDevice> Create(const std::string& type, std::string& error) const;

    // Every served type, with the plug-in that serves it.
    const std::map<std::string, std::string>& TypeOrigins() const { return origins_; }

private:
    std::map<std::string, const KRVSocketDeviceProvider*> providers_;
    std::map<std::string, std::string> origins_;
};

// The warning (without "warning: ") for a plug-in that calls libmodbus where devhost does not
// watch; empty when it calls none such.
std::string UnwatchedCallsWarning(const LoadedPlugin& plugin);

// Loads every plug-in file, in order, into plugins and their providers into catalog. Throws
// PluginError at the first that cannot be loaded; what was loaded before stays in plugins.
void LoadPlugins(const std::vector<std::string>& paths,
                 std::vector<std::unique_ptr<LoadedPlugin>>& plugins, ProviderCatalog& catalog);
