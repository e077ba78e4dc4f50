/*
 * Holds one node of a device's data tree as a QObject whose DeviceData children are its child
 * nodes, each with a content map whose keys come from a schema. setTree passes a nested map to the
 * private apply path: it renames and creates or retypes children from the meta tree, merges each
 * key, stamps modification times, and announces changes through signals and context-bound
 * subscriptions. Completion signals climb to each parent, which re-announces and passes them on,
 * and a value whose config has "flush" set raises flush up the same chain. Trees are stored as
 * compact JSON in the first storage, and value records go to the second when the config enables
 * "cache".
 */
#include "device/devicedata.h"

#include <algorithm>
#include <cmath>

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QPointer>
#include <QThread>
#include <QUuid>

#include "device/devicedata_p.h"
#include "device/devicekeys.h"
#include "device/devicedataschema.h"
#include "device/mappinghelper.h"

Q_LOGGING_CATEGORY(lcDeviceData, "orx.deviceData")

namespace {

// Registers the node pointer and both enums at library load, so they can travel in queued calls
// and serve as newInstance arguments.
const struct DeviceDataTypeRegistration
{
    DeviceDataTypeRegistration()
    {
        qRegisterMetaType<DeviceData*>("DeviceData*");
        qRegisterMetaType<DeviceData::Tree>("DeviceData::Tree");
        qRegisterMetaType<DeviceData::Branch>("DeviceData::Branch");
    }
} deviceDataTypeRegistration;

// Text written to the log in place of any secret.
const QString maskedValue = QStringLiteral("***");

// A key or node name counts as secret when it contains "password" in any letter case, for example
// "userPassword".
bool isSecretName(const QString& name)
{
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

// A copy for the log in which every entry under a secret key, at any depth, is masked.
QVariant maskSecretEntries(const QVariant& value)
{
    // A hash comes back as a map, so the masked copy of any map-like value is a map.
    if (value.userType() == QMetaType::QVariantMap || value.userType() == QMetaType::QVariantHash) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecretName(it.key()) ? QVariant(maskedValue) : maskSecretEntries(it.value());
        return map;
    }
    if (value.userType() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant& element : list)
            element = maskSecretEntries(element);
        return list;
    }
    // Scalars are returned unchanged; only keys can mark something secret.
    return value;
}

// The order in which remove announces the trees.
const QList<DeviceData::Tree> allTrees{DeviceData::TreeConfig, DeviceData::TreeValue, DeviceData::TreeMeta,
                                       DeviceData::TreeTransaction};

// Ends loading mode when the application of a stored tree returns.
class LoadingScope
{
public:
    explicit LoadingScope(int& depth)
        : m_depth(depth)
    {
        // Counting depth rather than setting a flag keeps loading on until the outermost load
        // returns when loads nest.
        ++m_depth;
    }
    ~LoadingScope() { --m_depth; }
    LoadingScope(const LoadingScope&) = delete;
    LoadingScope& operator=(const LoadingScope&) = delete;

private:
    int& m_depth;
};

} // namespace

// --- DeviceDataPrivate ---------------------------------------------------------------------------

DeviceDataPrivate::~DeviceDataPrivate() = default;

// Gives the content key of a branch; an unknown value yields an empty string, which callers treat
// as no such branch.
QString DeviceDataPrivate::branchName(DeviceData::Branch branch)
{
    switch (branch) {
    case DeviceData::BranchConfig:
        return TreeKeyText::Config;
    case DeviceData::BranchValue:
        return TreeKeyText::Value;
    case DeviceData::BranchProperties:
        return TreeKeyText::Properties;
    case DeviceData::BranchId:
        return TreeKeyText::Id;
    case DeviceData::BranchType:
        return TreeKeyText::Type;
    case DeviceData::BranchTransaction:
        return TreeKeyText::Transaction;
    }
    return {};
}

// The meta tree has its own key, while the other three share their key text with the branches; an
// unknown tree yields an empty string.
QString DeviceDataPrivate::treeName(DeviceData::Tree tree)
{
    switch (tree) {
    case DeviceData::TreeConfig:
        return TreeKeyText::Config;
    case DeviceData::TreeValue:
        return TreeKeyText::Value;
    case DeviceData::TreeMeta:
        return TreeKeyText::Meta;
    case DeviceData::TreeTransaction:
        return TreeKeyText::Transaction;
    }
    return {};
}

// Picks the tree a branch change is announced in: properties belong to meta, and config, id and
// type all fall back to the config tree.
DeviceData::Tree DeviceDataPrivate::treeOfBranch(DeviceData::Branch branch)
{
    switch (branch) {
    case DeviceData::BranchValue:
        return DeviceData::TreeValue;
    case DeviceData::BranchProperties:
        return DeviceData::TreeMeta;
    case DeviceData::BranchTransaction:
        return DeviceData::TreeTransaction;
    case DeviceData::BranchConfig:
    case DeviceData::BranchId:
    case DeviceData::BranchType:
        break;
    }
    return DeviceData::TreeConfig;
}

