// UniDataDevice: the settings step.
#pragma once

template <typename Data, typename Base, int N>
int UniDataDevice<Data, Base, N>::InitSetting(const Json::Value& config)
{
    store_le32(RecordBytes(), this->DataId());
    return Base::InitSetting(config);
}
