#pragma once

#include <functional>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantMap>

#include "device/types.h"

// The device interface that connectors and managers use. Every answer runs in the thread of the
// context object the caller gives, never inside the call; paths are dotted from the root node.
// The observe operations and confirmMessage take the context after the callback.
class AbstractDevice : public QObject
{
    Q_OBJECT
public:
    using MapCallback = std::function<void(const QVariantMap&)>;
    using ValueCallback = std::function<void(const QVariant&)>;
    using DoneCallback = std::function<void()>;
    // Given the whole transaction tree, the map to write into it; an empty map writes nothing.
    // Runs on the device's thread: it must use nothing but its arguments and its own copies.
    using TransactionChange = std::function<QVariantMap(const QVariantMap&)>;

    explicit AbstractDevice(QObject* parent = nullptr)
        : QObject(parent)
    {}

    virtual QUuid uuid() const = 0;

    virtual void writeConfig(const QVariantMap& map, QObject* context, DoneCallback done) = 0;
    virtual void writeMeta(const QVariantMap& map, QObject* context, DoneCallback done) = 0;
    virtual void writeValues(const QVariantMap& map, QObject* context, DoneCallback done) = 0;
    virtual void writeTransaction(const QVariantMap& map, QObject* context, DoneCallback done) = 0;
    virtual void writeValue(const QString& path, const QVariant& value, QObject* context,
                            DoneCallback done) = 0;
    // Reads the transaction tree and writes what change makes of it, with no other write in
    // between; done runs in the context's thread with whether anything was written. This base
    // form reads and writes in two steps, without that guarantee.
    virtual void updateTransaction(TransactionChange change, QObject* context,
                                   std::function<void(bool)> done);

    virtual void readConfig(const QString& path, QObject* context, MapCallback callback) = 0;
    virtual void readConfig(QObject* context, MapCallback callback) = 0;
    virtual void readTransaction(const QString& path, QObject* context, MapCallback callback) = 0;
    virtual void readTransaction(QObject* context, MapCallback callback) = 0;
    virtual void readValue(const QString& path, QObject* context, ValueCallback callback) = 0;
    virtual void readValue(const QString& path, QObject* context, ValueCallback callback,
                           const QDateTime& since) = 0;
    virtual void readProperties(const QString& path, QObject* context, ValueCallback callback) = 0;
    virtual void readMeta(QObject* context, MapCallback callback) = 0;
    virtual void readMeta(const QString& path, QObject* context, MapCallback callback) = 0;
    virtual void readValues(QObject* context, MapCallback callback) = 0;
    virtual void readValues(const QString& path, QObject* context, MapCallback callback) = 0;

    virtual void observeMeta(const QString& path, MapCallback callback, QObject* context) = 0;
    virtual void observeTransaction(const QString& path, MapCallback callback, QObject* context) = 0;
    virtual void observeValues(const QString& path, MapCallback callback, QObject* context) = 0;
    virtual void observeConfig(const QString& path, MapCallback callback, QObject* context) = 0;

    virtual bool hasConnector(const Types::DeviceConnectorType& type) const = 0;
    virtual bool isDiscovered() const = 0;
    virtual void connectionStateChanged(const Types::DeviceConnectorType& type,
                                        Types::DeviceConnectionState state) = 0;

    virtual void confirmMessage(const QVariantMap& message, ValueCallback callback, QObject* context) = 0;
    virtual void readMessages(QObject* context, MapCallback callback) = 0;

signals:
    void flush();
};
