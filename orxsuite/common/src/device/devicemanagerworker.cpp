#include "device/devicemanagerworker.h"

#include <atomic>

#include <QDateTime>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QtConcurrent>

#include "device/device.h"
#include "storage/storageprovider.h"

namespace {
Q_LOGGING_CATEGORY(lcDeviceManager, "orxlink.deviceManager")

const QString devicesKey = QStringLiteral("devices");
constexpr int pollMs = 100;

using Stopping = std::shared_ptr<std::atomic<bool>>;

// Shared between a waiting pool task and the answers that arrive in the registry thread; it
// outlives both, so a late answer changes nothing and touches nothing freed.
struct LoadState
{
    std::atomic<bool> pending{true};
    QMutex lock;
    QList<Device*> result;
    int expected = 0;
};

struct SearchState
{
    std::atomic<int> outstanding{0};
    std::atomic<Device*> match{nullptr};
};

struct CollectState
{
    std::atomic<int> outstanding{0};
    QMutex lock;
    CollectResult result;
};

// Sleeps in steps until done() or the registry shuts down.
template <typename Done> void waitFor(const Stopping& stopping, Done done)
{
    while (!done() && !stopping->load())
        QThread::msleep(pollMs);
}

// The uuids of a stored list, in order, each once; anything else is skipped.
QList<QUuid> parseStoredList(const QVariant& value)
{
    QList<QUuid> uuids;
    const QJsonDocument document = QJsonDocument::fromJson(value.toByteArray());
    if (!document.isArray())
        return uuids;
    QSet<QUuid> seen;
    for (const QJsonValue& element : document.array()) {
        const QUuid uuid(element.toString());
        if (uuid.isNull() || seen.contains(uuid))
            continue;
        seen.insert(uuid);
        uuids.append(uuid);
    }
    return uuids;
}
} // namespace

class DeviceManagerWorkerPrivate
{
public:
    void store();
    // Ends the waits of the running tasks and waits for them.
    void stopTasks();
    template <typename T>
    QFutureWatcher<T>* watch(QFuture<T> future, std::function<void(QFutureWatcher<T>*)> done);
    // Waits in a pool task for a match or the last answer, then answers the caller.
    void awaitSearch(const std::shared_ptr<SearchState>& state, QObject* context, deviceCallback callBack);

    DeviceManagerWorker* q = nullptr;
    QList<Device*> devices;
    // Loaded from the store and still starting: not listed yet, but ours.
    QList<Device*> loading;
    StorageProvider* storage = nullptr;
    QPointer<QThread> homeThread;
    QList<QFutureWatcherBase*> watchers;
    Stopping stopping = std::make_shared<std::atomic<bool>>(false);
    bool handedOver = false;
};

template <typename T>
QFutureWatcher<T>* DeviceManagerWorkerPrivate::watch(QFuture<T> future,
                                                     std::function<void(QFutureWatcher<T>*)> done)
{
    auto* watcher = new QFutureWatcher<T>(q);
    watchers.append(watcher);
    QObject::connect(watcher, &QFutureWatcherBase::finished, q, [this, watcher, done] {
        watchers.removeOne(watcher);
        if (!stopping->load())
            done(watcher);
        watcher->deleteLater();
    });
    watcher->setFuture(future);
    return watcher;
}

void DeviceManagerWorkerPrivate::awaitSearch(const std::shared_ptr<SearchState>& state, QObject* context,
                                             deviceCallback callBack)
{
    const Stopping stopping = this->stopping;
    watch<Device*>(QtConcurrent::run([state, stopping] {
                       waitFor(stopping,
                               [&] { return state->match.load() || state->outstanding.load() <= 0; });
                       return state->match.load();
                   }),
                   [this, context, callBack](QFutureWatcher<Device*>* watcher) {
                       // A device removed meanwhile may be deleted by now.
                       Device* match = watcher->result();
                       if (context && callBack)
                           callBack(devices.contains(match) ? match : nullptr);
                   });
}

void DeviceManagerWorkerPrivate::store()
{
    if (!storage)
        return;
    QJsonArray list;
    for (const Device* device : qAsConst(devices))
        list.append(device->uuid().toString());
    const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
    // Unnoticed, a failed write would lose the known devices: they would come back under new uuids.
    storage->write(devicesKey, QVariant(bytes), q, [](const int& code) {
        qCWarning(lcDeviceManager) << "Storing the device list failed with code" << code;
    });
}

void DeviceManagerWorkerPrivate::stopTasks()
{
    stopping->store(true);
    const QList<QFutureWatcherBase*> running = watchers;
    for (QFutureWatcherBase* watcher : running)
        watcher->waitForFinished();
}

DeviceManagerWorker::DeviceManagerWorker(StorageProvider* storage)
    : d(std::make_unique<DeviceManagerWorkerPrivate>())
{
    d->q = this;
    d->storage = storage;
}

DeviceManagerWorker::~DeviceManagerWorker()
{
    d->stopTasks();
    qDeleteAll(d->watchers);
    d->watchers.clear();
    // Normally the front takes the devices first and deletes them in their own thread.
    if (!d->handedOver) {
        qDeleteAll(d->devices);
        qDeleteAll(d->loading);
    }
}

void DeviceManagerWorker::setHomeThread(QThread* thread)
{
    d->homeThread = thread;
}

QList<Device*> DeviceManagerWorker::shutDown()
{
    d->stopping->store(true);
    d->handedOver = true;
    const QList<Device*> devices = d->devices + d->loading;
    d->devices.clear();
    d->loading.clear();
    return devices;
}

