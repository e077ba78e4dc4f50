#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "device/devicedatamodset.h"

class Device;
class DeviceRegistratorPrivate;
class LegacyCloudManager;

// Registers one device as a thing in the cloud: stores the cloud id and the cloud's modification
// times in the device, sends its meta, writes the configuration that the cloud answers with and
// sends the device's values once. A child of the device, deleted after finished(). Sends no second
// register while one is unanswered, and finishes at once for a device that has a cloud id.
class DeviceRegistrator : public QObject
{
    Q_OBJECT
public:
    // The time-out against repeated registrations is ORXDEVICEREGISTRATIORTIMEOUT seconds (5).
    DeviceRegistrator(LegacyCloudManager* cloud, Device* device);
    ~DeviceRegistrator() override;

public slots:
    void registerThing();
    void connectAndSendMeta(QString uuid, QString cloudId, DeviceDataModSet timestamps);
    void storeConfigAndwriteData(QString cloudid, QVariantMap config);

signals:
    void finished(Device* dev, bool state);

private:
    std::unique_ptr<DeviceRegistratorPrivate> const d;
};
