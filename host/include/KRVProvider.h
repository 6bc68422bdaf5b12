// Device providers: what a plug-in's get_providers hands to the host.
#pragma once

#include <memory>
#include <vector>

#include "KRVApi.h"

class KRVSocketDevice;

// The root of every provider. The host reaches create() by casting to the provider kind it
// knows (here KRVSocketDeviceProvider).
class KRV_API Provider {
public:
    virtual ~Provider();
};

class KRV_API KRVSocketDeviceProvider : public Provider {
public:
    ~KRVSocketDeviceProvider() override;
    // Returns a new device object; the caller owns it and deletes it through this pointer.
    virtual KRVSocketDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// Signature of the plug-in entry point, exported under the plain name "get_providers".
using GetProvidersFn = ProviderList (*)();
