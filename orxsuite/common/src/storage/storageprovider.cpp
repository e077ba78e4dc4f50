/*
 * Keeps a registry from provider meta-objects to type functions, filled by registerType; create()
 * builds the first registered class whose type matches. The private helpers run a function on a
 * worker's thread, and shut that thread down only after the work queued before has finished.
 */
#include "storage/storageprovider.h"

#include <QThread>

#include "storage/storageprovider_p.h"

Q_LOGGING_CATEGORY(lcStorage, "orx.storage")

namespace {
using Registry = QMap<const QMetaObject*, StorageProvider::TypeFunction>;

// Filled during static initialisation, before any thread runs; read only afterwards.
Registry& registry()
{
    // Allocated once and never freed, so it stays valid in static destructors.
    static Registry* entries = new Registry;
    return *entries;
}

// Registered so StoragesList can travel through queued connections.
const int storagesListTypeId = qRegisterMetaType<StoragesList>("StoragesList");
} // namespace

StorageProviderPrivate::StorageProviderPrivate(const QString& name)
    : name(name)
{}

bool StorageProviderPrivate::runBlocking(QThread* thread, QObject* worker, const std::function<void()>& fn)
{
    if (!thread || !worker || !thread->isRunning())
        return false;
    // On the worker's own thread a blocking queued call would deadlock, so fn runs directly.
    if (QThread::currentThread() == thread) {
        fn();
        return true;
    }
    // Otherwise the caller waits until fn has run on the worker's thread.
    return QMetaObject::invokeMethod(worker, fn, Qt::BlockingQueuedConnection);
}

void StorageProviderPrivate::stopWorker(QThread* thread, QPointer<QObject> worker)
{
    if (thread && thread->isRunning()) {
        // Queued behind the pending operations, so every write issued before reaches the file.
        QMetaObject::invokeMethod(
            worker.data(), [thread]() { thread->quit(); }, Qt::QueuedConnection);
        thread->wait();
    }
    // Never started: the worker was not deleted by the thread's end.
    delete worker.data();
}

StorageProvider::StorageProvider(StorageProviderPrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    Q_D(StorageProvider);
    d->q_ptr = this;
    d->setParent(this);
}

StorageProvider::~StorageProvider()
{
    Q_D(StorageProvider);
    d->finish();
}

StorageProvider* StorageProvider::create(const int& type, const QString& name, QObject* parent)
{
    const Registry& entries = registry();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // Each entry's type function is called; a match is instantiated through its invokable
        // (QString, QObject*) constructor, so type 2 builds SqlStorage.
        if (it.value()() != type)
            continue;
        QObject* object = it.key()->newInstance(Q_ARG(QString, name), Q_ARG(QObject*, parent));
        if (!object)
            return nullptr;
        if (auto* provider = qobject_cast<StorageProvider*>(object))
            return provider;
        // An object that is not a provider is deleted, and the search goes on.
        delete object;
    }
    return nullptr;
}

void StorageProvider::registerType(const QMetaObject* metaObject, TypeFunction typeFunction)
{
    // Null arguments are ignored; registering a meta-object again replaces its type function.
    if (metaObject && typeFunction)
        registry().insert(metaObject, typeFunction);
}

QString StorageProvider::name() const
{
    Q_D(const StorageProvider);
    return d->name;
}

int StorageProvider::storageType() const
{
    // Looks up the object's own meta-object, so an unregistered subclass gives -1.
    const TypeFunction typeFunction = registry().value(metaObject(), nullptr);
    return typeFunction ? typeFunction() : -1;
}
