/*
 * A front object that forwards each call to a DeviceManagerWorker living on its own QThread and
 * passes the worker's signals back out. The constructor builds the worker and the thread; start()
 * runs the thread, and the worker's start slot then loads the stored devices. Each call is a
 * queued invocation, so it returns at once, and one made before start() waits until the thread's
 * event loop runs. Callbacks are wrapped by relayed so that their answers run in the caller's
 * context. The destructor takes the devices back through shutDown, ends the thread and then
 * deletes the worker and the devices.
 */
#include "device/devicemanager.h"

#include <QPointer>
#include <QThread>

#include "device/device.h"
#include "device/devicemanagerworker.h"
#include "helpers/contextcallback.h"

// Private state of the front. worker is a QPointer so that it reads null once the worker has been
// destroyed; the thread has no parent and is deleted explicitly by the destructor.
class DeviceManagerPrivate
{
public:
    QPointer<DeviceManagerWorker> worker;
    QThread* thread = nullptr;
};

namespace {
// Answers are relayed into the caller's context and dropped when it is gone; empty without a
// context or a callback.
template <typename... Args>
std::function<void(Args...)> relayed(QObject* context, std::function<void(Args...)> callback)
{
    if (!callback)
        return {};
    // std::decay_t strips const and references, so the relay is typed on plain value types
    // whatever parameter types the callback declares.
    auto relay = ContextCallback::relay<std::decay_t<Args>...>(
        context, [callback](const std::decay_t<Args>&... args) { callback(args...); });
    if (!relay)
        return {};
    // The wrapper restores the exact std::function<void(Args...)> type, which the Q_ARG type names
    // below rely on.
    return [relay](Args... args) {
        relay(args...);
    };
}
} // namespace

DeviceManager::DeviceManager(QObject* parent, StorageProvider* storage)
    : QObject(parent)
    , d(std::make_unique<DeviceManagerPrivate>())
{
    // Queued invocations and queued signals can only carry a registered type, and Device* crosses
    // threads both ways.
    qRegisterMetaType<Device*>("Device*");
    d->worker = new DeviceManagerWorker(storage);
    // This is the front's thread; loaded devices are moved there so that they live beside their
    // owner.
    d->worker->setHomeThread(thread());
    d->thread = new QThread;
    d->thread->setObjectName(QStringLiteral("DeviceManagerWorker"));
    d->worker->moveToThread(d->thread);
    // When the loop ends, the worker is destroyed in its own thread; the delete in the destructor
    // then goes through a null QPointer and does nothing.
    connect(d->thread, &QThread::finished, d->worker, &QObject::deleteLater);
    // The worker lives in that thread, so start runs there and not in the front's thread.
    connect(d->thread, &QThread::started, d->worker, &DeviceManagerWorker::start);
    connect(d->worker, &DeviceManagerWorker::initialized, this, &DeviceManager::initialized);
    connect(d->worker, &DeviceManagerWorker::deviceAdded, this, &DeviceManager::deviceAdded);
    connect(d->worker, &DeviceManagerWorker::deviceRemoved, this, &DeviceManager::deviceRemoved);
}

DeviceManager::~DeviceManager()
{
    // Every waiting task gives up first, so the thread can end; the devices live in this thread
    // and are deleted here once it has.
    QList<Device*> devices;
    DeviceManagerWorker* worker = d->worker.data();
    // shutDown must run in the worker's thread. BlockingQueuedConnection makes this thread wait
    // until it returns, which keeps the capture of devices by reference valid. A thread that is
    // not running has no loop to run it, so the call is made directly instead.
    if (d->thread->isRunning())
        QMetaObject::invokeMethod(
            worker, [worker, &devices] { devices = worker->shutDown(); }, Qt::BlockingQueuedConnection);
    else if (worker)
        devices = worker->shutDown();
    // wait() returns only once the thread has ended, so nothing in the worker touches the devices
    // after this point.
    d->thread->quit();
    d->thread->wait();
    // A thread that never ran never finished: its worker is still there.
    delete d->worker.data();
    delete d->thread;
    // The devices were handed over by shutDown, so the worker no longer deletes them; they are
    // freed here, in the thread they live in.
    qDeleteAll(devices);
}

