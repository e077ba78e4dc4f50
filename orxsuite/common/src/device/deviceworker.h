#pragma once

#include <memory>

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include "device/abstractdevice.h"
#include "device/devicedata.h"

class DeviceWorkerPrivate;

// Owns a device's stores ("trees-", "cache-" and "vcache-" with the braced uuid) and its data tree,
// on the device's thread. The operations may be called from any thread: each posts its work to
// that thread, in calling order, and answers in the context's thread (never inside the call, and
// not at all when the context is null or gone).
class DeviceWorker : public QObject
{
    Q_OBJECT
public:
    using MapCallback = AbstractDevice::MapCallback;
    using ValueCallback = AbstractDevice::ValueCallback;
    using DoneCallback = AbstractDevice::DoneCallback;

    explicit DeviceWorker(const QUuid& uuid, QObject* parent = nullptr);
    ~DeviceWorker() override;

    // The stores' names by storage type, as start() creates them.
    static QList<QPair<int, QString>> storeNames(const QUuid& uuid);

    void writeConfig(const QVariantMap& map, QObject* context, DoneCallback done);
    void writeMeta(const QVariantMap& map, QObject* context, DoneCallback done);
    void writeValues(const QVariantMap& map, QObject* context, DoneCallback done);
    void writeTransaction(const QVariantMap& map, QObject* context, DoneCallback done);
    void writeValue(const QString& path, const QVariant& value, QObject* context, DoneCallback done);
    // Reads the transaction tree and writes change's map into it in one step on the device's thread.
    void updateTransaction(AbstractDevice::TransactionChange change, QObject* context,
                           std::function<void(bool)> done);

    // An empty path reads the whole tree.
    void readTree(DeviceData::Tree tree, const QString& path, QObject* context, MapCallback callback);
    void readValue(const QString& path, QObject* context, ValueCallback callback,
                   const QDateTime& since = {});
    void readProperties(const QString& path, QObject* context, ValueCallback callback);
    // The value trees of the root's children, each since its own "updateTime" (else the root's).
    void readValueChanges(QObject* context, MapCallback callback);
    // The root's config "cloudid"; invalid without one.
    void readDeviceConfig(QObject* context, ValueCallback callback);
    // {cloud id: readValueChanges} when the device has a cloud id, else unregistered.
    void readDeviceConfig(QObject* context, MapCallback registered, DoneCallback unregistered);

    // Every later change of that tree of the node at path; nothing when there is no such node
    // when the request reaches the tree.
    void observe(DeviceData::Tree tree, const QString& path, MapCallback callback, QObject* context);
    void confirmMessage(const QVariantMap& message, ValueCallback callback, QObject* context);

    // Writes every tree change still waiting to the stores now, behind the work posted so far;
    // done once the key-value file holds it.
    void storeTrees(QObject* context, DoneCallback done);

    // Lets the writes posted so far run, drops the reads, then ends the worker's thread.
    void stop();

public slots:
    // Creates the stores, starts them in type order and then builds the tree.
    void start(const QVariantMap& meta);

signals:
    void flush();
    void initialized();

private:
    void post(std::function<void()> job);
    void postWrite(std::function<void(DeviceData*)> work, QObject* context, DoneCallback done);
    void postRead(std::function<QVariant(DeviceData*)> work, QObject* context, ValueCallback callback);
    void storeReady(int type, const QVariantMap& meta);
    void setUpTree(const QVariantMap& meta);

    std::unique_ptr<DeviceWorkerPrivate> const d;
};
