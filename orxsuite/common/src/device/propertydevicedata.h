#pragma once

#include "device/devicedata.h"

class PropertyDeviceDataPrivate;

// A raw property as the device reports it. Records its values like a parameter does.
class PropertyDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit PropertyDeviceData(const QVariantMap& meta, DeviceData* parent = nullptr,
                                            StoragesList storages = StoragesList());
    ~PropertyDeviceData() override;

    QVariant readStorage(const QDateTime& since) override;
    void writeStorage(const QVariant& value) override;

protected:
    PropertyDeviceData(PropertyDeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                       const StoragesList& storages);

private:
    Q_DECLARE_PRIVATE(PropertyDeviceData)
};
