// The mirelo214k_2 device: polls one field device over Modbus TCP into its data record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>
#include <modbus/modbus.h>

#include "KRVDevice.h"
#include "KRVProvider.h"
#include "UniDataDevice.h"
#include "mirelo214k_2_data.h"

class mirelo214k_2
    : public UniDataDevice<mirelo214k_2_Data_t, KRVSocketDevice, kMirelo214k2DataType> {
public:
    mirelo214k_2();
    ~mirelo214k_2() override;

    std::string Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                        int& out_bytes) override;
    int Init(std::weak_ptr<KRVController> controller, unsigned int number,
             const Json::Value& config) override;
    int process_data(int handle, unsigned char* data, int len) override;
    int RefreshStatus() override;
    void RunCheckThreshold() override;

    modbus_t* modbus_ctx_ = nullptr;
    int32_t control_result_ = -1;

private:
    void ReleaseContext();
};

class mirelo214k_2Provider : public KRVSocketDeviceProvider {
public:
    KRVSocketDevice* create() const override;
};

// The host finds the entry point by its plain, undecorated name and calls it from C++ only, so
// a C++ result under C linkage is what it expects (clang warns about it).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) ProviderList get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
