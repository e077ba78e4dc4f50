/*
 * Declares a ParameterDeviceData subclass with an invokable constructor whose defaults let it be
 * built with no arguments.
 */
#pragma once

#include "device/parameterdevicedata.h"

// A group of parameters.
class GroupDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit GroupDeviceData(const QVariantMap& meta = QVariantMap(),
                                         DeviceData* parent = nullptr,
                                         StoragesList storages = StoragesList());
    ~GroupDeviceData() override;
};
