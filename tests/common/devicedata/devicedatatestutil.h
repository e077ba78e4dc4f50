#pragma once

#include <memory>

#include <QSignalSpy>
#include <QStringList>

#include "eventwait.h"
#include "device/devicedata.h"
#include "storage/storageprovider.h"

// A started store of the given class, or null when it did not report ready in time.
template <typename Store> std::unique_ptr<Store> startStore(const QString& name)
{
    auto store = std::make_unique<Store>(name);
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    // A threaded store's signal is queued from its worker's thread; a volatile one emits at once.
    if (ready.isEmpty() && !ready.wait(10000))
        return nullptr;
    return store;
}

// Records the change signals of nodes as "name signal argument", in the order their slots run.
// The completion signals and flush of a node with a parent reach the parent before any slot
// connected later, so a log of nested nodes watches only the announcements.
class SignalLog
{
public:
    void watch(DeviceData* node, bool completions = true)
    {
        const auto add = [this, node](const QString& text) {
            entries << node->objectName() + " " + text;
        };
        QObject::connect(node, &DeviceData::treeChanged, node, [add](DeviceData::Tree tree) {
            add(QStringLiteral("treeChanged %1").arg(int(tree)));
        });
        QObject::connect(node, &DeviceData::branchChanged, node, [add](DeviceData::Branch branch) {
            add(QStringLiteral("branchChanged %1").arg(int(branch)));
        });
        if (!completions)
            return;
        QObject::connect(node, &DeviceData::treeChangeCompleted, node, [add](DeviceData::Tree tree) {
            add(QStringLiteral("treeChangeCompleted %1").arg(int(tree)));
        });
        QObject::connect(node, &DeviceData::branchChangeCompleted, node, [add](DeviceData::Branch branch) {
            add(QStringLiteral("branchChangeCompleted %1").arg(int(branch)));
        });
        QObject::connect(node, &DeviceData::flush, node, [add]() { add(QStringLiteral("flush")); });
    }

    QStringList entries;
};
