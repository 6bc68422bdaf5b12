// The plug-in as the host sees it: a shared object loaded with dlopen, reached through
// get_providers and the providers' create.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "elf_dynamic.h"
#include "elf_symbols.h"
#include "mirelo214k_2.h"
#include "recorder.h"

namespace {

struct Library {
    void* handle = dlopen(MIRELO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library()
    {
        if (handle) dlclose(handle);
    }
};

void ExpectInitialState(KRVSocketDevice* base)
{
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->DeviceType(), "mirelo214k_2");
    EXPECT_EQ(base->unit_id_, 1);
    EXPECT_EQ(base->poll_busy_.load(), 0);
    EXPECT_FALSE(base->data_ready_.load());
    // The layout is the one the plug-in was compiled with: the same headers.
    auto* d = static_cast<mirelo214k_2*>(base);
    EXPECT_EQ(d->b_mode_, 1);
    const unsigned char* p = d->RecordBytes();
    EXPECT_EQ(std::count(p, p + 1319, 0), 1319);
    EXPECT_TRUE(d->json_data_.isNull());
    EXPECT_TRUE(d->mobile_signal_ids_.empty() && d->mobile_signal_names_.empty() &&
                d->alarm_signals_.empty() && d->up_thresholds_.empty() &&
                d->up2_thresholds_.empty() && d->low_thresholds_.empty() &&
                d->low2_thresholds_.empty() && d->ai_signals_.empty());
    EXPECT_EQ(d->modbus_ctx_, nullptr);
    EXPECT_EQ(d->control_result_, -1);
}

}  // namespace

TEST(PluginLoad, ProvidersCreateDevicesThatOutliveTheProviderList)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto get_providers = reinterpret_cast<GetProvidersFn>(dlsym(lib.handle, "get_providers"));
    ASSERT_NE(get_providers, nullptr) << dlerror();

    KRVSocketDevice* a = nullptr;
    KRVSocketDevice* b = nullptr;
    {
        ProviderList providers = get_providers();
        ASSERT_EQ(providers.size(), 1u);
        ProviderList again = get_providers();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_NE(providers[0].get(), again[0].get()) << "each call builds a new provider";

        auto* provider = dynamic_cast<KRVSocketDeviceProvider*>(providers[0].get());
        ASSERT_NE(provider, nullptr);
        a = provider->create();
        b = provider->create();
        EXPECT_NE(a, b);
    }  // the provider lists are released here

    ExpectInitialState(a);
    ExpectInitialState(b);

    // Both stay usable: set one up through the host interface, delete the other.
    RecordingHost host;
    EXPECT_EQ(a->Init(host.controller, 7, DeviceConfig(1001)), 1);
    EXPECT_EQ(a->DataId(), 1001u);
    delete b;
    EXPECT_EQ(a->DeviceType(), "mirelo214k_2");
    EXPECT_EQ(a->process_data(0, nullptr, 0), 1);
    EXPECT_EQ(a->RefreshStatus(), 0) << "an idle device with no field device reachable";
    delete a;
}

TEST(PluginLoad, NeedsOnlyTheStandardRuntime)
{
    const ElfDynamic dyn = ReadElfDynamic(MIRELO_PLUGIN_PATH);
    EXPECT_EQ(dyn.soname, "mirelo214k_2.so");
    const std::regex allowed(R"((libstdc\+\+\.so\.\d+|libm\.so\.\d+|libgcc_s\.so\.\d+|)"
                             R"(libc\.so\.\d+|ld-linux[-\w.]*\.so\.\d+))");
    EXPECT_FALSE(dyn.needed.empty());
    for (const std::string& n : dyn.needed)
        EXPECT_TRUE(std::regex_match(n, allowed)) << "unexpected NEEDED entry " << n;
}

TEST(PluginLoad, ExportsGetProvidersUndecorated)
{
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib.handle, "get_providers"), nullptr);
    // Nothing else of ours is needed by name: the host reaches the rest through the vtable.
    EXPECT_EQ(dlsym(lib.handle, "_ZN12mirelo214k_2C1Ev"), nullptr);
}

TEST(PluginLoad, KeepsNoStateOfItsOwnOutsideTheDeviceObjects)
{
    // Devices stand alone: nothing of the plug-in's own code lives in writable static storage
    // (a static mutex, a cache, a counter), so nothing ties one device or host thread to
    // another. What the C++ runtime and the libraries' headers keep there is theirs.
    const char* const theirs[] = {
        "std::", "__gnu_cxx::", "boost::", "Json::", "guard variable for std::",
        "guard variable for __gnu_cxx::", "guard variable for boost::", "guard variable for Json::",
        // crtstuff and the unwinder
        "completed.", "__dso_handle", "__TMC_END__", "DW.ref.",
        // the sanitizers' instrumentation
        "__asan", "___asan", "__odr_asan", "__tsan", "__ubsan", "__sancov", "."};
    std::vector<std::string> ours;
    for (const ElfSymbol& s : WritableDataObjects(MIRELO_PLUGIN_PATH)) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(s.name.c_str(), nullptr, nullptr, &status), std::free);
        const std::string name = status == 0 ? demangled.get() : s.name;
        bool known = false;
        for (const char* prefix : theirs) known = known || name.rfind(prefix, 0) == 0;
        if (!known) ours.push_back(name + " (" + s.section + ")");
    }
    EXPECT_TRUE(ours.empty()) << "static state of the plug-in's own: " << testing::PrintToString(ours);
}

TEST(PluginLoad, TakesOnlyTheSixLinkCallsFromLibmodbus)
{
    // Connect, unit id, reads, close, free: the library's options and everything else stay at
    // its defaults, so the plug-in behaves alike with whichever libmodbus the host carries.
    const std::set<std::string> allowed = {"modbus_new_tcp",       "modbus_connect",
                                           "modbus_set_slave",     "modbus_read_registers",
                                           "modbus_close",         "modbus_free"};
    std::set<std::string> taken;
    for (const std::string& name : ImportedSymbols(MIRELO_PLUGIN_PATH))
        if (name.rfind("modbus_", 0) == 0) taken.insert(name);
    EXPECT_EQ(taken, allowed);
}
