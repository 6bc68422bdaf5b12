// Value queries and control commands.
#include "mirelo214k_2.h"

#include <stdexcept>

std::string mirelo214k_2::Get_Value(unsigned int /*index*/, const std::string& /*name*/) const
{
    throw std::out_of_range("数据未就绪");
}

int mirelo214k_2::DeviceIoControl(int command, const void* in, int in_len, void* out, int out_len,
                                  int& out_bytes)
{
    return KRVVDevice::DeviceIoControl(command, in, in_len, out, out_len, out_bytes);
}