// Milliseconds since the epoch, the unit of the ts-mod stamps and the one timeRule compares
// against.
qint64 DeviceDataPrivate::now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString DeviceDataPrivate::id() const
{
    // An empty id turns off tree storage and value records for the node.
    return content.value(TreeKeyText::Id).toString();
}

bool DeviceDataPrivate::loading() const
{
    // Held by the node whose loadTree runs, so it reaches only that node's own tree.
    for (const DeviceData* node = q_ptr; node; node = qobject_cast<const DeviceData*>(node->parent())) {
        // Any ancestor with a positive depth makes this node loading, for example a grandchild
        // merged while the root runs loadTree.
        if (DeviceDataPrivate::get(node)->loadingDepth > 0)
            return true;
    }
    return false;
}

void DeviceDataPrivate::announceTree(DeviceData::Tree tree)
{
    // Looked up once, then used to ask whether any receiver is connected to treeChanged.
    static const QMetaMethod signal = QMetaMethod::fromSignal(&DeviceData::treeChanged);
    // treeModified goes out on every call, before the check that may skip the rest.
    emit q_ptr->treeModified(tree);
    // Serialising a subtree is the costly part; skip it when nobody listens for this tree.
    const bool connected = q_ptr->isSignalConnected(signal);
    if (!connected && !isSubscribed(false, tree))
        return;
    const QVariantMap content = q_ptr->tree(tree);
    if (connected)
        emit q_ptr->treeChanged(tree, content);
    bool dead = false;
    // A copy is iterated because dropDeadSubscriptions edits the list afterwards.
    const QList<Subscription> current = subscriptions;
    for (const Subscription& subscription : current) {
        if (subscription.branch || subscription.which != int(tree))
            continue;
        const DeviceData::TreeCallback callback = subscription.treeCallback;
        // post returns false when the subscriber's context is gone; such entries are swept once,
        // after the loop.
        if (!subscription.target.post([callback, tree, content]() { callback(tree, content); }))
            dead = true;
    }
    if (dead)
        dropDeadSubscriptions();
}

void DeviceDataPrivate::announceBranch(DeviceData::Branch branch)
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&DeviceData::branchChanged);
    const bool connected = q_ptr->isSignalConnected(signal);
    // The branch content is read only when a signal receiver or a subscription for this branch
    // exists.
    if (connected || isSubscribed(true, branch)) {
        const QVariant content = this->content.value(branchName(branch));
        if (connected)
            emit q_ptr->branchChanged(branch, content);
        bool dead = false;
        const QList<Subscription> current = subscriptions;
        for (const Subscription& subscription : current) {
            if (!subscription.branch || subscription.which != int(branch))
                continue;
            const DeviceData::BranchCallback callback = subscription.branchCallback;
            if (!subscription.target.post([callback, branch, content]() { callback(branch, content); }))
                dead = true;
        }
        if (dead)
            dropDeadSubscriptions();
    }
    // Every branch announcement is followed by one of its tree, so a value change also announces
    // the value tree.
    announceTree(treeOfBranch(branch));
}

// branch decides whether which holds a Branch or a Tree value, since both share the int field.
bool DeviceDataPrivate::isSubscribed(bool branch, int which) const
{
    for (const Subscription& subscription : subscriptions) {
        if (subscription.branch == branch && subscription.which == which)
            return true;
    }
    return false;
}

QVariant DeviceDataPrivate::logged(const QVariant& value) const
{
    // A node whose own name is secret has its whole value masked; otherwise only the entries under
    // secret keys are.
    return isSecretName(q_ptr->objectName()) ? QVariant(maskedValue) : maskSecretEntries(value);
}

void DeviceDataPrivate::deleteSubtree(DeviceData* node)
{
    // Children go before their parent.
    const QList<DeviceData*> children = node->childNodes();
    for (DeviceData* child : children)
        deleteSubtree(child);
    // Deletion happens at once, so no pointer into the removed subtree may be used after this
    // returns.
    delete node;
}

