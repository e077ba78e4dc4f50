/*
 * The registry logic, run on the worker's thread. It keeps the device list and writes the devices'
 * uuids as a compact JSON array under "devices", and at start it reads them back, recreates each
 * device and lists it once it reports initialized. A search or collection questions each device
 * from this thread; a QtConcurrent pool task then polls shared state every pollMs until the task
 * is done, the deadline passes or stopping is set, and the watcher's finished handler answers in
 * this thread. That state sits in shared_ptr structs with atomics and a mutex, so it outlives both
 * sides. shutDown hands the devices to the front and must come before destruction.
 */
#include "device/devicemanagerworker.h"

#include <atomic>

#include <QDateTime>
#include <QDeadlineTimer>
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
// Waits check their condition once per step, so an answer or a stop is noticed up to 100 ms late.
constexpr int pollMs = 100;

using Stopping = std::shared_ptr<std::atomic<bool>>;

// Shared between a waiting pool task and the answers that arrive in the registry thread; it
// outlives both, so a late answer changes nothing and touches nothing freed.
struct LoadState
{
    // Stays true until as many devices as were read have reported initialized, the stored list is
    // empty, or the read fails; the pool task polls it.
    std::atomic<bool> pending{true};
    QMutex lock;
    QList<Device*> result;
    int expected = 0;
};

// The devices a search or collection asks, and which of them have answered.
struct AskedDevices
{
    // Index i here is the index that answered() later receives. outstanding starts at the device
    // count, so with no devices every wait ends at its first check.
    explicit AskedDevices(const QList<Device*>& devices)
    {
        for (const Device* device : devices)
            uuids.append(device->uuid());
        outstanding = devices.size();
    }
    // done records who answered, so that warnSilent can name the others; outstanding alone feeds
    // the wait condition.
    void answered(int index)
    {
        QMutexLocker locker(&lock);
        done.insert(index);
        --outstanding;
    }
    // Registry thread: a warning for each device that has not answered yet.
    void warnSilent(const QString& task, int deadlineMs)
    {
        QMutexLocker locker(&lock);
        for (int i = 0; i < uuids.size(); ++i) {
            if (!done.contains(i))
                qCWarning(lcDeviceManager).noquote()
                    << QStringLiteral("Device %1 did not answer the %2 within %3 ms")
                           .arg(uuids.at(i).toString(), task)
                           .arg(deadlineMs);
        }
    }

    QList<QUuid> uuids;
    // Atomic, because the pool task reads it without taking the lock.
    std::atomic<int> outstanding{0};
    QMutex lock;
    QSet<int> done;
};

struct SearchState : AskedDevices
{
    using AskedDevices::AskedDevices;
    // Each matching answer overwrites it, so when two devices share a serial number or cloud id
    // the last one to answer wins.
    std::atomic<Device*> match{nullptr};
};

struct CollectState : AskedDevices
{
    using AskedDevices::AskedDevices;
    CollectResult result;
};

// Sleeps in steps until done(), the deadline or the registry shuts down.
template <typename Done> void waitFor(const Stopping& stopping, Done done, int deadlineMs = -1)
{
    // A negative deadline waits without limit. With 30000 the wait ends after at most about 30000
    // ms plus one step.
    const QDeadlineTimer deadline(deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                 : QDeadlineTimer(deadlineMs));
    while (!done() && !stopping->load() && !deadline.hasExpired())
        QThread::msleep(pollMs);
}

