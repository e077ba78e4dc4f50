/*
 * Device keeps its trees in a DeviceWorker on a thread of its own and forwards almost every read,
 * write and observe call to it. DeviceState, owned here, tracks connector states and discovery.
 * The thread runs only after start(), which hands the constructor's meta map to the worker.
 * Destruction stops the worker and waits for the thread, or deletes the worker directly if the
 * thread never started. readMessages chains two worker reads and returns the newest message
 * changed since the messages node's modification time.
 */
#include "device/device.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include "device/devicekeys.h"
#include "device/devicestate.h"
#include "device/deviceworker.h"
#include "device/mappinghelper.h"
#include "helpers/contextcallback.h"
#include "helpers/systemhelper.h"

class DevicePrivate
{
public:
    // State and thread are children of owner and die with it; the worker stays parentless because
    // moveToThread refuses objects that have a parent.
    DevicePrivate(const QUuid& uuid, QObject* owner)
        : uuid(uuid)
        , state(new DeviceState(owner))
        , thread(new QThread(owner))
        , worker(new DeviceWorker(uuid))
    {}

    const QUuid uuid;
    DeviceState* const state;
    QThread* const thread;
    DeviceWorker* worker; // no parent; lives on thread
    bool started = false;
    // Optional hook run in the destructor after the worker's stop() and before waiting for the
    // thread.
    std::function<void()> stopRequested;
};

namespace {
const QString messagesNode = QStringLiteral("messages");

// The row changed last (then inserted last) of a list of {"message": row}.
QVariantMap newestMessage(const QVariantList& rows)
{
    // Example: rows modified 5/inserted 1 and modified 5/inserted 3 give the second. An empty list
    // gives an empty map.
    QVariantMap newest;
    qint64 newestModified = 0;
    qint64 newestInserted = 0;
    for (const QVariant& entry : rows) {
        const QVariantMap row = entry.toMap().value(QStringLiteral("message")).toMap();
        const qint64 modified = row.value(QStringLiteral("modifierTimestamp")).toLongLong();
        const qint64 inserted = row.value(QStringLiteral("insertTimestamp")).toLongLong();
        // The isEmpty test makes the first row win even when both its timestamps are missing and
        // read as 0.
        if (newest.isEmpty() || modified > newestModified ||
            (modified == newestModified && inserted > newestInserted)) {
            newest = row;
            newestModified = modified;
            newestInserted = inserted;
        }
    }
    return newest;
}
} // namespace

Device::Device(const QUuid& uuid, const QVariantMap& meta, QObject* parent)
    : AbstractDevice(parent)
    , d(std::make_unique<DevicePrivate>(uuid, this))
{
    DeviceWorker* worker = d->worker;
    d->thread->setObjectName(QStringLiteral("DeviceWorker%1").arg(uuid.toString()));
    worker->moveToThread(d->thread);
    connect(d->thread, &QThread::finished, worker, &QObject::deleteLater);
    // A direct connection, so initialized is re-emitted from this object on the worker's thread
    // without a queued hop.
    connect(worker, &DeviceWorker::initialized, this, &Device::initialized, Qt::DirectConnection);
    // The connection is queued with the worker as context, so start(meta) runs in the worker's
    // thread once that thread's event loop starts; meta is captured by value.
    connect(
        d->thread, &QThread::started, worker, [worker, meta]() { worker->start(meta); },
        Qt::QueuedConnection);
    // An auto connection: the worker's flush reaches this object's thread through the event queue.
    connect(worker, &DeviceWorker::flush, this, &AbstractDevice::flush);
}

Device::~Device()
{
    if (d->started) {
        d->worker->stop();
        if (d->stopRequested)
            d->stopRequested();
        // The worker is deleted on its thread as the thread ends.
        d->thread->wait();
    } else {
        // Never started: no end of the thread deletes it.
        delete d->worker;
    }
    d->worker = nullptr;
}

void Device::setStopRequestedHook(std::function<void()> hook)
{
    d->stopRequested = std::move(hook);
}

void Device::start()
{
    // A second call is ignored, so the thread starts once and started tells the destructor which
    // cleanup path applies.
    if (d->started)
        return;
    d->started = true;
    d->thread->start(QThread::InheritPriority);
}

DeviceState* Device::state() const
{
    return d->state;
}

QUuid Device::uuid() const
{
    return d->uuid;
}

void Device::writeConfig(const QVariantMap& map, QObject* context, DoneCallback done)
{
    d->worker->writeConfig(map, context, std::move(done));
}

void Device::writeMeta(const QVariantMap& map, QObject* context, DoneCallback done)
{
    d->worker->writeMeta(map, context, std::move(done));
}

void Device::writeValues(const QVariantMap& map, QObject* context, DoneCallback done)
{
    d->worker->writeValues(map, context, std::move(done));
}

void Device::writeTransaction(const QVariantMap& map, QObject* context, DoneCallback done)
{
    d->worker->writeTransaction(map, context, std::move(done));
}

// Overrides the base two-step form; the worker receives change itself.
void Device::updateTransaction(TransactionChange change, QObject* context, std::function<void(bool)> done)
{
    d->worker->updateTransaction(std::move(change), context, std::move(done));
}

void Device::writeValue(const QString& path, const QVariant& value, QObject* context, DoneCallback done)
{
    d->worker->writeValue(path, value, context, std::move(done));
}