// Sets one content key and returns true only when it changed. Keys the schema did not put in
// content are refused, as is ts-mod-value outside loading. Two map-like values are merged, and
// anything else replaces the old value. *flush can be set here but is never cleared.
bool DeviceDataPrivate::merge(const QString& key, const QVariant& value, bool* flush)
{
    const QString name = q_ptr->objectName();
    if (!content.contains(key)) {
        qCDebug(lcDeviceData) << name << " doesn't contain " << key;
        return false;
    }
    const bool isLoading = loading();
    // Outside loading, the value's modification time is set only by this method.
    if (!isLoading && key == TreeKeyText::TsModValue) {
        qCDebug(lcDeviceData) << name << " cannot change " << key << " from outside";
        return false;
    }
    const QVariant old = content.value(key);
    // An equal value is no change, so nothing is logged, stamped, stored or announced.
    if (old == value)
        return false;

    if (MappingHelper::isMapLike(old) && MappingHelper::isMapLike(value)) {
        qCDebug(lcDeviceData) << name << " map " << key << " merge " << logged(old) << " with "
                              << logged(value);
        content.insert(key, MappingHelper::mergeMaps(old.toMap(), value.toMap()));
    } else {
        // With config delta 5, a value going from 100 to 103 differs by 3 and is dropped, while
        // 100 to 105 is taken because 5 is not greater than 5. If delta, old or new does not
        // convert to a number, only equality decides.
        if (key == TreeKeyText::Value) {
            const QVariant config = content.value(TreeKeyText::Config);
            const QVariantMap configMap = MappingHelper::isMapLike(config) ? config.toMap() : QVariantMap();
            const auto delta = configMap.constFind(QStringLiteral("delta"));
            if (delta != configMap.cend()) {
                bool deltaOk = false;
                bool oldOk = false;
                bool newOk = false;
                const double deltaValue = delta.value().toDouble(&deltaOk);
                const double oldNumber = old.toDouble(&oldOk);
                const double newNumber = value.toDouble(&newOk);
                if (deltaOk && oldOk && newOk && deltaValue > std::abs(oldNumber - newNumber)) {
                    // A secret node's bounds are masked in the log as well.
                    if (isSecretName(name))
                        qCDebug(lcDeviceData)
                            << name << " didn't change because the diff is smaller than the delta "
                            << deltaValue << " max " << maskedValue << " min " << maskedValue;
                    else
                        qCDebug(lcDeviceData)
                            << name << " didn't change because the diff is smaller than the delta "
                            << deltaValue << " max " << std::max(oldNumber, newNumber) << " min "
                            << std::min(oldNumber, newNumber);
                    return false;
                }
            }
        }
        qCDebug(lcDeviceData) << name << " value " << key << " change from " << logged(old) << " to "
                              << logged(value);
        content.insert(key, value);
    }

    // Loaded values are kept as stored: no new timestamp and no writeStorage call.
    if (!isLoading) {
        if (key == TreeKeyText::Value) {
            // The stamp is set only when the schema gave the node that key; writeStorage gets the
            // incoming value, not a merged one.
            if (content.contains(TreeKeyText::TsModValue))
                content.insert(TreeKeyText::TsModValue, now());
            q_ptr->writeStorage(value);
        } else if (key == TreeKeyText::Transaction && content.contains(TreeKeyText::TsModTransaction)) {
            content.insert(TreeKeyText::TsModTransaction, now());
        }
    }
    // This check is not tied to loading, so a loaded value can ask for a flush too.
    if (key == TreeKeyText::Value) {
        const QVariant config = content.value(TreeKeyText::Config);
        if (MappingHelper::isMapLike(config)) {
            const QVariant flushEntry = config.toMap().value(QStringLiteral("flush"));
            // Only a flush entry that converts to true counts.
            if (flushEntry.canConvert<bool>() && flushEntry.toBool()) {
                qCDebug(lcDeviceData) << name << " shall be flushed";
                *flush = true;
            }
        }
    }
    return true;
}

bool DeviceDataPrivate::setBranch(DeviceData::Branch branch, const QVariant& value, bool* flush)
{
    const QString key = branchName(branch);
    // An empty branch name ends the call here, so merge never sees an empty key.
    if (key.isEmpty() || !merge(key, value, flush))
        return false;
    announceBranch(branch);
    return true;
}

