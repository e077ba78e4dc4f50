/*
 * Runs one device's stores and its DeviceData tree on the worker's thread. start() creates the
 * stores named by storeNames and starts them one at a time in type order, each store's initialized
 * signal starting the next; after the last one it builds the tree and emits initialized. Each
 * public operation wraps its work in a lambda that post() queues to this object, so jobs run in
 * posting order, and a ContextCallback built in the caller's thread carries answers back.
 * Value-tree changes are batched by a single-shot timer, while other trees are stored as soon as
 * they change.
 */
#include "device/deviceworker.h"

#include <atomic>

#include <QLoggingCategory>
#include <QMap>
#include <QThread>
#include <QTimer>

#include "device/devicekeys.h"
#include "device/messagedevicedata.h"
#include "helpers/contextcallback.h"
#include "storage/storageprovider.h"

Q_LOGGING_CATEGORY(lcDeviceWorker, "orx.device.worker")

class DeviceWorkerPrivate
{
public:
    explicit DeviceWorkerPrivate(const QUuid& uuid)
        : uuid(uuid)
    {}

    // Writes the value tree to the store if a change of it is still waiting.
    void storeValues()
    {
        // Nothing is written when no change is waiting or the tree was never built.
        if (!valuesChanged || !root)
            return;
        valuesChanged = false;
        root->storeTree(DeviceData::TreeValue);
    }

    const QUuid uuid;
    DeviceData* root = nullptr;         // no parent: deleted before the stores it refers to
    QMap<int, StorageProvider*> stores; // by type id, children of the worker
    // Set by stop() from any thread and read by the posted jobs on the worker's thread.
    std::atomic<bool> stopping{false};
    // The value tree changes with every read of the device: its changes within this time go to
    // the store in one write. The other trees are written at each change.
    QTimer* valueStoreTimer = nullptr;
    bool valuesChanged = false;
    static constexpr int valueStoreDelayMs = 10000;
};

DeviceWorker::DeviceWorker(const QUuid& uuid, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<DeviceWorkerPrivate>(uuid))
{}

DeviceWorker::~DeviceWorker()
{
    // A value tree change still waiting goes to the store first.
    d->storeValues();
    // The tree's nodes refer to the stores; each store finishes its queued writes when it goes.
    delete d->root;
    d->root = nullptr;
    const QList<StorageProvider*> stores = d->stores.values();
    d->stores.clear();
    qDeleteAll(stores);
}

// Type ids 0, 2 and 1 go with trees, cache and vcache. start() keys the stores by these ids in a
// QMap, so they are ordered 0, 1, 2 whatever the order of this list.
QList<QPair<int, QString>> DeviceWorker::storeNames(const QUuid& uuid)
{
    const QString id = uuid.toString();
    return {{0, QStringLiteral("trees-%1").arg(id)},
            {2, QStringLiteral("cache-%1").arg(id)},
            {1, QStringLiteral("vcache-%1").arg(id)}};
}

void DeviceWorker::start(const QVariantMap& meta)
{
    // If stores already exist, start() has run before, and a second call does nothing.
    if (!d->stores.isEmpty())
        return;
    const QString id = d->uuid.toString();
    for (const auto& kind : storeNames(d->uuid)) {
        // A type whose store cannot be created is skipped, and the other stores still start.
        if (StorageProvider* store = StorageProvider::create(kind.first, kind.second, this))
            d->stores.insert(kind.first, store);
    }
    // Without any store, the worker never emits initialized.
    if (d->stores.isEmpty()) {
        qCWarning(lcDeviceWorker).noquote()
            << QStringLiteral("No valid storage providers are available for the "
                              "device with uuid %1. Device cannot be initialized.")
                   .arg(id);
        return;
    }
    // meta is captured by value, so storeReady gets it when the store signals, long after start()
    // has returned.
    for (auto it = d->stores.cbegin(); it != d->stores.cend(); ++it) {
        connect(it.value(), &StorageProvider::initialized, this,
                [this, type = it.key(), meta]() { storeReady(type, meta); });
    }
    // Only the lowest type id is started here; storeReady starts the rest in turn.
    d->stores.first()->start();
}

void DeviceWorker::storeReady(int type, const QVariantMap& meta)
{
    // Once the tree exists, a further initialized signal from any store is ignored.
    if (d->root)
        return;
    // upperBound gives the store with the next higher type id and skips ids that have no store.
    // With stores 0 and 2, store 0 being ready starts store 2; when store 2 is ready there is none
    // after it, and the tree is built.
    const auto next = d->stores.upperBound(type);
    if (next != d->stores.cend()) {
        next.value()->start();
        return;
    }
    setUpTree(meta);
    emit initialized();
}

