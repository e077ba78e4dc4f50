#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include "device/devicecallbacks.h"

class Device;
class StorageProvider;
class DeviceManagerWorkerPrivate;

// The device registry's work, on its own thread. Searches and collections wait for the devices'
// answers in tasks on the global thread pool, so this thread stays free to receive them.
class DeviceManagerWorker : public QObject
{
    Q_OBJECT
public:
    explicit DeviceManagerWorker(StorageProvider* storage);
    ~DeviceManagerWorker() override;

    // The thread the loaded devices are moved to (the front's).
    void setHomeThread(QThread* thread);
    // Ends every wait of a running task and hands the listed devices over to the caller, who
    // deletes them; the worker forgets them.
    QList<Device*> shutDown();
    static constexpr int defaultTaskDeadlineMs = 30000;
    // How long searches and collections started from now on wait for the devices; any thread.
    void setTaskDeadline(int ms);

signals:
    void deviceAdded(Device* device);
    void deviceRemoved(Device* device);
    void initialized();

public slots:
    void collect(QObject* context, collectCallback callBack);
    void getBySn(const QString& sn, QObject* context, deviceCallback callBack, timeoutCallback timedOut);
    void getByCloudId(const QString& cloudId, QObject* context, deviceCallback callBack,
                      timeoutCallback timedOut);
    void getByUuid(const QUuid& uuid, QObject* context, deviceCallback callBack);
    // Reads the value at path (oneValue) or the value tree of the device with this cloud id.
    void readByCloudId(const QString& cloudId, bool oneValue, const QString& path, QObject* context,
                       valueReadCallback callBack, timeoutCallback timedOut);
    void addDevice(Device* dev, bool store);
    void addDevice(Device* dev);
    void removeDevice(Device* dev, bool store);
    void removeDevice(Device* dev);
    void forEachDevices(QObject* context, deviceCallback callBack);
    void devicesCount(QObject* context, deviceCountCallback callBack);
    void start();

private:
    std::unique_ptr<DeviceManagerWorkerPrivate> const d;
};