// Applies this node's slice of a tree, given as {name: entry}. Child entries recurse with the same
// outcome, so changed and flush gather over the whole subtree. Each changed node announces its own
// tree once, after all of its keys are merged.
void DeviceDataPrivate::apply(DeviceData::Tree tree, const QVariant& value, Outcome* outcome)
{
    Outcome own;
    const bool mapLike = MappingHelper::isMapLike(value);
    const QVariantMap map = mapLike ? value.toMap() : QVariantMap();

    // Meta {"x": {...}} renames a node called "y" to "x"; when several keys are present, only the
    // first in key order counts.
    if (tree == DeviceData::TreeMeta && !map.isEmpty() && map.firstKey() != q_ptr->objectName()) {
        q_ptr->setObjectName(map.firstKey());
        own.changed = true;
    }

    const auto entryIt = map.constFind(q_ptr->objectName());
    const bool hasEntry = entryIt != map.cend() && MappingHelper::isMapLike(entryIt.value());
    if (hasEntry) {
        const QVariantMap entry = entryIt.value().toMap();
        for (auto it = entry.cbegin(); it != entry.cend(); ++it) {
            // Invalid and null entries are skipped, so a null value cannot clear a key.
            if (!it.value().isValid() || it.value().isNull())
                continue;
            if (it.key() == TreeKeyText::Children) {
                applyChildren(tree, it.value(), &own);
            } else if (merge(it.key(), it.value(), &own.flush)) {
                own.changed = true;
            }
        }
    }

    // A node that receives its meta and still has no id gets a new braced uuid, which also lets
    // its trees be stored.
    if (tree == DeviceData::TreeMeta && hasEntry && id().isEmpty() &&
        setBranch(DeviceData::BranchId, QUuid::createUuid().toString(), &own.flush))
        own.changed = true;

    if (own.changed)
        announceTree(tree);
    *outcome |= own;
}

void DeviceDataPrivate::applyChildren(DeviceData::Tree tree, const QVariant& value, Outcome* outcome)
{
    if (!MappingHelper::isMapLike(value))
        return;
    const QVariantMap children = value.toMap();
    // Only the meta tree adds or renames children: for the others they are looked up once.
    QHash<QString, QPointer<DeviceData>> byName;
    if (tree != DeviceData::TreeMeta) {
        for (QObject* object : q_ptr->children()) {
            auto* node = qobject_cast<DeviceData*>(object);
            // When names repeat, the first child with that name receives the entries.
            if (node && !byName.contains(node->objectName()))
                byName.insert(node->objectName(), node);
        }
    }
    for (auto it = children.cbegin(); it != children.cend(); ++it) {
        const QString& key = it.key();
        // Entries that are not maps cannot describe a node and are skipped.
        if (!it.value().isValid() || !MappingHelper::isMapLike(it.value()))
            continue;
        const QVariantMap entry = it.value().toMap();
        QString type;
        if (tree == DeviceData::TreeMeta) {
            const auto typeIt = entry.constFind(TreeKeyText::Type);
            // In the meta tree, an entry without a type that converts to a string is skipped and
            // creates nothing.
            if (typeIt == entry.cend() || !typeIt.value().canConvert<QString>())
                continue;
            type = typeIt.value().toString();
        }
        // The entry is wrapped under the child's name, the {name: entry} form that apply and the
        // node constructors read.
        const QVariantMap meta{{key, entry}};

        DeviceData* child = tree == DeviceData::TreeMeta ? directChild(key) : byName.value(key).data();
        if (!child) {
            if (tree == DeviceData::TreeMeta && key.isEmpty()) {
                qCWarning(lcDeviceData) << "a child without a name is not created";
            } else if (tree == DeviceData::TreeMeta) {
                if (createChild(nodeClass(type), meta))
                    outcome->changed = true;
            } else {
                // Config, value and transaction entries for unknown children are dropped; only
                // meta creates nodes.
                qCWarning(lcDeviceData) << "no child " << key << "is found, create by set meta";
            }
            continue;
        }

        // A meta type that differs from the child's class name replaces the child: the old node is
        // renamed aside and a new node of the type is built from the entry.
        if (tree == DeviceData::TreeMeta && type != child->typeName()) {
            // A type that cannot be made leaves the existing node as it is.
            const QMetaObject* newClass = nodeClass(type);
            if (!newClass)
                continue;
            qCWarning(lcDeviceData) << "new child is created type is different" << child->typeName() << type;
            // Only the node replaced last is kept.
            const QString replacedName = QStringLiteral("%1_override_by_type_change").arg(key);
            // For child "a", an earlier "a_override_by_type_change" is deleted before "a" takes
            // that name.
            while (DeviceData* earlier = directChild(replacedName))
                deleteSubtree(earlier);
            child->setObjectName(replacedName);
            if (createChild(newClass, meta))
                outcome->changed = true;
            continue;
        }

        // Matching types recurse into the existing child, which adds to the same outcome.
        DeviceDataPrivate::get(child)->apply(tree, meta, outcome);
    }
}

DeviceData* DeviceDataPrivate::directChild(const QString& name) const
{
    for (QObject* object : q_ptr->children()) {
        auto* node = qobject_cast<DeviceData*>(object);
        if (node && node->objectName() == name)
            return node;
    }
    return nullptr;
}

