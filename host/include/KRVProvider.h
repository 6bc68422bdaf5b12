// Device providers: what a plug-in's get_providers hands to the host.
//
// A plug-in is a shared library that the host loads with dlopen (RTLD_NOW | RTLD_LOCAL) and
// whose one entry point is
//
//   extern "C" __attribute__((visibility("default"))) ProviderList get_providers();
//
// extern "C" matters: the host looks the function up under the plain name "get_providers",
// and C++ linkage would mangle it (dlsym then finds no "get_providers"). The host calls it
// once per load, on its start thread, before any device exists, and keeps the returned
// providers as long as the library stays loaded. The library is built against these headers
// only and links none of the framework: libkrvhost, jsoncpp and libmodbus are in the host
// process when it loads the plug-in (pkg-config --cflags krvhost, or krv::headers of
// find_package(krvhost)). Two plug-ins never see each other's symbols.
#pragma once

#include <memory>
#include <vector>

#include "KRVApi.h"

class KRVSocketDevice;

// The root of every provider. The host reaches create() by casting to the provider kind it
// knows (here KRVSocketDeviceProvider); a provider of another kind is left alone.
class KRV_API Provider {
public:
    virtual ~Provider();
};

class KRV_API KRVSocketDeviceProvider : public Provider {
public:
    ~KRVSocketDeviceProvider() override;
    // Returns a new device object; the caller owns it and deletes it through this pointer.
    // A provider carries no type name: the host learns the type a provider serves from
    // DeviceType() of a device it creates at load time and deletes again without any other
    // call. So construction opens nothing and reads no configuration; the host configures each
    // device afterwards (Init, InitSetting). devhost calls it on its start thread, once per
    // configured device of the type; a provider keeps no state, so that any thread may call
    // it. The device may outlive the provider.
    virtual KRVSocketDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// Signature of the plug-in entry point, exported under the plain name "get_providers".
using GetProvidersFn = ProviderList (*)();