void DeviceWorker::setUpTree(const QVariantMap& meta)
{
    StoragesList storages;
    for (auto it = d->stores.cbegin(); it != d->stores.cend(); ++it)
        storages.insert(it.key(), it.value());
    // The root has no QObject parent; the destructor deletes it explicitly before the stores.
    auto* root = new DeviceData(meta, nullptr, storages, QStringLiteral("DeviceData"));
    d->root = root;
    // If the given meta left the meta tree empty, that tree is loaded under the uuid string. The
    // config, value and transaction trees are loaded only when that load finds a meta tree, so a
    // device with no stored meta starts empty.
    if (root->tree(DeviceData::TreeMeta).isEmpty()) {
        root->loadTree(DeviceData::TreeMeta, d->uuid.toString());
        if (!root->tree(DeviceData::TreeMeta).isEmpty()) {
            for (DeviceData::Tree tree :
                 {DeviceData::TreeConfig, DeviceData::TreeValue, DeviceData::TreeTransaction})
                root->loadTree(tree);
        }
    }
    // The timer is created together with the root; storeTrees stops it whenever the root is set.
    d->valueStoreTimer = new QTimer(this);
    d->valueStoreTimer->setSingleShot(true);
    d->valueStoreTimer->setInterval(DeviceWorkerPrivate::valueStoreDelayMs);
    connect(d->valueStoreTimer, &QTimer::timeout, this, [this] { d->storeValues(); });
    connect(root, &DeviceData::treeModified, this, [this, root](DeviceData::Tree tree) {
        if (tree != DeviceData::TreeValue) {
            root->storeTree(tree);
            return;
        }
        // The timer starts only when it is idle, so the first change fixes the write time. Changes
        // at 0 s and 4 s are written together at 10 s, not at 14 s.
        d->valuesChanged = true;
        if (!d->valueStoreTimer->isActive())
            d->valueStoreTimer->start();
    });
    connect(root, &DeviceData::flush, this, &DeviceWorker::flush);
}

void DeviceWorker::storeTrees(QObject* context, DoneCallback done)
{
    // Without done there is no one to answer, so no context is kept.
    const ContextCallback target = done ? ContextCallback(context) : ContextCallback();
    post([this, target, done = std::move(done)]() {
        if (d->root) {
            // Stopping the timer and writing now takes the waiting value change out of its batch.
            d->valueStoreTimer->stop();
            d->storeValues();
            // Answered behind the writes queued to the store: they are in the file when it returns.
            if (StorageProvider* store = d->stores.value(0))
                store->readBlocking(QStringLiteral("%1-meta").arg(d->uuid.toString()));
        }
        // This is also reached when no tree exists, so done still runs then.
        target.post(done);
    });
}

void DeviceWorker::stop()
{
    // The flag is set at once, so reads posted earlier but not yet run are dropped. postWrite does
    // not check it, so earlier writes still run.
    d->stopping = true;
    // Queued behind the work posted so far.
    post([this]() { thread()->quit(); });
}

