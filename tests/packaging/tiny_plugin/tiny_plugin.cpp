// The smallest device plug-in, built outside the source tree against an installed host
// framework: its device completes a round of a 4-byte record on every poll call.
#include <string>

#include "KRVDevice.h"
#include "KRVProvider.h"

#ifndef TINY_DEVICE_TYPE
#error "TINY_DEVICE_TYPE names the device type the plug-in serves"
#endif

namespace {

class TinyDevice : public KRVSocketDevice {
public:
    TinyDevice() { device_type_ = TINY_DEVICE_TYPE; }

    std::string Get_Value(unsigned int, const std::string&) const override { return "1"; }

    int DeviceIoControl(int, const void*, int, void*, int, int& out_len) override
    {
        out_len = 0;
        return 0;
    }

    int process_data(int, unsigned char*, int) override { return 1; }

    int RefreshStatus() override
    {
        const unsigned char record[4] = {0x74, 0x69, 0x6e, 0x79};
        SendSP(1, record, sizeof record, false);
        return 0;
    }
};

class TinyProvider : public KRVSocketDeviceProvider {
public:
    KRVSocketDevice* create() const override { return new TinyDevice(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ProviderList get_providers()
{
    return ProviderList{std::make_shared<TinyProvider>()};
}
