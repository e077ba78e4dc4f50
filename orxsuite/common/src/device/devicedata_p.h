#pragma once

#include <QDateTime>
#include <QList>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "device/devicedata.h"
#include "helpers/contextcallback.h"
#include "storage/storageprovider.h"

Q_DECLARE_LOGGING_CATEGORY(lcDeviceData)

class StorageProvider;

class DeviceDataPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(DeviceData)
public:
    // What an application of a tree did to a node (and below it).
    struct Outcome
    {
        bool changed = false;
        bool flush = false;
        Outcome& operator|=(const Outcome& other)
        {
            changed = changed || other.changed;
            flush = flush || other.flush;
            return *this;
        }
    };

    DeviceDataPrivate() = default;
    ~DeviceDataPrivate() override;

    static DeviceDataPrivate* get(DeviceData* node) { return node->d_func(); }
    static const DeviceDataPrivate* get(const DeviceData* node) { return node->d_func(); }

    static QString branchName(DeviceData::Branch branch);
    static QString treeName(DeviceData::Tree tree);
    // The tree announced when a branch changes ("id" and "type" announce the config tree).
    static DeviceData::Tree treeOfBranch(DeviceData::Branch branch);
    static qint64 now();

    QString id() const;
    // True while this node's tree is applying a stored tree.
    bool loading() const;

    // A value as the debug lines show it: masked under a secret name or key.
    QVariant logged(const QVariant& value) const;
    // Deletes a node with its subtree, each child before its parent.
    static void deleteSubtree(DeviceData* node);
    // The key-value store that keeps this node's trees; null when it has none or no id.
    StorageProvider* storeTarget(DeviceData::Tree tree) const;

    // Emits treeModified, then treeChanged with the whole tree and hands it to the tree's
    // subscriptions, serialising it only when anything listens for it.
    void announceTree(DeviceData::Tree tree);
    // Emits branchChanged with the branch's value, then announces the branch's tree.
    void announceBranch(DeviceData::Branch branch);

    // The merge rules; true when the content changed.
    bool merge(const QString& key, const QVariant& value, bool* flush);
    // Merges into a branch and announces it when it changed.
    bool setBranch(DeviceData::Branch branch, const QVariant& value, bool* flush);
    void apply(DeviceData::Tree tree, const QVariant& value, Outcome* outcome);
    void applyChildren(DeviceData::Tree tree, const QVariant& value, Outcome* outcome);
    DeviceData* directChild(const QString& name) const;
    // The node class of a "type" text; null (with a warning when the name is registered but is no
    // node class) when no node can be made of it.
    static const QMetaObject* nodeClass(const QString& type);
    DeviceData* createChild(const QMetaObject* nodeClass, const QVariantMap& meta);

    QVariant valueSince(const QDateTime& since);
    // The value, or invalid when its time is known and older than since.
    QVariant timeRule(const QString& timeKey, const QString& valueKey, const QDateTime& since) const;

    // The record of values of parameter and property nodes, in the volatile store under the id;
    // null unless the node's config asks for it.
    StorageProvider* valueRecordStore() const;
    QVariant readValueRecord(const QDateTime& since) const;
    void writeValueRecord(const QVariant& value) const;

    void subscribeTree(DeviceData::Tree tree, const QObject* context, const ContextCallback& target,
                       const DeviceData::TreeCallback& callback);
    void subscribeBranch(DeviceData::Branch branch, const QObject* context, const ContextCallback& target,
                         const DeviceData::BranchCallback& callback);
    bool unsubscribe(bool branch, const QObject* context);
    void dropDeadSubscriptions();

    DeviceData* q_ptr = nullptr;
    QStringList classList;
    QVariantMap content;
    StoragesList storages;
    int loadingDepth = 0;

    struct Subscription
    {
        bool branch = false;
        int which = 0;                    // the tree or branch
        const QObject* context = nullptr; // compared only, never dereferenced
        ContextCallback target;
        DeviceData::TreeCallback treeCallback;
        DeviceData::BranchCallback branchCallback;
    };
    bool isSubscribed(bool branch, int which) const;
    QList<Subscription> subscriptions;
};
