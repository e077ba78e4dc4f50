#pragma once

#include "device/parameterdevicedata.h"

// A parameter chosen from a list of options.
class OptionDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit OptionDeviceData(const QVariantMap& meta = QVariantMap(),
                                          DeviceData* parent = nullptr,
                                          StoragesList storages = StoragesList());
    ~OptionDeviceData() override;
};
