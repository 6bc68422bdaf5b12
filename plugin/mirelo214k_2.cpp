/*
 * Sets the device's defaults and manages the life of its Modbus context, which the poll opens and
 * either the poll or the destructor releases.
 */
#include "mirelo214k_2.h"

mirelo214k_2::mirelo214k_2()
{
    modbus_ctx_ = nullptr;
    control_result_ = -1;
    device_type_ = "mirelo214k_2";
    unit_id_ = 1;
}

mirelo214k_2::~mirelo214k_2()
{
    ReleaseContext();
}

// Clearing the pointer makes a repeated call harmless and lets the next poll open a new context.
void mirelo214k_2::ReleaseContext()
{
    if (modbus_ctx_ != nullptr) {
        modbus_close(modbus_ctx_);
        modbus_free(modbus_ctx_);
        modbus_ctx_ = nullptr;
    }
}

int mirelo214k_2::Init(std::weak_ptr<KRVController> controller, unsigned int number,
                       const Json::Value& config)
{
    KRVSocketDevice::Init(controller, number, config);
    return 1;
}

int mirelo214k_2::process_data(int /*handle*/, unsigned char* /*data*/, int /*len*/)
{
    return 1;
}

void mirelo214k_2::RunCheckThreshold()
{
}