// The type is looked up as its registered pointer name, so type X is found as "X *". An
// unregistered name yields null without a warning; a registered class that is not a node yields
// null with one.
const QMetaObject* DeviceDataPrivate::nodeClass(const QString& type)
{
    const QByteArray typeName = QStringLiteral("%1 *").arg(type).toUtf8();
    const int typeId = QMetaType::type(typeName.constData());
    if (typeId == QMetaType::UnknownType)
        return nullptr;
    const QMetaObject* metaObject = QMetaType::metaObjectForType(typeId);
    if (!metaObject || !metaObject->inherits(&DeviceData::staticMetaObject)) {
        qCWarning(lcDeviceData) << "type" << type << "is not a node class, the node is not created";
        return nullptr;
    }
    return metaObject;
}

DeviceData* DeviceDataPrivate::createChild(const QMetaObject* nodeClass, const QVariantMap& meta)
{
    if (!nodeClass)
        return nullptr;
    // newInstance needs an invokable constructor taking these three argument types; the child is
    // parented here and shares this node's storages.
    QObject* object = nodeClass->newInstance(Q_ARG(QVariantMap, meta), Q_ARG(DeviceData*, q_ptr),
                                             Q_ARG(StoragesList, storages));
    auto* node = qobject_cast<DeviceData*>(object);
    if (!node) {
        // An object that is not a node is deleted at once, so no stray child is left under this
        // node.
        delete object;
        qCWarning(lcDeviceData) << "type" << nodeClass->className()
                                << "cannot be constructed as a node, the node is not created";
        return nullptr;
    }
    return node;
}

// A record from readStorage wins. Otherwise the in-memory value is returned, filtered by its
// ts-mod-value.
QVariant DeviceDataPrivate::valueSince(const QDateTime& since)
{
    const QVariant recorded = q_ptr->readStorage(since);
    if (recorded.isValid())
        return recorded;
    return timeRule(TreeKeyText::TsModValue, TreeKeyText::Value, since);
}

// If since is 12:00 and the time key holds 11:59, the value is hidden. A time of zero, a missing
// or non-numeric time, or an invalid since returns the value as it is.
QVariant DeviceDataPrivate::timeRule(const QString& timeKey, const QString& valueKey,
                                     const QDateTime& since) const
{
    const auto valueIt = content.constFind(valueKey);
    if (valueIt == content.cend())
        return {};
    if (since.isValid()) {
        const auto timeIt = content.constFind(timeKey);
        if (timeIt != content.cend()) {
            bool ok = false;
            const qint64 time = timeIt.value().toLongLong(&ok);
            if (ok && time > 0 && time < since.toMSecsSinceEpoch())
                return {};
        }
    }
    return valueIt.value();
}

StorageProvider* DeviceDataPrivate::storeTarget(DeviceData::Tree tree) const
{
    // Trees go to the first storage only for a node with an id and a known tree.
    StorageProvider* store = storages.value(0, nullptr);
    if (id().isEmpty() || treeName(tree).isEmpty())
        return nullptr;
    return store;
}

StorageProvider* DeviceDataPrivate::valueRecordStore() const
{
    // Value records need the second storage, a config "cache" entry that converts to true, and an
    // id.
    StorageProvider* store = storages.value(1, nullptr);
    if (!store)
        return nullptr;
    const QVariant config = content.value(TreeKeyText::Config);
    if (!MappingHelper::isMapLike(config))
        return nullptr;
    const QVariantMap configMap = config.toMap();
    const auto cache = configMap.constFind(QStringLiteral("cache"));
    if (cache == configMap.cend() || !cache.value().canConvert<bool>() || !cache.value().toBool())
        return nullptr;
    return id().isEmpty() ? nullptr : store;
}

QVariant DeviceDataPrivate::readValueRecord(const QDateTime& since) const
{
    StorageProvider* store = valueRecordStore();
    // readBlocking waits for the store's answer in the calling thread.
    return store ? store->readBlocking(id(), {}, QVariant(since)) : QVariant();
}

void DeviceDataPrivate::writeValueRecord(const QVariant& value) const
{
    if (StorageProvider* store = valueRecordStore())
        store->write(id(), value);
}

void DeviceDataPrivate::subscribeTree(DeviceData::Tree tree, const QObject* context,
                                      const ContextCallback& target, const DeviceData::TreeCallback& callback)
{
    // Dead entries are pruned on every subscribe, so contexts that have gone away do not pile up.
    dropDeadSubscriptions();
    subscriptions.append({false, int(tree), context, target, callback, {}});
}

void DeviceDataPrivate::subscribeBranch(DeviceData::Branch branch, const QObject* context,
                                        const ContextCallback& target,
                                        const DeviceData::BranchCallback& callback)
{
    dropDeadSubscriptions();
    subscriptions.append({true, int(branch), context, target, {}, callback});
}