void DeviceManagerWorker::start()
{
    QThread* home = d->homeThread.data();
    if (!home) {
        qCWarning(lcDeviceManager) << "Cannot load devices because of threading error";
        return;
    }
    auto state = std::make_shared<LoadState>();
    if (!d->storage) {
        state->pending = false;
    } else {
        d->storage->read(
            devicesKey, this,
            [this, state, home](const QVariant& value) {
                const QList<QUuid> uuids = parseStoredList(value);
                state->expected = uuids.size();
                for (const QUuid& uuid : uuids) {
                    auto* device = new Device(uuid, QVariantMap(), nullptr);
                    device->moveToThread(home);
                    d->loading.append(device);
                    connect(
                        device, &Device::initialized, this,
                        [state, device] {
                            QMutexLocker locker(&state->lock);
                            state->result.append(device);
                            state->pending = state->result.size() < state->expected;
                        },
                        Qt::QueuedConnection);
                    device->start();
                }
                qCDebug(lcDeviceManager).noquote()
                    << QStringLiteral("Loaded %1 devices from cache").arg(uuids.size());
                if (uuids.isEmpty())
                    state->pending = false;
            },
            [state](const int&) { state->pending = false; });
    }
    const Stopping stopping = d->stopping;
    d->watch<void>(
        QtConcurrent::run([state, stopping] { waitFor(stopping, [&] { return !state->pending.load(); }); }),
        [this, state](QFutureWatcher<void>*) {
            QList<Device*> loaded;
            {
                QMutexLocker locker(&state->lock);
                loaded = state->result;
            }
            for (Device* device : qAsConst(loaded)) {
                d->loading.removeAll(device);
                addDevice(device, false);
            }
            emit initialized();
        });
}

void DeviceManagerWorker::addDevice(Device* dev, bool store)
{
    if (!dev || d->devices.contains(dev))
        return;
    d->devices.append(dev);
    if (store)
        d->store();
    emit deviceAdded(dev);
}

void DeviceManagerWorker::addDevice(Device* dev)
{
    addDevice(dev, true);
}

void DeviceManagerWorker::removeDevice(Device* dev, bool store)
{
    d->devices.removeAll(dev);
    if (store)
        d->store();
    emit deviceRemoved(dev);
}

void DeviceManagerWorker::removeDevice(Device* dev)
{
    removeDevice(dev, true);
}

void DeviceManagerWorker::getByUuid(const QUuid& uuid, QObject* context, deviceCallback callBack)
{
    Device* match = nullptr;
    for (Device* device : qAsConst(d->devices)) {
        if (device->uuid() == uuid) {
            match = device;
            break;
        }
    }
    if (context && callBack)
        callBack(match);
}

void DeviceManagerWorker::getBySn(const QString& sn, QObject* context, deviceCallback callBack)
{
    // The devices listed now; each is asked in this thread, the pool task only waits.
    const QList<Device*> devices = d->devices;
    auto state = std::make_shared<SearchState>();
    state->outstanding = devices.size();
    for (Device* device : devices) {
        device->readValue(
            QStringLiteral("info.sn"), this,
            [state, device, sn](const QVariant& value) {
                if (value.canConvert<QString>() && value.toString() == sn)
                    state->match = device;
                --state->outstanding;
            },
            QDateTime());
    }
    d->awaitSearch(state, context, std::move(callBack));
}

void DeviceManagerWorker::getByCloudId(const QString& cloudId, QObject* context, deviceCallback callBack)
{
    const QList<Device*> devices = d->devices;
    auto state = std::make_shared<SearchState>();
    state->outstanding = devices.size();
    for (Device* device : devices) {
        device->readConfig(QStringLiteral("deviceData"), this,
                           [state, device, cloudId](const QVariantMap& map) {
                               const QVariant data = map.value(QStringLiteral("deviceData"));
                               if (data.canConvert<QVariantMap>()) {
                                   const QVariant config = data.toMap().value(QStringLiteral("config"));
                                   if (config.canConvert<QVariantMap>()) {
                                       const QVariant id = config.toMap().value(QStringLiteral("cloudid"));
                                       if (id.canConvert<QString>() && id.toString() == cloudId)
                                           state->match = device;
                                   }
                               }
                               --state->outstanding;
                           });
    }
    d->awaitSearch(state, context, std::move(callBack));
}

void DeviceManagerWorker::forEachDevices(QObject* context, deviceCallback callBack)
{
    if (!context || !callBack)
        return;
    for (Device* device : qAsConst(d->devices))
        callBack(device);
}

void DeviceManagerWorker::devicesCount(QObject* context, deviceCountCallback callBack)
{
    if (context && callBack)
        callBack(d->devices.size());
}

void DeviceManagerWorker::collect(QObject* context, collectCallback callBack)
{
    const QList<Device*> devices = d->devices;
    auto state = std::make_shared<CollectState>();
    state->outstanding = devices.size();
    for (Device* device : devices) {
        const QDateTime time = QDateTime::currentDateTimeUtc();
        const QString id = device->uuid().toString();
        device->readDeviceConfig(
            this,
            [state, time](const QVariantMap& map) {
                QMutexLocker locker(&state->lock);
                state->result.registered.append(DeviceRead(time, map));
                --state->outstanding;
            },
            [state, id] {
                QMutexLocker locker(&state->lock);
                state->result.unregistered.append(id);
                --state->outstanding;
            });
    }
    const Stopping stopping = d->stopping;
    d->watch<void>(QtConcurrent::run([state, stopping] {
                       waitFor(stopping, [&] { return state->outstanding.load() <= 0; });
                   }),
                   [state, context, callBack](QFutureWatcher<void>*) {
                       if (!context || !callBack)
                           return;
                       CollectResult result;
                       {
                           QMutexLocker locker(&state->lock);
                           result = state->result;
                       }
                       callBack(result);
                   });
}
