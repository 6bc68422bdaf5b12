// The record this plug-in hands over after a completed round, described for the host's checks
// (KRVCheck.h): registers 182..835, two bytes each from byte 4 on.
#include <cstddef>
#include <cstring>

#include "KRVCheck.h"
#include "mirelo214k_2_data.h"
#include "register_map.h"

extern "C" __attribute__((visibility("default"))) int describe_record(const char* device_type,
                                                                      KRVRecordSpanFn span,
                                                                      void* context)
{
    if (device_type == nullptr || span == nullptr || std::strcmp(device_type, "mirelo214k_2") != 0)
        return 1;
    span(context, kFirstRegister, kLastRegister - kFirstRegister + 1u,
         static_cast<uint32_t>(offsetof(mirelo214k_2_Data_t, reg16_a)));
    return 0;
}
