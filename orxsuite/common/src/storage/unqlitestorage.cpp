/*
 * Forwards each operation to the worker on the store's thread. write() and read() queue a call
 * there and return at once; readBlocking() waits for it through runBlocking(). The queued calls
 * reach the worker in the order they were issued. Registration with StorageProvider happens during
 * static initialization, under type 0.
 */
#include "storage/unqlitestorage.h"

#include "helpers/contextcallback.h"
#include "storage/unqlitestorage_p.h"
#include "storage/unqlitestorageworker.h"

namespace {
const bool registered =
    (StorageProvider::registerType(&UnqliteStorage::staticMetaObject, &UnqliteStorage::type), true);
} // namespace

UnqliteStorage::UnqliteStorage(const QString& name, QObject* parent)
    : UnqliteStorage(*new UnqliteStoragePrivate(name), parent)
{}

UnqliteStorage::UnqliteStorage(UnqliteStoragePrivate& dd, QObject* parent)
    : StorageProvider(dd, parent)
{
    // Signal to signal: the worker emits on its own thread, so the provider's initialized() is
    // delivered through the provider's event loop.
    connect(dd.worker.data(), &UnqliteStorageWorker::initialized, this, &StorageProvider::initialized);
}

UnqliteStorage::~UnqliteStorage() = default;

int UnqliteStorage::type()
{
    return 0;
}

void UnqliteStorage::setMapSize(qint64 bytes)
{
    Q_D(UnqliteStorage);
    // The worker is set directly from this thread, so this is done only while its thread is not
    // running.
    if (!d->thread->isRunning())
        d->worker->setMapSize(bytes);
}

void UnqliteStorage::start()
{
    Q_D(UnqliteStorage);
    d->startThread();
}

void UnqliteStorage::write(const QString& key, const QVariant& value, QObject* context,
                           ResultCallback onResult)
{
    Q_D(UnqliteStorage);
    UnqliteStorageWorker* worker = d->worker.data();
    QMetaObject::invokeMethod(
        worker,
        [worker, key, value, relay = ContextCallback::relay<int>(context, std::move(onResult))]() {
            worker->store(key, value, relay);
        },
        Qt::QueuedConnection);
}

void UnqliteStorage::read(const QString& key, QObject* context, ValueCallback onValue, ResultCallback onError,
                          const QVariant& option)
{
    Q_UNUSED(option)
    Q_D(UnqliteStorage);
    UnqliteStorageWorker* worker = d->worker.data();
    QMetaObject::invokeMethod(
        worker,
        [worker, key, valueRelay = ContextCallback::relay<QVariant>(context, std::move(onValue)),
         errorRelay = ContextCallback::relay<int>(context, std::move(onError))]() {
            worker->fetch(key, valueRelay, errorRelay);
        },
        Qt::QueuedConnection);
}

QVariant UnqliteStorage::readBlocking(const QString& key, ResultCallback onError, const QVariant& option)
{
    Q_UNUSED(option)
    Q_D(UnqliteStorage);
    QVariant result;
    // Preset to the failure of a store whose thread is not running: runBlocking() then does not
    // run the lambda, and onError gets NotOpen (-74).
    int code = NotOpen;
    bool failed = true;
    UnqliteStorageWorker* worker = d->worker.data();
    // The lambda may capture locals by reference since runBlocking() returns only after it ran.
    d->runBlocking([&]() {
        failed = false;
        worker->fetch(
            key, [&result](const QVariant& value) { result = value; },
            [&](const int& error) {
                code = error;
                failed = true;
            });
    });
    if (failed && onError)
        onError(code);
    return result;
}
