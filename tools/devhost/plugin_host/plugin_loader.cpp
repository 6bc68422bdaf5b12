/*
 * Loads plug-in libraries and records which provider creates each device type. A file passes the
 * path and ELF checks before dlopen, then its get_providers is called and the result kept with the
 * handle. The catalog next creates one probe device per socket provider to learn its type, and
 * later creates devices through the same provider. It holds plain pointers to providers that the
 * loaded plug-ins own, so it must not be used once those plug-ins are destroyed.
 */
#include "plugin_host/plugin_loader.h"

#include <dlfcn.h>

#include <iostream>

#include "KRVDevice.h"
#include "app/safe_open.h"
#include "drive/progress.h"
#include "plugin_host/crash_note.h"
#include "plugin_host/elf_file.h"
#include "plugin_host/modbus_watch.h"

namespace {

// dlerror() hands out its text once and then clears it, so call this a single time per failure and
// keep the result.
std::string LoaderError()
{
    const char* e = dlerror();
    return e != nullptr ? e : "unknown loader error";
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The library the loader did not find, from its "NAME: cannot open shared object file: ..."
// text, when NAME is not the plug-in itself.
std::string MissingLibrary(const std::string& loader_error, const std::string& path)
{
    const std::string marker = ": cannot open shared object file";
    const std::size_t at = loader_error.find(marker);
    if (at == std::string::npos) return {};
    const std::string name = loader_error.substr(0, at);
    // For "libfoo.so.1: cannot open shared object file: ..." the name is libfoo.so.1. When the
    // name is the plug-in's own, compared with or without its folder, the result is empty and the
    // caller reports the loader's text unchanged.
    if (name == path || BaseName(name) == BaseName(path)) return {};
    return name;
}

std::string ForeignMachine(const ElfFacts& facts)
{
    return MachineName(facts.machine) + " " + ClassName(facts.elf_class);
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
    // Without readable facts the machine check is skipped and dlopen decides; the search for a
    // mangled get_providers and the list of unwatched calls then stay empty too.
    const std::optional<ElfFacts> facts = ReadElfFacts(path);
    if (facts && (facts->machine != HostElfMachine() || facts->elf_class != HostElfClass())) {
        ElfFacts own;
        own.machine = HostElfMachine();
        own.elf_class = HostElfClass();
        throw PluginError("plug-in " + path + " is built for " + ForeignMachine(*facts) +
                          ", but this devhost runs on " + ForeignMachine(own) +
                          ": build the plug-in for this machine (or run it with the devhost "
                          "built for its own)");
    }
    // Drops any error left by an earlier loader call, so that the text read below belongs to this
    // dlopen.
    dlerror();
    // RTLD_LOCAL: two plug-ins never resolve each other's symbols; they bind only to the host
    // framework, jsoncpp and libmodbus of the process.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const std::string why = LoaderError();
        const std::string missing = MissingLibrary(why, path);
        if (!missing.empty())
            throw PluginError("plug-in " + path + " needs the library " + missing +
                              ", which is not found: install it, or add its folder to the "
                              "library path (LD_LIBRARY_PATH, or ldconfig)");
        throw PluginError("cannot load plug-in: " + why);
    }
    dlerror();
    void* sym = dlsym(handle_, "get_providers");
    if (sym == nullptr) {
        // A function compiled without extern "C" is exported under a mangled name, such as
        // _Z13get_providersv, which dlsym cannot find by its plain name. Looking for one among the
        // exports lets the message name the actual mistake.
        std::string mangled;
        if (facts)
            for (const std::string& name : facts->exported)
                if (name.rfind("_Z", 0) == 0 && name.find("get_providers") != std::string::npos)
                    mangled = name;
        // The destructor does not run for an object whose constructor throws, so each failure
        // after dlopen closes the handle itself.
        dlclose(handle_);
        if (!mangled.empty())
            throw PluginError("plug-in " + path + " has get_providers with C++ linkage (as " +
                              mangled + "): declare it extern \"C\" so that devhost finds it "
                              "by its name");
        throw PluginError("plug-in " + path + " has no get_providers: export extern \"C\" "
                          "ProviderList get_providers() (with default visibility) from it");
    }
    if (facts) unwatched_calls_ = modbus_watch::UnwatchedCalls(facts->imported);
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

void* LoadedPlugin::Symbol(const char* name) const
{
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) return nullptr;
    // dlsym also finds what the plug-in's own dependencies export; only the plug-in's counts.
    Dl_info info{};
    // dladdr names the file that holds the symbol, and RTLD_NOLOAD gives the handle of that file
    // only if it is already loaded. The same library yields the same handle, so comparing it with
    // handle_ shows whether the symbol is the plug-in's own. That dlopen takes a further
    // reference, which dlclose gives back at once; the pointer is then only compared.
    void* own = nullptr;
    if (dladdr(sym, &info) != 0) {
        void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        own = self;
        if (self != nullptr) dlclose(self);
    }
    return own == handle_ ? sym : nullptr;
}

std::string UnwatchedCallsWarning(const LoadedPlugin& plugin)
{
    const std::vector<std::string>& calls = plugin.unwatched_calls();
    if (calls.empty()) return {};
    std::string names;
    for (const std::string& c : calls) names += (names.empty() ? "" : ", ") + c;
    return "plug-in " + plugin.path() + " calls " + names + " of libmodbus, which devhost does "
           "not watch: a poll that fails there is blamed on the plug-in, with no link reason";
}

LoadedPlugin::~LoadedPlugin()
{
    // Members are destroyed after this body, so without the explicit clear the providers'
    // destructors would run after dlclose, when their code may be unmapped.
    providers_.clear();
    dlclose(handle_);
}

// The first provider of a type wins, so the order in which plug-ins are added decides who serves a
// type that two of them offer. The pointers stored here stay valid only as long as the plug-in
// keeps its providers.
void ProviderCatalog::Add(const LoadedPlugin& plugin)
{
    for (const std::shared_ptr<Provider>& p : plugin.providers()) {
        const auto* socket_provider = dynamic_cast<const KRVSocketDeviceProvider*>(p.get());
        if (socket_provider == nullptr) continue;  // a provider kind this host does not drive
        std::string type;
        try {
            // The probe lives only inside this try block, so it is deleted before the type is
            // entered in the catalog.
            std::unique_ptr<KRVSocketDevice> probe(socket_provider->create());
            if (!probe) throw PluginError("plug-in " + plugin.path() + ": create() gave no device");
            type = probe->DeviceType();
        } catch (const PluginError&) {
            // Passes the error for a null device on as it is; the next handler would otherwise
            // catch it as a std::exception and wrap its text a second time.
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
        NotePluginOfType(type, plugin.path());
    }
}

const KRVSocketDeviceProvider* ProviderCatalog::Find(const std::string& type) const
{
    const auto it = providers_.find(type);
    return it == providers_.end() ? nullptr : it->second;
}

// Exceptions from create() become a null result with a text in error, so a caller tests the
// pointer first: on success error is left as it was.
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
        // The plug-in goes into the vector before its providers go into the catalog, so they have
        // an owner from the start. If Add throws, the plug-in stays loaded along with any types
        // already entered from it.
        plugins.push_back(std::make_unique<LoadedPlugin>(path));
        const std::string unwatched = UnwatchedCallsWarning(*plugins.back());
        if (!unwatched.empty()) Progress("warning: " + unwatched);
        catalog.Add(*plugins.back());
    }
}