// Removes every tree subscription, or every branch subscription, that the context has on this
// node, whatever tree or branch it was for, and returns whether any went.
bool DeviceDataPrivate::unsubscribe(bool branch, const QObject* context)
{
    bool removed = false;
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        if (it->branch == branch && it->context == context) {
            it = subscriptions.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    dropDeadSubscriptions();
    return removed;
}

void DeviceDataPrivate::dropDeadSubscriptions()
{
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        if (!it->target.isAlive())
            it = subscriptions.erase(it);
        else
            ++it;
    }
}

// --- DeviceData ----------------------------------------------------------------------------------

DeviceData::DeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages,
                       const QString& contentType)
    : DeviceData(*new DeviceDataPrivate, meta, parent, storages, contentType)
{}

// classList is ["DeviceData"], or ["DeviceData", contentType] for another type. The schema for
// those classes gives the initial content keys, and these are the only keys merge accepts later.
DeviceData::DeviceData(DeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                       const StoragesList& storages, const QString& contentType)
    : QObject(parent)
    , d_ptr(&dd)
{
    Q_D(DeviceData);
    d->q_ptr = this;
    d->setParent(this);
    d->storages = storages;
    const QString baseClass = QStringLiteral("DeviceData");
    d->classList = contentType.isEmpty() || contentType == baseClass ? QStringList{baseClass}
                                                                     : QStringList{baseClass, contentType};
    d->content = DeviceDataSchema::loadDeviceDataSchema(d->classList, TreeKeyText::Content);
    d->content.insert(TreeKeyText::Type, contentType);

    // The meta is applied before the parent connections below exist, so building a node and its
    // children reports nothing up the chain.
    setTree(TreeMeta, meta);

    if (parent) {
        connect(this, &DeviceData::treeChangeCompleted, parent, &DeviceData::notifyParentOfTreeChange);
        connect(this, &DeviceData::branchChangeCompleted, parent, &DeviceData::notifyParentOfBranchChange);
        connect(this, &DeviceData::flush, parent, &DeviceData::flush);
    }
}

DeviceData::~DeviceData() = default;

// The class name, compared with a meta entry's type to decide whether a child must be replaced.
QString DeviceData::typeName() const
{
    return QString::fromLatin1(metaObject()->className());
}

void DeviceData::storeTree(DeviceData::Tree tree)
{
    Q_D(DeviceData);
    if (d->storeTarget(tree))
        storeTreeContent(tree, this->tree(tree));
}

void DeviceData::storeTreeContent(DeviceData::Tree tree, const QVariantMap& content)
{
    Q_D(DeviceData);
    StorageProvider* store = d->storeTarget(tree);
    if (!store)
        return;
    // The key is the id, a dash and the tree's key in lower case; a failed write is only logged,
    // with the store's code.
    const QString key = QStringLiteral("%1-%2").arg(d->id(), DeviceDataPrivate::treeName(tree).toLower());
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(content)).toJson(QJsonDocument::Compact);
    store->write(key, QVariant(json), this, [key](const int& code) {
        qCWarning(lcDeviceData) << "Storing the tree" << key << "failed with code" << code;
    });
}

// A non-empty id reads another node's record. A missing record, or JSON that is not an object,
// changes nothing.
void DeviceData::loadTree(DeviceData::Tree tree, const QString& id)
{
    Q_D(DeviceData);
    const QString recordId = id.isEmpty() ? d->id() : id;
    StorageProvider* store = d->storages.value(0, nullptr);
    const QString name = DeviceDataPrivate::treeName(tree);
    if (recordId.isEmpty() || !store || name.isEmpty())
        return;
    const QVariant record = store->readBlocking(QStringLiteral("%1-%2").arg(recordId, name.toLower()));
    if (!record.isValid())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(record.toByteArray());
    if (!document.isObject())
        return;
    // The scope keeps loading on for the whole setTree, so stored ts-mod-value keys are accepted
    // and no timestamps or storage writes are made.
    LoadingScope scope(d->loadingDepth);
    setTree(tree, document.object().toVariantMap());
}

QVariant DeviceData::readStorage(const QDateTime& since)
{
    // Gives nothing here, so valueSince falls back to the in-memory value.
    Q_UNUSED(since)
    return {};
}

void DeviceData::writeStorage(const QVariant& value)
{
    Q_UNUSED(value)
}

DeviceData* DeviceData::find(const QString& path)
{
    return find(MappingHelper::splitPath(path));
}

// The path may or may not start with this node's name: for a node "r", both ["r","a"] and ["a"]
// find child "a", and ["r"] alone returns this node. Children with the same name are tried in
// order until one matches.
DeviceData* DeviceData::find(const QStringList& path)
{
    if (path.isEmpty())
        return nullptr;
    if (path.size() == 1 && path.first() == objectName())
        return this;
    QStringList rest = path;
    if (rest.first() == objectName())
        rest.removeFirst();
    if (rest.isEmpty())
        return nullptr;
    for (DeviceData* child : childNodes()) {
        if (child->objectName() != rest.first())
            continue;
        if (DeviceData* found = child->find(rest))
            return found;
    }
    return nullptr;
}

