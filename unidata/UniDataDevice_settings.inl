// UniDataDevice: the settings step.
#pragma once

#include "settings.h"

template <typename Data, typename Base, int N>
int UniDataDevice<Data, Base, N>::InitSetting(const Json::Value& config)
{
    const uint32_t data_id = this->DataId();
    store_le32(RecordBytes(), data_id);
    ReadDeviceMode(config, load_le32(RecordBytes()), b_mode_);
    switch (b_mode_) {
    case 1:
        LoadDefinitionFile(data_id, this->DeviceType(), ai_signals_, alarm_signals_);
        break;
    case 3:
        ReadMobileSignals(config, data_id, mobile_signal_ids_, mobile_signal_names_,
                          this->signal_levels_, this->signal_values_);
        break;
    case 5:
        ReadThresholdSettings(config, up_thresholds_, up2_thresholds_, low_thresholds_,
                              low2_thresholds_);
        break;
    default:
        // Other modes load nothing and check nothing after a poll.
        break;
    }
    return Base::InitSetting(config);
}
