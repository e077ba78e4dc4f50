#pragma once

#include <functional>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "helpers/contextcallback.h"
#include "storage/storageprovider.h"

class DeviceDataPrivate;

// A node of a device's data tree. Its child QObjects of this class are its child nodes, its object
// name is its key in the tree. The content (branches and modification times) is read and written
// one tree at a time, as serialised maps {name: {"children": {...}, content keys...}}.
//
// A whole tree lives in one thread; only observe() may be called from another one.
class DeviceData : public QObject
{
    Q_OBJECT
public:
    enum Tree
    {
        TreeConfig = 0,
        TreeValue = 1,
        TreeMeta = 2,
        TreeTransaction = 3
    };
    Q_ENUM(Tree)
    enum Branch
    {
        BranchConfig = 0,
        BranchValue = 1,
        BranchProperties = 2,
        BranchId = 3,
        BranchType = 4,
        BranchTransaction = 5
    };
    Q_ENUM(Branch)

    using TreeCallback = std::function<void(DeviceData::Tree, const QVariantMap&)>;
    using BranchCallback = std::function<void(DeviceData::Branch, const QVariant&)>;

    Q_INVOKABLE explicit DeviceData(const QVariantMap& meta = QVariantMap(), DeviceData* parent = nullptr,
                                    StoragesList storages = StoragesList(),
                                    const QString& contentType = QStringLiteral("DeviceData"));
    ~DeviceData() override;

    // The class name of the node ("DeviceData", "GroupDeviceData", ...).
    virtual QString typeName() const;
    // Writes one whole tree of this node to the key-value store under "<id>-<tree name>".
    virtual void storeTree(DeviceData::Tree tree);
    // Writes content, the tree already serialised (as treeChanged hands it over), like storeTree.
    void storeTreeContent(DeviceData::Tree tree, const QVariantMap& content);
    // Reads one tree from the key-value store (the node's own id when id is empty) and applies it
    // in loading mode: modification times come from the record and nothing is recorded again.
    virtual void loadTree(DeviceData::Tree tree, const QString& id = QString());
    // The node's own record of values since a time; invalid when it keeps none.
    virtual QVariant readStorage(const QDateTime& since);
    // Records a newly accepted value.
    virtual void writeStorage(const QVariant& value);

    // The node at a dotted path of node names, beginning with this node's name or a child's.
    DeviceData* find(const QString& path);
    // The same with the names as a list, so that a name may contain a dot.
    DeviceData* find(const QStringList& path);

    // A since that is not valid means no time limit.
    QVariant data(DeviceData::Branch branch, const QDateTime& since = QDateTime());
    QVariant data(const QString& path, DeviceData::Branch branch, const QDateTime& since = QDateTime());
    void setData(DeviceData::Branch branch, const QVariant& value);
    void setData(const QString& path, DeviceData::Branch branch, const QVariant& value);

    QVariantMap tree(DeviceData::Tree tree, const QDateTime& since = QDateTime());
    QVariantMap tree(const QString& path, DeviceData::Tree tree, const QDateTime& since = QDateTime());
    // Each child limited to what changed since its own "updateTime" (else this node's).
    QVariantMap treeSinceUpdate(DeviceData::Tree tree);
    void setTree(DeviceData::Tree tree, const QVariant& value);
    void setTree(const QString& path, DeviceData::Tree tree, const QVariant& value);

    // Calls callback in the context's thread for every later change of that tree (branch) of the
    // node at path, while both the node and the context exist. Called from another thread, the
    // node is looked up and subscribed on the tree's thread, after the work already queued there.
    void observe(DeviceData::Tree tree, const QString& path, QObject* context, TreeCallback callback);
    void observe(DeviceData::Branch branch, const QString& path, QObject* context, BranchCallback callback);
    // The same with the delivery made by the caller in the context's thread; context only names
    // the subscription for unobserve and is never used otherwise.
    void observe(DeviceData::Tree tree, const QString& path, const ContextCallback& target,
                 const QObject* context, TreeCallback callback);
    // Removes every tree (branch) subscription of the node at path for the context.
    bool unobserve(DeviceData::Tree tree, const QString& path, QObject* context);
    bool unobserve(DeviceData::Branch branch, const QString& path, QObject* context);

    // Deletes the node at path with its subtree; a path naming this node does nothing.
    void remove(const QString& path);
    QList<DeviceData*> childNodes() const;
    StoragesList storages() const;
    // Adopts node as a child; its changes do not climb to this node.
    void appendChild(DeviceData* node);

signals:
    void treeChanged(DeviceData::Tree tree, const QVariantMap& content);
    // Comes with every treeChanged, also when nothing listens for that one: for listeners that
    // read the tree later, without its serialisation on each change.
    void treeModified(DeviceData::Tree tree);
    void treeChangeCompleted(DeviceData::Tree tree);
    void branchChanged(DeviceData::Branch branch, const QVariant& content);
    void branchChangeCompleted(DeviceData::Branch branch);
    void flush();

protected slots:
    void notifyParentOfTreeChange(DeviceData::Tree tree);
    void notifyParentOfBranchChange(DeviceData::Branch branch);

protected:
    DeviceData(DeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
               const StoragesList& storages, const QString& contentType);

    // A child QObject of the node, deleted with it.
    DeviceDataPrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(DeviceData)
    Q_DISABLE_COPY(DeviceData)
};
