/*
 * Forwards requests to a SqlStorageWorker held by the private data, queuing them onto the worker's
 * thread, and relays the worker's initialized signal as the provider's own. readBlocking instead
 * runs a select through the private runBlocking and takes its result.
 */
#include "storage/sqlstorage.h"

#include "helpers/contextcallback.h"
#include "storage/sqlstorage_p.h"
#include "storage/sqlstorageworker.h"

namespace {
// The comma expression makes registerType run during static initialisation, so create() can find
// type 2 before any other code runs.
const bool registered =
    (StorageProvider::registerType(&SqlStorage::staticMetaObject, &SqlStorage::type), true);
} // namespace

SqlStorage::SqlStorage(const QString& name, QObject* parent)
    : SqlStorage(*new SqlStoragePrivate(name), parent)
{}

SqlStorage::SqlStorage(SqlStoragePrivate& dd, QObject* parent)
    : StorageProvider(dd, parent)
{
    connect(dd.worker.data(), &SqlStorageWorker::initialized, this, &StorageProvider::initialized);
}

SqlStorage::~SqlStorage() = default;

int SqlStorage::type()
{
    return 2;
}

void SqlStorage::start()
{
    Q_D(SqlStorage);
    d->startThread();
}

void SqlStorage::write(const QString& key, const QVariant& value, QObject* context, ResultCallback onResult)
{
    Q_UNUSED(key)
    Q_D(SqlStorage);
    SqlStorageWorker* worker = d->worker.data();
    QMetaObject::invokeMethod(
        worker,
        [worker, value, relay = ContextCallback::relay<int>(context, std::move(onResult))]() {
            // Only failures of create and insert call back; update always reports.
            worker->execute(value, relay);
        },
        Qt::QueuedConnection);
}

void SqlStorage::read(const QString& key, QObject* context, ValueCallback onValue, ResultCallback onError,
                      const QVariant& option)
{
    Q_UNUSED(key)
    Q_D(SqlStorage);
    SqlStorageWorker* worker = d->worker.data();
    QMetaObject::invokeMethod(
        worker,
        [worker, option, valueRelay = ContextCallback::relay<QVariant>(context, std::move(onValue)),
         errorRelay = ContextCallback::relay<int>(context, std::move(onError))]() {
            worker->select(option, valueRelay, errorRelay);
        },
        Qt::QueuedConnection);
}

QVariant SqlStorage::readBlocking(const QString& key, ResultCallback onError, const QVariant& option)
{
    Q_UNUSED(key)
    Q_D(SqlStorage);
    QVariant result;
    int code = -1;
    // failed starts true so that, if the lambda never runs, onError receives -1.
    bool failed = true;
    SqlStorageWorker* worker = d->worker.data();
    d->runBlocking([&]() {
        failed = false;
        // A select whose query fails still delivers an empty list rather than an error; only an
        // empty statement sets failed.
        worker->select(
            option, [&result](const QVariant& value) { result = value; },
            [&](const int& error) {
                code = error;
                failed = true;
            });
    });
    if (failed && onError)
        onError(code);
    return result;
}