void Device::readConfig(const QString& path, QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeConfig, path, context, std::move(callback));
}

void Device::readConfig(QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeConfig, QString(), context, std::move(callback));
}

void Device::readTransaction(const QString& path, QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeTransaction, path, context, std::move(callback));
}

void Device::readTransaction(QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeTransaction, QString(), context, std::move(callback));
}

void Device::readValue(const QString& path, QObject* context, ValueCallback callback)
{
    d->worker->readValue(path, context, std::move(callback));
}

void Device::readValue(const QString& path, QObject* context, ValueCallback callback, const QDateTime& since)
{
    d->worker->readValue(path, context, std::move(callback), since);
}

void Device::readProperties(const QString& path, QObject* context, ValueCallback callback)
{
    d->worker->readProperties(path, context, std::move(callback));
}

void Device::readMeta(QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeMeta, QString(), context, std::move(callback));
}

void Device::readMeta(const QString& path, QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeMeta, path, context, std::move(callback));
}

void Device::readValues(QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeValue, QString(), context, std::move(callback));
}

void Device::readValues(const QString& path, QObject* context, MapCallback callback)
{
    d->worker->readTree(DeviceData::TreeValue, path, context, std::move(callback));
}

void Device::observeMeta(const QString& path, MapCallback callback, QObject* context)
{
    d->worker->observe(DeviceData::TreeMeta, path, std::move(callback), context);
}

void Device::observeTransaction(const QString& path, MapCallback callback, QObject* context)
{
    d->worker->observe(DeviceData::TreeTransaction, path, std::move(callback), context);
}

void Device::observeValues(const QString& path, MapCallback callback, QObject* context)
{
    d->worker->observe(DeviceData::TreeValue, path, std::move(callback), context);
}

void Device::observeConfig(const QString& path, MapCallback callback, QObject* context)
{
    d->worker->observe(DeviceData::TreeConfig, path, std::move(callback), context);
}

bool Device::hasConnector(const Types::DeviceConnectorType& type) const
{
    // A connector type counts as present once any state is recorded for it, whatever that state
    // is.
    return d->state->connectionStates().contains(type);
}

bool Device::isDiscovered() const
{
    return d->state->isDiscovered();
}

void Device::connectionStateChanged(const Types::DeviceConnectorType& type,
                                    Types::DeviceConnectionState state)
{
    d->state->connectionStateChanged(type, state);
}

void Device::confirmMessage(const QVariantMap& message, ValueCallback callback, QObject* context)
{
    d->worker->confirmMessage(message, std::move(callback), context);
}

void Device::readMessages(QObject* context, MapCallback callback)
{
    // Without a context or a callback nothing is read, and no answer ever comes.
    if (!context || !callback)
        return;
    // The answer goes to the caller's context; the two reads on the way answer to the device.
    const ContextCallback target(context);
    DeviceWorker* worker = d->worker;
    worker->readTree(DeviceData::TreeValue, messagesNode, this,
                     [this, worker, target, callback](const QVariantMap& values) {
                         // since is the messages node's modification time in milliseconds since
                         // the epoch. A missing value gives 0, i.e. the epoch, so every row is
                         // read.
                         const qint64 since =
                             values.value(messagesNode).toMap().value(TreeKeyText::TsModValue).toLongLong();
                         worker->readValue(
                             messagesNode, this,
                             [target, callback](const QVariant& rows) {
                                 // No rows give an empty map, which is still posted to the caller.
                                 const QVariantMap newest = newestMessage(rows.toList());
                                 target.post([callback, newest]() { callback(newest); });
                             },
                             QDateTime::fromMSecsSinceEpoch(since, Qt::UTC));
                     });
}

void Device::storeTrees(QObject* context, DoneCallback done)
{
    d->worker->storeTrees(context, std::move(done));
}

void Device::removeStoreFiles(const QUuid& uuid)
{
    const QDir folder(SystemHelper::configurationPath());
    // A store's file and the lock or journal beside it; the volatile store has none.
    for (const auto& store : DeviceWorker::storeNames(uuid)) {
        // A file that is absent makes QFile::remove return false, which is ignored.
        for (const char* ending : {".db", ".db-lock", ".db-journal"})
            QFile::remove(folder.filePath(store.second + QLatin1String(ending)));
    }
}

void Device::readDeviceConfig(QObject* context, ValueCallback callback)
{
    d->worker->readDeviceConfig(context, std::move(callback));
}

void Device::readDeviceConfig(QObject* context, MapCallback registered, DoneCallback unregistered)
{
    d->worker->readDeviceConfig(context, std::move(registered), std::move(unregistered));
}

void Device::setCloudConfig(QObject* context, DoneCallback done, const QVariant& cloudId,
                            const DeviceDataModSet& times)
{
    // Starts from the modification times; a non-null cloudId is merged in under the DeviceData and
    // Config keys as "cloudid".
    QVariantMap config = times.toMap();
    if (!cloudId.isNull()) {
        const QVariantMap idConfig{
            {TreeKeyText::DeviceData,
             QVariantMap{{TreeKeyText::Config, QVariantMap{{QStringLiteral("cloudid"), cloudId}}}}}};
        config = MappingHelper::mergeMaps(config, idConfig);
    }
    // With no times and no id nothing is written, and done never runs.
    if (config.isEmpty())
        return;
    writeConfig(config, context, std::move(done));
}
