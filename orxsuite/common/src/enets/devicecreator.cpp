/*
 * Builds the data trees of a discovered device and takes a new Device through its start-up.
 * create() makes the device as a child of the creator and waits for its initialized signal. It
 * then writes the meta tree (the group skeleton merged with the discovery-value structure), marks
 * the device discovered, writes the five discovery values and stores the trees. Only then does it
 * detach the device and emit created(). The static helpers build the trees, and updateDevice can
 * also be called on its own.
 */
#include "enets/devicecreator.h"

#include <QStringList>
#include <QUuid>

#include "device/device.h"
#include "device/devicedataschema.h"
#include "device/devicestate.h"
#include "device/mappinghelper.h"

namespace {
// createDeviceDataTree takes one of these scopes as its first argument: meta for structure trees
// and value for value trees.
const QString metaScope = QStringLiteral("meta");
const QString valueScope = QStringLiteral("value");

// Settings, info, maintenance and dashboard share the group classes; messages and properties each
// get their own second class.
QVariantMap skeletonClasses()
{
    const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
    return {
        {QStringLiteral("settings"), group},
        {QStringLiteral("info"), group},
        {QStringLiteral("messages"),
         QStringList{QStringLiteral("DeviceData"), QStringLiteral("MessageDeviceData")}},
        {QStringLiteral("properties"),
         QStringList{QStringLiteral("DeviceData"), QStringLiteral("PropertyDeviceData")}},
        {QStringLiteral("maintenance"), group},
        {QStringLiteral("dashboard"), group},
    };
}

// These names cover every part of the flat keys used below; for example, internal_enets_mac splits
// into internal, enets and mac.
QVariantMap enetsClasses()
{
    const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
    const QStringList value{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    return {
        {QStringLiteral("internal"), group}, {QStringLiteral("enets"), group},
        {QStringLiteral("info"), group},     {QStringLiteral("ip"), value},
        {QStringLiteral("mac"), value},      {QStringLiteral("ref"), value},
        {QStringLiteral("sn"), value},       {QStringLiteral("name"), value},
    };
}
} // namespace

DeviceCreator::DeviceCreator(QObject* parent)
    : QObject(parent)
{}

// Only direct children are deleted, so a device already handed over has no parent and is left
// alone.
DeviceCreator::~DeviceCreator()
{
    // A device still starting reports to this creator from its own thread: it goes first.
    qDeleteAll(findChildren<Device*>(QString(), Qt::FindDirectChildrenOnly));
}

QVariantMap DeviceCreator::createInitialTree()
{
    return DeviceDataSchema::createDeviceDataTree(
        metaScope,
        {QStringLiteral("settings"), QStringLiteral("info"), QStringLiteral("messages"),
         QStringLiteral("properties"), QStringLiteral("maintenance"), QStringLiteral("dashboard")},
        skeletonClasses(), {});
}

QVariantMap DeviceCreator::createEnetsData(Device* device)
{
    if (!device)
        return {};
    // The device's uuid goes into the deviceData node as its id.
    return DeviceDataSchema::createDeviceDataTree(
        metaScope,
        {QStringLiteral("internal_enets_ip"), QStringLiteral("internal_enets_mac"),
         QStringLiteral("info_ref"), QStringLiteral("info_sn"), QStringLiteral("info_name")},
        enetsClasses(),
        {{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("id"), device->uuid().toString()}}}});
}

QVariantMap DeviceCreator::createValueData(const QString& flatKey, const QString& nodeName,
                                           const QVariant& value)
{
    // For example, ("info_sn", "sn", text) passes {sn: {value: text}} as the node data, in the
    // value scope.
    return DeviceDataSchema::createDeviceDataTree(
        valueScope, {flatKey}, enetsClasses(), {{nodeName, QVariantMap{{QStringLiteral("value"), value}}}});
}

void DeviceCreator::updateDevice(Device* device, const EnetsInformation& info, std::function<void()> callback)
{
    if (!device)
        return;
    const QList<QPair<QString, QPair<QString, QString>>> entries{
        {QStringLiteral("internal_enets_mac"), {QStringLiteral("mac"), info.hardwareAddress}},
        {QStringLiteral("internal_enets_ip"), {QStringLiteral("ip"), info.ipAddress}},
        {QStringLiteral("info_sn"), {QStringLiteral("sn"), info.sn}},
        {QStringLiteral("info_ref"), {QStringLiteral("ref"), info.ref}},
        {QStringLiteral("info_name"), {QStringLiteral("name"), info.name}},
    };
    QVariantMap values;
    // Each entry's tree is merged into the running map, so a single writeValues call carries all
    // five values; an empty field is written as empty text.
    for (const auto& entry : entries)
        values = MappingHelper::mergeMaps(
            values, createValueData(entry.first, entry.second.first, QVariant(entry.second.second)));
    // The callback is moved on and runs only when writeValues calls it.
    device->writeValues(values, device, std::move(callback));
}

void DeviceCreator::create(const EnetsInformation& info)
{
    // Ours until it is handed over with created(): a creator that goes first takes it along.
    auto* device = new Device(QUuid::createUuid(), QVariantMap(), this);
    device->setObjectName(
        QStringLiteral("Device %1, %2, %3").arg(device->uuid().toString(), info.name, info.ipAddress));
    // Built once here and captured by value, so the tree is still there when the initialized
    // signal arrives.
    const QVariantMap tree = MappingHelper::mergeMaps(createInitialTree(), createEnetsData(device));
    connect(
        device, &Device::initialized, this,
        [this, device, tree, info] {
            // Each step starts only after the previous one calls back. If one never does,
            // created() is not emitted and the device stays a child, deleted with the creator.
            device->writeMeta(tree, this, [this, device, info] {
                device->state()->setDiscovered(true);
                updateDevice(device, info, [this, device, info] {
                    // Whole in the stores before it is listed: a crash then keeps it with its serial.
                    device->storeTrees(this, [this, device, info] {
                        // Clearing the parent passes ownership to whoever receives created();
                        // after this the creator's destructor no longer touches the device.
                        device->setParent(nullptr);
                        emit created(device, info.sn);
                    });
                });
            });
        },
        Qt::QueuedConnection);
    // Started only after the connection is made, so an early initialized signal is not missed.
    device->start();
}
