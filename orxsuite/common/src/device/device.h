#pragma once

#include <functional>
#include <memory>

#include <QUuid>
#include <QVariantMap>

#include "device/abstractdevice.h"
#include "device/devicedatamodset.h"

class DevicePrivate;
class DeviceState;

// One device: its data tree and stores live in a DeviceWorker on the device's own thread
// ("DeviceWorker" and the braced uuid). Every operation is queued to that thread in calling order
// and answers in the context's thread; see AbstractDevice.
class Device : public AbstractDevice
{
    Q_OBJECT
public:
    // meta: the initial meta tree; when empty, the trees stored under the uuid are loaded.
    explicit Device(const QUuid& uuid, const QVariantMap& meta = QVariantMap(), QObject* parent = nullptr);
    // Lets the writes already issued reach the stores; issued reads are dropped.
    ~Device() override;

    // Starts the thread; initialized() follows, on the worker's thread, once the tree is built.
    void start();
    DeviceState* state() const;

    QUuid uuid() const override;

    void writeConfig(const QVariantMap& map, QObject* context, DoneCallback done) override;
    void writeMeta(const QVariantMap& map, QObject* context, DoneCallback done) override;
    void writeValues(const QVariantMap& map, QObject* context, DoneCallback done) override;
    void writeTransaction(const QVariantMap& map, QObject* context, DoneCallback done) override;
    void writeValue(const QString& path, const QVariant& value, QObject* context, DoneCallback done) override;
    void updateTransaction(TransactionChange change, QObject* context,
                           std::function<void(bool)> done) override;

    void readConfig(const QString& path, QObject* context, MapCallback callback) override;
    void readConfig(QObject* context, MapCallback callback) override;
    void readTransaction(const QString& path, QObject* context, MapCallback callback) override;
    void readTransaction(QObject* context, MapCallback callback) override;
    void readValue(const QString& path, QObject* context, ValueCallback callback) override;
    void readValue(const QString& path, QObject* context, ValueCallback callback,
                   const QDateTime& since) override;
    void readProperties(const QString& path, QObject* context, ValueCallback callback) override;
    void readMeta(QObject* context, MapCallback callback) override;
    void readMeta(const QString& path, QObject* context, MapCallback callback) override;
    void readValues(QObject* context, MapCallback callback) override;
    void readValues(const QString& path, QObject* context, MapCallback callback) override;

    void observeMeta(const QString& path, MapCallback callback, QObject* context) override;
    void observeTransaction(const QString& path, MapCallback callback, QObject* context) override;
    void observeValues(const QString& path, MapCallback callback, QObject* context) override;
    void observeConfig(const QString& path, MapCallback callback, QObject* context) override;

    // Whether a connector of the type has ever reported a state for this device.
    bool hasConnector(const Types::DeviceConnectorType& type) const override;
    bool isDiscovered() const override;
    void connectionStateChanged(const Types::DeviceConnectorType& type,
                                Types::DeviceConnectionState state) override;

    void confirmMessage(const QVariantMap& message, ValueCallback callback, QObject* context) override;
    // The message changed last since the "messages" node's "ts-mod-value"; an empty map when none.
    void readMessages(QObject* context, MapCallback callback) override;

    // Writes the tree changes still waiting (value changes wait up to 10 s) to the stores now;
    // done once they are in the key-value file.
    void storeTrees(QObject* context, DoneCallback done);
    // Removes the store files of a device that is not running.
    static void removeStoreFiles(const QUuid& uuid);
    // Test seam: called in the destructor once the worker is asked to stop, before it is waited for.
    void setStopRequestedHook(std::function<void()> hook);

    // The config "cloudid" of the root; invalid without one.
    void readDeviceConfig(QObject* context, ValueCallback callback);
    // registered gets {cloud id: the value tree changed since each segment's "updateTime"};
    // unregistered is called instead when the device has no cloud id.
    void readDeviceConfig(QObject* context, MapCallback registered, DoneCallback unregistered);
    // Writes the cloud id (unless null) and the segments' update times; nothing, and no answer,
    // when there is neither.
    void setCloudConfig(QObject* context, DoneCallback done, const QVariant& cloudId,
                        const DeviceDataModSet& times);

signals:
    void initialized();

private:
    std::unique_ptr<DevicePrivate> const d;
};
