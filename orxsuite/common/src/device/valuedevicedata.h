/*
 * Declares ValueDeviceData, which adds only a constructor and a destructor; its storage behaviour
 * is that of ParameterDeviceData.
 */
#pragma once

#include "device/parameterdevicedata.h"

// A plain parameter value.
class ValueDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit ValueDeviceData(const QVariantMap& meta = QVariantMap(),
                                         DeviceData* parent = nullptr,
                                         StoragesList storages = StoragesList());
    ~ValueDeviceData() override;
};