// The uuids of a stored list, in order, each once; anything else is skipped.
QList<QUuid> parseStoredList(const QVariant& value)
{
    QList<QUuid> uuids;
    // Anything that does not parse as a JSON array gives an empty list, so no devices are loaded.
    const QJsonDocument document = QJsonDocument::fromJson(value.toByteArray());
    if (!document.isArray())
        return uuids;
    QSet<QUuid> seen;
    for (const QJsonValue& element : document.array()) {
        const QUuid uuid(element.toString());
        // A non-string element converts to an empty string and so to a null uuid: ["{u1}", 5,
        // "{u1}"] yields only u1.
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
    // Asks every listed device in this thread; ask(device, index, state) sends one question.
    template <typename Ask> std::shared_ptr<SearchState> askAll(Ask ask);
    // Waits in a pool task for a match, the last answer or the deadline, then answers the caller.
    void awaitSearch(const std::shared_ptr<SearchState>& state, const QString& task, QObject* context,
                     deviceCallback callBack, timeoutCallback timedOut);

    DeviceManagerWorker* q = nullptr;
    QList<Device*> devices;
    // Loaded from the store and still starting: not listed yet, but ours.
    QList<Device*> loading;
    StorageProvider* storage = nullptr;
    // A QPointer, so that start() sees null and refuses to load if the front's thread has gone.
    QPointer<QThread> homeThread;
    QList<QFutureWatcherBase*> watchers;
    // Shared with the pool tasks, which keep it alive after the worker has been freed and read it
    // to end their waits.
    Stopping stopping = std::make_shared<std::atomic<bool>>(false);
    // Set by shutDown; the destructor then deletes no devices.
    bool handedOver = false;
    // Atomic, because the front writes it from its own thread.
    std::atomic<int> taskDeadlineMs{DeviceManagerWorker::defaultTaskDeadlineMs};
};

template <typename T>
QFutureWatcher<T>* DeviceManagerWorkerPrivate::watch(QFuture<T> future,
                                                     std::function<void(QFutureWatcher<T>*)> done)
{
    auto* watcher = new QFutureWatcher<T>(q);
    watchers.append(watcher);
    // The handler runs in this thread. Once stopping is set, done is skipped, so no answer follows
    // shutdown.
    QObject::connect(watcher, &QFutureWatcherBase::finished, q, [this, watcher, done] {
        watchers.removeOne(watcher);
        if (!stopping->load())
            done(watcher);
        watcher->deleteLater();
    });
    // The future is set only after the connection exists, so a task that has already finished
    // still reaches the handler.
    watcher->setFuture(future);
    return watcher;
}

template <typename Ask> std::shared_ptr<SearchState> DeviceManagerWorkerPrivate::askAll(Ask ask)
{
    // The devices listed now; each is asked in this thread, the pool task only waits.
    const QList<Device*> listed = devices;
    // A copy, so that the indexes and devices fixed here do not change if the list changes while
    // answers come in.
    auto state = std::make_shared<SearchState>(listed);
    for (int i = 0; i < listed.size(); ++i)
        ask(listed.at(i), i, state);
    return state;
}

void DeviceManagerWorkerPrivate::awaitSearch(const std::shared_ptr<SearchState>& state, const QString& task,
                                             QObject* context, deviceCallback callBack,
                                             timeoutCallback timedOut)
{
    const Stopping stopping = this->stopping;
    // The deadline is read once, so a later setTaskDeadline does not stretch or cut this wait.
    const int deadlineMs = taskDeadlineMs.load();
    watch<void>(QtConcurrent::run([state, stopping, deadlineMs] {
                    waitFor(
                        stopping, [&] { return state->match.load() || state->outstanding.load() <= 0; },
                        deadlineMs);
                }),
                [this, state, task, deadlineMs, context, callBack, timedOut](QFutureWatcher<void>*) {
                    // Answers run in this thread too: what is seen here is final.
                    Device* match = state->match.load();
                    // With no match and some devices silent, the caller gets timedOut and no
                    // answer. If every device answered without a match, the caller gets
                    // callBack(nullptr). For example, with three devices and two answers at the
                    // deadline, timedOut is called.
                    if (!match && state->outstanding.load() > 0) {
                        state->warnSilent(task, deadlineMs);
                        if (context && timedOut)
                            timedOut();
                        return;
                    }
                    // A device removed meanwhile may be deleted by now.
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
    // The whole list is rewritten on each change, in list order, as a compact JSON array of uuid
    // strings.
    const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
    // Unnoticed, a failed write would lose the known devices: they would come back under new uuids.
    storage->write(devicesKey, QVariant(bytes), q, [](const int& code) {
        qCWarning(lcDeviceManager) << "Storing the device list failed with code" << code;
    });
}

void DeviceManagerWorkerPrivate::stopTasks()
{
    stopping->store(true);
    // A copy of the list is used, because finished handlers remove their watchers from it.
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
    // The pool tasks end first, so that deleting their watchers cannot cut a wait short in the
    // middle.
    d->stopTasks();
    qDeleteAll(d->watchers);
    d->watchers.clear();
    // Normally the front takes the devices first and deletes them in their own thread.
    if (!d->handedOver) {
        qDeleteAll(d->devices);
        qDeleteAll(d->loading);
    }
}

void DeviceManagerWorker::setTaskDeadline(int ms)
{
    d->taskDeadlineMs = ms;
}

void DeviceManagerWorker::setHomeThread(QThread* thread)
{
    d->homeThread = thread;
}

QList<Device*> DeviceManagerWorker::shutDown()
{
    d->stopping->store(true);
    d->handedOver = true;
    // Devices that are still loading go to the front as well, since the worker owns them just as
    // it owns the listed ones.
    const QList<Device*> devices = d->devices + d->loading;
    // A device still starting reports from its own thread: nothing of it reaches this worker once
    // handed over, while the worker and its thread go.
    for (Device* device : devices)
        disconnect(device, &Device::initialized, this, nullptr);
    d->devices.clear();
    d->loading.clear();
    return devices;
}

void DeviceManagerWorker::start()
{
    // Loaded devices must be moved to the front's thread, so without it nothing is created.
    QThread* home = d->homeThread.data();
    if (!home) {
        qCWarning(lcDeviceManager) << "Cannot load devices because of threading error";
        return;
    }
    auto state = std::make_shared<LoadState>();
    // Without storage there is nothing to load: the wait ends at its first check and initialized
    // follows.
    if (!d->storage) {
        state->pending = false;
    } else {
        d->storage->read(
            devicesKey, this,
            [this, state, home](const QVariant& value) {
                // The front has taken the devices already: whatever were made now would be nobody's.
                if (d->handedOver)
                    return;
                const QList<QUuid> uuids = parseStoredList(value);
                state->expected = uuids.size();
                for (const QUuid& uuid : uuids) {
                    // Created without a parent; ownership stays with the loading list until the
                    // device reports.
                    auto* device = new Device(uuid, QVariantMap(), nullptr);
                    device->moveToThread(home);
                    d->loading.append(device);
                    // Queued, so the handler runs in this thread even when initialized is emitted
                    // from another one.
                    connect(
                        device, &Device::initialized, this,
                        [state, device] {
                            QMutexLocker locker(&state->lock);
                            state->result.append(device);
                            // With expected 3, the second report leaves pending true and the third
                            // clears it. This wait has no deadline, so a device that never reports
                            // holds initialized back until shutdown.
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
                // A copy taken under the lock, because the report handlers write result under that
                // same lock.
                loaded = state->result;
            }
            for (Device* device : qAsConst(loaded)) {
                // Passing false skips the store, because the list was just read from it. Devices
                // that never reported stay in loading.
                d->loading.removeAll(device);
                addDevice(device, false);
            }
            emit initialized();
        });
}

void DeviceManagerWorker::addDevice(Device* dev, bool store)
{
    // A null or already listed device is ignored and no deviceAdded is emitted.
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
    // deviceRemoved is emitted and the list is stored even when the device was not listed.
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
    // A linear search of the listed devices only, answered at once; nullptr when no uuid matches.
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

void DeviceManagerWorker::getBySn(const QString& sn, QObject* context, deviceCallback callBack,
                                  timeoutCallback timedOut)
{
    auto state = d->askAll([this, sn](Device* device, int index, const std::shared_ptr<SearchState>& state) {
        device->readValue(
            QStringLiteral("info.sn"), this,
            [state, device, index, sn](const QVariant& value) {
                // The value must convert to a string and equal sn exactly. Every answer counts as
                // answered, match or not.
                if (value.canConvert<QString>() && value.toString() == sn)
                    state->match = device;
                state->answered(index);
            },
            QDateTime());
    });
    d->awaitSearch(state, QStringLiteral("search by serial number"), context, std::move(callBack),
                   std::move(timedOut));
}

void DeviceManagerWorker::getByCloudId(const QString& cloudId, QObject* context, deviceCallback callBack,
                                       timeoutCallback timedOut)
{
    auto state =
        d->askAll([this, cloudId](Device* device, int index, const std::shared_ptr<SearchState>& state) {
            device->readConfig(
                QStringLiteral("deviceData"), this, [state, device, index, cloudId](const QVariantMap& map) {
                    const QVariant data = map.value(QStringLiteral("deviceData"));
                    // The value is deviceData.config.cloudid, reached one map at a time; when a
                    // level is missing there is no match, but the device still counts as answered.
                    if (data.canConvert<QVariantMap>()) {
                        const QVariant config = data.toMap().value(QStringLiteral("config"));
                        if (config.canConvert<QVariantMap>()) {
                            const QVariant id = config.toMap().value(QStringLiteral("cloudid"));
                            if (id.canConvert<QString>() && id.toString() == cloudId)
                                state->match = device;
                        }
                    }
                    state->answered(index);
                });
        });
    d->awaitSearch(state, QStringLiteral("search by cloud id"), context, std::move(callBack),
                   std::move(timedOut));
}

void DeviceManagerWorker::readByCloudId(const QString& cloudId, bool oneValue, const QString& path,
                                        QObject* context, valueReadCallback callBack,
                                        timeoutCallback timedOut)
{
    // Without a callback there is nothing to answer, so no search is started.
    if (!callBack)
        return;
    // The search answers here, where removals are handled in order: a device still listed then
    // gets the read queued before anything its removal queues, and is not freed before it runs.
    const deviceCallback read = [this, oneValue, path, callBack](Device* device) {
        // Null means every device answered and none matched; a search that times out calls
        // timedOut instead.
        if (!device) {
            callBack(false, QVariant());
            return;
        }
        if (oneValue)
            device->readValue(path, this, [callBack](const QVariant& value) { callBack(true, value); });
        else
            device->readValues(this, [callBack](const QVariantMap& tree) { callBack(true, tree); });
    };
    getByCloudId(cloudId, context, read, std::move(timedOut));
}

void DeviceManagerWorker::forEachDevices(QObject* context, deviceCallback callBack)
{
    // Unlike the counts, the devices are not visited at all without a context.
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
    auto state = std::make_shared<CollectState>(devices);
    for (int i = 0; i < devices.size(); ++i) {
        Device* device = devices.at(i);
        // Each device's read is stamped with the moment it was asked, not the moment it answered.
        const QDateTime time = QDateTime::currentDateTimeUtc();
        const QString id = device->uuid().toString();
        // Each device answers once, through one of two callbacks: with its config map, listed as
        // registered, or with its uuid, listed as unregistered.
        device->readDeviceConfig(
            this,
            [state, time, i](const QVariantMap& map) {
                {
                    QMutexLocker locker(&state->lock);
                    state->result.registered.append(DeviceRead(time, map));
                }
                state->answered(i);
            },
            [state, id, i] {
                {
                    QMutexLocker locker(&state->lock);
                    state->result.unregistered.append(id);
                }
                state->answered(i);
            });
    }
    const Stopping stopping = d->stopping;
    const int deadlineMs = d->taskDeadlineMs.load();
    d->watch<void>(QtConcurrent::run([state, stopping, deadlineMs] {
                       waitFor(
                           stopping, [&] { return state->outstanding.load() <= 0; }, deadlineMs);
                   }),
                   [state, context, callBack, deadlineMs](QFutureWatcher<void>*) {
                       // The collection answers even when the deadline passes; silent devices are
                       // then in neither list.
                       if (state->outstanding.load() > 0)
                           state->warnSilent(QStringLiteral("collection"), deadlineMs);
                       if (!context || !callBack)
                           return;
                       CollectResult result;
                       {
                           QMutexLocker locker(&state->lock);
                           // A copy taken under the lock, so the caller holds a result that no
                           // later answer can change.
                           result = state->result;
                       }
                       callBack(result);
                   });
}
