/*
 * Gives the host a list holding one provider, whose create makes a new device on each call.
 */
#include "mirelo214k_2.h"

KRVSocketDevice* mirelo214k_2Provider::create() const
{
    return new mirelo214k_2();
}

ProviderList get_providers()
{
    ProviderList providers;
    std::shared_ptr<mirelo214k_2Provider> provider = std::make_shared<mirelo214k_2Provider>();
    providers.push_back(std::shared_ptr<Provider>(provider));
    return providers;
}
