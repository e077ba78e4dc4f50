#pragma once

#include "device/parameterdevicedata.h"

// A group of parameters that one of its elements switches on and off.
class GroupToggleDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit GroupToggleDeviceData(const QVariantMap& meta = QVariantMap(),
                                               DeviceData* parent = nullptr,
                                               StoragesList storages = StoragesList());
    ~GroupToggleDeviceData() override;
};