QVariant DeviceData::data(DeviceData::Branch branch, const QDateTime& since)
{
    Q_D(DeviceData);
    const QString key = DeviceDataPrivate::branchName(branch);
    if (key.isEmpty() || !d->content.contains(key))
        return {};
    // since filters only the value and transaction branches; the other branches ignore it.
    if (since.isValid() && branch == BranchValue)
        return d->valueSince(since);
    if (since.isValid() && branch == BranchTransaction)
        return d->timeRule(TreeKeyText::TsModTransaction, TreeKeyText::Transaction, since);
    return d->content.value(key);
}

QVariant DeviceData::data(const QString& path, DeviceData::Branch branch, const QDateTime& since)
{
    DeviceData* node = find(path);
    return node ? node->data(branch, since) : QVariant();
}

// Only a real change emits branchChangeCompleted, which climbs to the parents, followed by flush
// when merge asked for it.
void DeviceData::setData(DeviceData::Branch branch, const QVariant& value)
{
    Q_D(DeviceData);
    bool flushAsked = false;
    if (!d->setBranch(branch, value, &flushAsked))
        return;
    emit branchChangeCompleted(branch);
    if (flushAsked)
        emit flush();
}

void DeviceData::setData(const QString& path, DeviceData::Branch branch, const QVariant& value)
{
    if (DeviceData* node = find(path))
        node->setData(branch, value);
}

// Returns {name: node} built by the schema from a copy of the content and each child's own entry.
// A node without a name yields an empty map.
QVariantMap DeviceData::tree(DeviceData::Tree tree, const QDateTime& since)
{
    Q_D(DeviceData);
    const QString scope = DeviceDataPrivate::treeName(tree);
    if (objectName().isEmpty() || scope.isEmpty())
        return {};
    QVariantMap content = d->content;
    if (since.isValid()) {
        if (content.contains(TreeKeyText::Value)) {
            const QVariant value = d->valueSince(since);
            content.insert(TreeKeyText::Value, value);
            // An empty list counts as no value, just like an invalid one, and also blanks
            // ts-mod-value.
            const bool emptyList = value.canConvert<QVariantList>() && value.toList().isEmpty();
            if ((!value.isValid() || emptyList) && content.contains(TreeKeyText::TsModValue))
                content.insert(TreeKeyText::TsModValue, QVariant());
        }
        if (content.contains(TreeKeyText::Transaction)) {
            const QVariant transaction =
                d->timeRule(TreeKeyText::TsModTransaction, TreeKeyText::Transaction, since);
            content.insert(TreeKeyText::Transaction, transaction);
            if (!transaction.isValid() && content.contains(TreeKeyText::TsModTransaction))
                content.insert(TreeKeyText::TsModTransaction, QVariant());
        }
    }
    QVariantMap children;
    for (DeviceData* child : childNodes()) {
        const QString childName = child->objectName();
        // Each child contributes only the entry under its own name, with the same since.
        children.insert(childName, child->tree(tree, since).value(childName).toMap());
    }
    return DeviceDataSchema::createTreeNode(objectName(), children, d->classList, scope, content);
}

QVariantMap DeviceData::tree(const QString& path, DeviceData::Tree tree, const QDateTime& since)
{
    DeviceData* node = find(path);
    return node ? node->tree(tree, since) : QVariantMap();
}

// Each direct child is filtered by its own config update time, or by this node's when the child
// has none; this node's own content is left out. A child with update time T therefore contributes
// values changed at or after T.
QVariantMap DeviceData::treeSinceUpdate(DeviceData::Tree tree)
{
    Q_D(DeviceData);
    const auto updateTime = [](const DeviceData* node) {
        const QVariantMap config = DeviceDataPrivate::get(node)->content.value(TreeKeyText::Config).toMap();
        const auto time = config.constFind(TreeKeyText::UpdateTime);
        bool ok = false;
        // A missing or non-numeric update time gives an invalid time, so the parent's time is
        // used.
        const qint64 ms = time == config.cend() ? 0 : time.value().toLongLong(&ok);
        return ok ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime();
    };
    const QString scope = DeviceDataPrivate::treeName(tree);
    if (scope.isEmpty())
        return {};
    const QDateTime own = updateTime(this);
    QVariantMap children;
    for (DeviceData* child : childNodes()) {
        const QDateTime childTime = updateTime(child);
        const QVariantMap childTree = child->tree(tree, childTime.isValid() ? childTime : own);
        for (auto it = childTree.cbegin(); it != childTree.cend(); ++it)
            children.insert(it.key(), it.value());
    }
    return DeviceDataSchema::createTreeNode(objectName(), children, d->classList, scope, {});
}

