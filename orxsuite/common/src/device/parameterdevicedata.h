#pragma once

#include "device/devicedata.h"

class ParameterDeviceDataPrivate;

// A parameter that the cloud shows and edits. With "cache" true in its config it records its
// accepted values in the device's volatile store and answers reads since a time from there.
class ParameterDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit ParameterDeviceData(
        const QVariantMap& meta = QVariantMap(), DeviceData* parent = nullptr,
        StoragesList storages = StoragesList(),
        const QString& contentType = QStringLiteral("ParameterDeviceData"));
    ~ParameterDeviceData() override;

    QVariant readStorage(const QDateTime& since) override;
    void writeStorage(const QVariant& value) override;

protected:
    ParameterDeviceData(ParameterDeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                        const StoragesList& storages, const QString& contentType);

private:
    Q_DECLARE_PRIVATE(ParameterDeviceData)
};
