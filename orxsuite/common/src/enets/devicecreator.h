#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "enets/enetsinformation.h"

class Device;

// Turns the discovery answer of a device the registry does not know into a new Device, and
// updates the discovery values of a known one. One creator serves one create() call.
class DeviceCreator : public QObject
{
    Q_OBJECT
public:
    explicit DeviceCreator(QObject* parent = nullptr);
    ~DeviceCreator() override;

    // created() follows once the device is started, its meta tree and its discovery values written
    // and stored.
    void create(const EnetsInformation& info);

    // The group skeleton every device has (scope "meta").
    static QVariantMap createInitialTree();
    // The meta structure of the discovery values; empty for a null device.
    static QVariantMap createEnetsData(Device* device);
    // The value tree of one discovery entry.
    static QVariantMap createValueData(const QString& flatKey, const QString& nodeName,
                                       const QVariant& value);
    // Writes the five discovery values; nothing, and no callback, for a null device.
    static void updateDevice(Device* device, const EnetsInformation& info, std::function<void()> callback);

signals:
    void created(Device* device, QString sn);
};
