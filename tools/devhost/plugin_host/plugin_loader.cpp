#include "plugin_host/plugin_loader.h"

#include <dlfcn.h>

#include <iostream>

#include "KRVDevice.h"
#include "app/safe_open.h"
#include "drive/progress.h"

namespace {

std::string LoaderError()
{
    const char* e = dlerror();
    return e != nullptr ? e : "unknown loader error";
}

}  // namespace

LoadedPlugin::LoadedPlugin(const std::string& path) : path_(path)
{
    // A path (not a bare name for the system's loader) must name a regular file: the loader
    // would wait for ever on a FIFO.
    if (path.find('/') != std::string::npos) {
        const std::string refusal = RefusalOfFilePath(path);
        if (!refusal.empty()) throw PluginError("cannot load plug-in " + path + ": " + refusal);
    }
    dlerror();
    // RTLD_LOCAL: two plug-ins never resolve each other's symbols; they bind only to the host
    // framework, jsoncpp and libmodbus of the process.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw PluginError("cannot load plug-in: " + LoaderError());
    dlerror();
    void* sym = dlsym(handle_, "get_providers");
    if (sym == nullptr) {
        const std::string why = LoaderError();
        dlclose(handle_);
        throw PluginError("plug-in " + path + " has no entry point get_providers: " + why);
    }
    try {
        providers_ = reinterpret_cast<GetProvidersFn>(sym)();
    } catch (const std::exception& e) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + ": get_providers failed: " + e.what());
    } catch (...) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + ": get_providers failed");
    }
}

LoadedPlugin::~LoadedPlugin()
{
    providers_.clear();
    dlclose(handle_);
}

void ProviderCatalog::Add(const LoadedPlugin& plugin)
{
    for (const std::shared_ptr<Provider>& p : plugin.providers()) {
        const auto* socket_provider = dynamic_cast<const KRVSocketDeviceProvider*>(p.get());
        if (socket_provider == nullptr) continue;  // a provider kind this host does not drive
        std::string type;
        try {
            std::unique_ptr<KRVSocketDevice> probe(socket_provider->create());
            if (!probe) throw PluginError("plug-in " + plugin.path() + ": create() gave no device");
            type = probe->DeviceType();
        } catch (const PluginError&) {
            throw;
        } catch (const std::exception& e) {
            throw PluginError("plug-in " + plugin.path() + ": create() failed: " + e.what());
        } catch (...) {
            throw PluginError("plug-in " + plugin.path() + ": create() failed");
        }
        if (providers_.count(type)) {
            Progress("device type \"" + type + "\" of " + plugin.path() + " is already served by " +
                     origins_[type] + "; keeping that one");
            continue;
        }
        providers_[type] = socket_provider;
        origins_[type] = plugin.path();
    }
}

const KRVSocketDeviceProvider* ProviderCatalog::Find(const std::string& type) const
{
    const auto it = providers_.find(type);
    return it == providers_.end() ? nullptr : it->second;
}

std::unique_ptr<KRVSocketDevice> ProviderCatalog::Create(const std::string& type,
                                                         std::string& error) const
{
    const KRVSocketDeviceProvider* provider = Find(type);
    if (provider == nullptr) {
        error = "no loaded plug-in serves device type \"" + type + "\"";
        return nullptr;
    }
    std::unique_ptr<KRVSocketDevice> created;
    try {
        created.reset(provider->create());
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    } catch (...) {
        error = "an exception that is not a std::exception";
        return nullptr;
    }
    if (!created) error = "the provider gave no device";
    return created;
}

void LoadPlugins(const std::vector<std::string>& paths,
                 std::vector<std::unique_ptr<LoadedPlugin>>& plugins, ProviderCatalog& catalog)
{
    for (const std::string& path : paths) {
        plugins.push_back(std::make_unique<LoadedPlugin>(path));
        catalog.Add(*plugins.back());
    }
}
