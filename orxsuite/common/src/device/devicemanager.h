#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QUuid>

#include "device/devicecallbacks.h"

class Device;
class StorageProvider;
class DeviceManagerPrivate;

// The registry of known devices: keeps their uuids under "devices" in the given store, recreates
// and starts them at start, and answers lookups, counts and collections through callbacks run in
// the caller's context. Its work runs on the thread "DeviceManagerWorker"; it owns the listed
// devices, which live in the front's thread.
class DeviceManager : public QObject
{
    Q_OBJECT
public:
    DeviceManager(QObject* parent, StorageProvider* storage);
    ~DeviceManager() override;

    void start();

    void addDevice(Device* device);
    void removeDevice(Device* device);
    void collect(QObject* context, collectCallback callback);
    void devicesCount(QObject* context, deviceCountCallback callback);
    void forEachDevices(QObject* context, deviceCallback callback);
    // A search waits at most the task deadline for the devices' answers. One that ends there
    // without a match answers nothing (a device that did not answer may be the one) and calls
    // timedOut instead, in the context; a collection answers without the silent devices.
    void getByCloudId(const QString& cloudId, QObject* context, deviceCallback callback,
                      timeoutCallback timedOut = {});
    void getBySn(const QString& sn, QObject* context, deviceCallback callback, timeoutCallback timedOut = {});
    void getByUuid(const QUuid& uuid, QObject* context, deviceCallback callback);

    // Test seam: the deadline (30 s) of the searches and collections started from now on.
    void setTaskDeadline(int ms);

signals:
    void deviceAdded(Device* device);
    void deviceRemoved(Device* device);
    void initialized();

private:
    std::unique_ptr<DeviceManagerPrivate> const d;
};
