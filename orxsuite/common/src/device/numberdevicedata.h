#pragma once

#include "device/parameterdevicedata.h"

// A numeric parameter with its range, step and unit.
class NumberDeviceData : public ParameterDeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit NumberDeviceData(const QVariantMap& meta = QVariantMap(),
                                          DeviceData* parent = nullptr,
                                          StoragesList storages = StoragesList());
    ~NumberDeviceData() override;
};