void DeviceWorker::post(std::function<void()> job)
{
    // The job is queued even when the caller is on the worker's own thread, so it never runs
    // inside the call that posts it.
    QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

void DeviceWorker::postWrite(std::function<void(DeviceData*)> work, QObject* context, DoneCallback done)
{
    // Made here, in the caller's thread, where the context lives.
    const ContextCallback target = done ? ContextCallback(context) : ContextCallback();
    post([this, work = std::move(work), target, done = std::move(done)]() {
        // Without a tree the write is skipped, but done is still answered.
        if (d->root)
            work(d->root);
        target.post(done);
    });
}

void DeviceWorker::postRead(std::function<QVariant(DeviceData*)> work, QObject* context,
                            ValueCallback callback)
{
    // A read with no context or no callback has no one to answer, so nothing is posted.
    if (!context || !callback)
        return;
    const ContextCallback target(context);
    post([this, work = std::move(work), target, callback = std::move(callback)]() {
        // This is checked when the job runs: a context destroyed after posting, or a stop() since
        // then, drops the read without running work.
        if (d->stopping || !target.isAlive())
            return;
        // Before the tree is built, the answer is an invalid QVariant.
        const QVariant result = d->root ? work(d->root) : QVariant();
        target.post([callback, result]() { callback(result); });
    });
}

void DeviceWorker::writeConfig(const QVariantMap& map, QObject* context, DoneCallback done)
{
    postWrite([map](DeviceData* root) { root->setTree(DeviceData::TreeConfig, map); }, context,
              std::move(done));
}

void DeviceWorker::writeMeta(const QVariantMap& map, QObject* context, DoneCallback done)
{
    postWrite([map](DeviceData* root) { root->setTree(DeviceData::TreeMeta, map); }, context,
              std::move(done));
}

void DeviceWorker::writeValues(const QVariantMap& map, QObject* context, DoneCallback done)
{
    postWrite([map](DeviceData* root) { root->setTree(DeviceData::TreeValue, map); }, context,
              std::move(done));
}

void DeviceWorker::writeTransaction(const QVariantMap& map, QObject* context, DoneCallback done)
{
    postWrite([map](DeviceData* root) { root->setTree(DeviceData::TreeTransaction, map); }, context,
              std::move(done));
}

void DeviceWorker::updateTransaction(AbstractDevice::TransactionChange change, QObject* context,
                                     std::function<void(bool)> done)
{
    // A null change posts nothing and never calls done.
    if (!change)
        return;
    const ContextCallback target = done ? ContextCallback(context) : ContextCallback();
    post([this, change = std::move(change), target, done = std::move(done)]() {
        bool written = false;
        if (d->root) {
            // The read and the write happen in one job, so no other posted write can come between
            // them.
            const QVariantMap update = change(d->root->tree(DeviceData::TreeTransaction));
            // An empty map from change means no update, and done then gets false.
            if (!update.isEmpty()) {
                d->root->setTree(DeviceData::TreeTransaction, update);
                written = true;
            }
        }
        if (done)
            target.post([done, written]() { done(written); });
    });
}

void DeviceWorker::writeValue(const QString& path, const QVariant& value, QObject* context, DoneCallback done)
{
    postWrite([path, value](DeviceData* root) { root->setData(path, DeviceData::BranchValue, value); },
              context, std::move(done));
}

void DeviceWorker::readTree(DeviceData::Tree tree, const QString& path, QObject* context,
                            MapCallback callback)
{
    if (!callback)
        return;
    postRead(
        [tree, path](DeviceData* root) {
            // An empty path reads the whole tree; any other path reads the subtree at that path.
            return QVariant(path.isEmpty() ? root->tree(tree) : root->tree(path, tree));
        },
        context, [callback = std::move(callback)](const QVariant& result) { callback(result.toMap()); });
}

void DeviceWorker::readValue(const QString& path, QObject* context, ValueCallback callback,
                             const QDateTime& since)
{
    postRead([path, since](DeviceData* root) { return root->data(path, DeviceData::BranchValue, since); },
             context, std::move(callback));
}

void DeviceWorker::readProperties(const QString& path, QObject* context, ValueCallback callback)
{
    postRead([path](DeviceData* root) { return root->data(path, DeviceData::BranchProperties); }, context,
             std::move(callback));
}

void DeviceWorker::readValueChanges(QObject* context, MapCallback callback)
{
    if (!callback)
        return;
    postRead([](DeviceData* root) { return QVariant(root->treeSinceUpdate(DeviceData::TreeValue)); }, context,
             [callback = std::move(callback)](const QVariant& result) { callback(result.toMap()); });
}

namespace {
// Returns the config "cloudid" of the node found under the DeviceData key, or an invalid value
// when there is no such node.
QVariant cloudId(DeviceData* root)
{
    DeviceData* node = root->find(TreeKeyText::DeviceData);
    if (!node)
        return {};
    return node->data(DeviceData::BranchConfig).toMap().value(QStringLiteral("cloudid"));
}
} // namespace

void DeviceWorker::readDeviceConfig(QObject* context, ValueCallback callback)
{
    postRead(&cloudId, context, std::move(callback));
}

void DeviceWorker::readDeviceConfig(QObject* context, MapCallback registered, DoneCallback unregistered)
{
    // Without a context nothing is posted, so neither callback is ever called.
    if (!context)
        return;
    const ContextCallback target(context);
    post([this, target, registered = std::move(registered), unregistered = std::move(unregistered)]() {
        if (d->stopping || !target.isAlive())
            return;
        const QVariant id = d->root ? cloudId(d->root) : QVariant();
        // A missing or empty cloud id counts as unregistered.
        if (!id.isValid() || id.toString().isEmpty()) {
            target.post(unregistered);
            return;
        }
        // With a null registered callback, a registered device gets no answer at all.
        if (!registered)
            return;
        const QVariantMap changes{{id.toString(), d->root->treeSinceUpdate(DeviceData::TreeValue)}};
        target.post([registered, changes]() { registered(changes); });
    });
}

void DeviceWorker::observe(DeviceData::Tree tree, const QString& path, MapCallback callback, QObject* context)
{
    if (!context || !callback)
        return;
    const ContextCallback target(context);
    const QObject* subscriber = context; // names the subscription only
    post([this, tree, path, target, subscriber, callback = std::move(callback)]() {
        // The request is dropped if the tree is not built yet or the context is gone when the job
        // runs; it is not retried later.
        if (!d->root || !target.isAlive())
            return;
        d->root->observe(tree, path, target, subscriber,
                         [callback](DeviceData::Tree, const QVariantMap& content) { callback(content); });
    });
}

void DeviceWorker::confirmMessage(const QVariantMap& message, ValueCallback callback, QObject* context)
{
    if (!context || !callback)
        return;
    const ContextCallback target(context);
    post([this, message, target, callback = std::move(callback)]() {
        // Without a tree nothing is answered, whereas a missing messages node is answered with an
        // invalid value.
        if (!d->root)
            return;
        // The cast gives null when the node is missing or is not a MessageDeviceData.
        auto* messages = qobject_cast<MessageDeviceData*>(d->root->find(QStringLiteral("messages")));
        if (!messages) {
            target.post([callback]() { callback(QVariant()); });
            return;
        }
        messages->confirm(
            target, [callback](QVariant& result) { callback(result); }, message);
    });
}