void DeviceData::setTree(DeviceData::Tree tree, const QVariant& value)
{
    Q_D(DeviceData);
    if (DeviceDataPrivate::treeName(tree).isEmpty())
        return;
    DeviceDataPrivate::Outcome outcome;
    d->apply(tree, value, &outcome);
    // Nothing is emitted when no key anywhere in the subtree changed.
    if (!outcome.changed)
        return;
    emit treeChangeCompleted(tree);
    if (outcome.flush)
        emit flush();
}

void DeviceData::setTree(const QString& path, DeviceData::Tree tree, const QVariant& value)
{
    if (DeviceData* node = find(path))
        node->setTree(tree, value);
}

// A null context subscribes nothing.
void DeviceData::observe(DeviceData::Tree tree, const QString& path, QObject* context, TreeCallback callback)
{
    if (!context)
        return;
    // The guard is made here, in the caller's thread, where the context lives.
    observe(tree, path, ContextCallback(context), context, std::move(callback));
}

void DeviceData::observe(DeviceData::Tree tree, const QString& path, const ContextCallback& target,
                         const QObject* context, TreeCallback callback)
{
    if (!context || !callback)
        return;
    const auto subscribe = [this, tree, path, context, target, callback]() {
        if (DeviceData* node = find(path))
            DeviceDataPrivate::get(node)->subscribeTree(tree, context, target, callback);
    };
    // From another thread the subscription is queued to the node's thread and exists only once
    // that call has run.
    if (QThread::currentThread() == thread())
        subscribe();
    else
        QMetaObject::invokeMethod(this, subscribe, Qt::QueuedConnection);
}

void DeviceData::observe(DeviceData::Branch branch, const QString& path, QObject* context,
                         BranchCallback callback)
{
    if (!context || !callback)
        return;
    // Unlike the tree version, the branch version builds its guard inside this call, in the
    // caller's thread.
    const ContextCallback target(context);
    const auto subscribe = [this, branch, path, context, target, callback]() {
        if (DeviceData* node = find(path))
            DeviceDataPrivate::get(node)->subscribeBranch(branch, context, target, callback);
    };
    if (QThread::currentThread() == thread())
        subscribe();
    else
        QMetaObject::invokeMethod(this, subscribe, Qt::QueuedConnection);
}

bool DeviceData::unobserve(DeviceData::Tree tree, const QString& path, QObject* context)
{
    Q_UNUSED(tree)
    DeviceData* node = find(path);
    return node && DeviceDataPrivate::get(node)->unsubscribe(false, context);
}

bool DeviceData::unobserve(DeviceData::Branch branch, const QString& path, QObject* context)
{
    Q_UNUSED(branch)
    DeviceData* node = find(path);
    return node && DeviceDataPrivate::get(node)->unsubscribe(true, context);
}

void DeviceData::remove(const QString& path)
{
    Q_D(DeviceData);
    DeviceData* node = find(path);
    // The node itself cannot be removed, and an unknown path does nothing.
    if (!node || node == this)
        return;
    DeviceDataPrivate::deleteSubtree(node);
    // All four trees are announced on this node only; no completion signal goes to the parents.
    for (DeviceData::Tree tree : allTrees)
        d->announceTree(tree);
}

QList<DeviceData*> DeviceData::childNodes() const
{
    QList<DeviceData*> nodes;
    for (QObject* object : children()) {
        if (auto* node = qobject_cast<DeviceData*>(object))
            nodes.append(node);
    }
    return nodes;
}

StoragesList DeviceData::storages() const
{
    Q_D(const DeviceData);
    return d->storages;
}

void DeviceData::appendChild(DeviceData* node)
{
    if (!node)
        return;
    // A node cannot become a child of itself or of its own subtree.
    for (const QObject* ancestor = this; ancestor; ancestor = ancestor->parent()) {
        // Walking this node's ancestors stops a node from being moved under itself or its own
        // subtree.
        if (ancestor == node)
            return;
    }
    node->setParent(this);
}

void DeviceData::notifyParentOfTreeChange(DeviceData::Tree tree)
{
    Q_D(DeviceData);
    // Passing the completion on first lets it climb to the root while each level also announces
    // its tree.
    emit treeChangeCompleted(tree);
    d->announceTree(tree);
}

void DeviceData::notifyParentOfBranchChange(DeviceData::Branch branch)
{
    Q_D(DeviceData);
    if (DeviceDataPrivate::branchName(branch).isEmpty())
        return;
    // Branches announce before passing completion on, the reverse of the tree order, and an
    // unknown branch stops here.
    d->announceBranch(branch);
    emit branchChangeCompleted(branch);
}
