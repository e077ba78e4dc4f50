#pragma once

#include <QObject>
#include <QPointer>

class Device;
class LegacyCloudManager;

// Registers one device as a thing in the cloud; a child of the device, deleted after finished().
class DeviceRegistrator : public QObject
{
    Q_OBJECT
public:
    DeviceRegistrator(LegacyCloudManager* cloud, Device* device);
    ~DeviceRegistrator() override;

public slots:
    void registerThing();

signals:
    void finished(Device* dev, bool state);

private:
    QPointer<LegacyCloudManager> m_cloud;
    Device* m_device;
};