void DeviceManager::start()
{
    d->thread->start(QThread::InheritPriority);
}

void DeviceManager::addDevice(Device* device)
{
    // The call is resolved by name at run time, so the worker must keep an invokable
    // addDevice(Device*, bool). Passing true rewrites the stored list.
    QMetaObject::invokeMethod(d->worker, "addDevice", Qt::QueuedConnection, Q_ARG(Device*, device),
                              Q_ARG(bool, true));
}

void DeviceManager::removeDevice(Device* device)
{
    QMetaObject::invokeMethod(d->worker, "removeDevice", Qt::QueuedConnection, Q_ARG(Device*, device),
                              Q_ARG(bool, true));
}

void DeviceManager::collect(QObject* context, collectCallback callback)
{
    // The context goes along as a plain pointer: the worker only checks it against null and leaves
    // lifetime to the relay.
    QMetaObject::invokeMethod(d->worker, "collect", Qt::QueuedConnection, Q_ARG(QObject*, context),
                              Q_ARG(collectCallback, relayed(context, callback)));
}

void DeviceManager::devicesCount(QObject* context, deviceCountCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "devicesCount", Qt::QueuedConnection, Q_ARG(QObject*, context),
                              Q_ARG(deviceCountCallback, relayed(context, callback)));
}

void DeviceManager::forEachDevices(QObject* context, deviceCallback callback)
{
    QMetaObject::invokeMethod(d->worker, "forEachDevices", Qt::QueuedConnection, Q_ARG(QObject*, context),
                              Q_ARG(deviceCallback, relayed(context, callback)));
}

void DeviceManager::getByCloudId(const QString& cloudId, QObject* context, deviceCallback callback,
                                 timeoutCallback timedOut)
{
    QMetaObject::invokeMethod(d->worker, "getByCloudId", Qt::QueuedConnection, Q_ARG(QString, cloudId),
                              Q_ARG(QObject*, context), Q_ARG(deviceCallback, relayed(context, callback)),
                              Q_ARG(timeoutCallback, relayed(context, timedOut)));
}

void DeviceManager::getBySn(const QString& sn, QObject* context, deviceCallback callback,
                            timeoutCallback timedOut)
{
    QMetaObject::invokeMethod(d->worker, "getBySn", Qt::QueuedConnection, Q_ARG(QString, sn),
                              Q_ARG(QObject*, context), Q_ARG(deviceCallback, relayed(context, callback)),
                              Q_ARG(timeoutCallback, relayed(context, timedOut)));
}

void DeviceManager::readByCloudId(const QString& cloudId, ValueRead read, const QString& path,
                                  QObject* context, valueReadCallback callback, timeoutCallback timedOut)
{
    // The enum becomes a bool: OneValue reads the value at path, and any other choice reads the
    // whole tree and ignores path.
    QMetaObject::invokeMethod(d->worker, "readByCloudId", Qt::QueuedConnection, Q_ARG(QString, cloudId),
                              Q_ARG(bool, read == ValueRead::OneValue), Q_ARG(QString, path),
                              Q_ARG(QObject*, context), Q_ARG(valueReadCallback, relayed(context, callback)),
                              Q_ARG(timeoutCallback, relayed(context, timedOut)));
}

void DeviceManager::setTaskDeadline(int ms)
{
    // The call is made directly from this thread and not queued; the worker keeps the value in an
    // atomic, and it applies only to tasks that start after it.
    if (d->worker)
        d->worker->setTaskDeadline(ms);
}

void DeviceManager::getByUuid(const QUuid& uuid, QObject* context, deviceCallback callback)
{
    // No timeout callback is taken, because the worker answers from its own list at once and asks
    // no device.
    QMetaObject::invokeMethod(d->worker, "getByUuid", Qt::QueuedConnection, Q_ARG(QUuid, uuid),
                              Q_ARG(QObject*, context),
                              Q_ARG(deviceCallback, relayed(context, callback)));
}
