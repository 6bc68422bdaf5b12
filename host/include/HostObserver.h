// What the host services report: the hook of a host program (devhost's turns every call into
// its events, history and outputs). A plug-in does not use it. The controller holds one
// observer; every service call of every device reaches it with its arguments, on the thread
// that made the call, while the device's call is under way. An observer that serves several
// devices must therefore be safe to call from several threads at once, and should return
// soon: the device waits. It must not call back into the device. Exceptions are the
// observer's own to catch: they would leave the device's call.
//
// Pointers passed in (record bytes, command buffers) are valid only during the call.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "KRVApi.h"

class KRVVDevice;
struct rule_value;

class KRV_API HostObserver {
public:
    virtual ~HostObserver();

    // Set-up.
    virtual void OnInit(const KRVVDevice& /*device*/, unsigned int /*number*/,
                        const Json::Value& /*config*/, int /*result*/) {}
    virtual void OnInitSetting(const KRVVDevice& /*device*/, const Json::Value& /*config*/,
                               int /*result*/) {}
    // A host service refused its input; during names the service.
    virtual void OnError(const KRVVDevice& /*device*/, const std::string& /*during*/,
                         const std::string& /*message*/) {}

    // Round completion.
    virtual void OnSendSP(const KRVVDevice& /*device*/, int /*data_type*/,
                          const unsigned char* /*data*/, unsigned int /*len*/, bool /*flag*/) {}
    virtual void OnReset(const KRVVDevice& /*device*/) {}
    virtual void OnSaveDeviceHistory(const KRVVDevice& /*device*/, const unsigned char* /*data*/,
                                     unsigned int /*len*/) {}
    virtual void OnCheckThreshold(const KRVVDevice& /*device*/, const std::string& /*alarm_id*/,
                                  const std::string& /*signal_name*/, float /*value*/,
                                  int /*flag*/) {}
    virtual void OnCheckThresholdBool(const KRVVDevice& /*device*/, int /*level*/,
                                      const std::string& /*signal_name*/,
                                      const std::string& /*alarm_id*/,
                                      const std::string& /*value_text*/,
                                      const std::string& /*message*/, bool /*active*/,
                                      unsigned short /*flag*/) {}
    virtual void OnCheckAOReport(const KRVVDevice& /*device*/, const std::string& /*signal_id*/,
                                 float /*value*/) {}
    virtual void OnDoBatchCheckThreshold(const KRVVDevice& /*device*/,
                                         const std::vector<rule_value>& /*rules*/,
                                         bool /*result*/) {}

    // Control commands, after the host's DeviceIoControl has run: out and out_bytes as the
    // caller will see them.
    virtual void OnDeviceIoControl(const KRVVDevice& /*device*/, int /*command*/,
                                   const void* /*in*/, int /*in_len*/, const void* /*out*/,
                                   int /*out_len*/, int /*out_bytes*/, int /*result*/) {}

    // Any other host operation (InitV, SendDelayData, ReadDi, StartSocket, ...), by name.
    virtual void OnHostCall(const KRVVDevice& /*device*/, const std::string& /*operation*/) {}
};
