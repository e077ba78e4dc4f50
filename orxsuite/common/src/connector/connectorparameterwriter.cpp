/*
 * Writes the connector's status values into the device's value tree. Each value has an
 * underscore-separated key whose parts become tree levels under deviceData; the empty tree for a
 * key is built once from the schema, and each call fills in the value. The constructor writes the
 * schema of all four keys as meta, then reads the stored connection flag. Until that read answers,
 * connection requests are only remembered, and the answer triggers one write of the last request.
 */
#include "connector/connectorparameterwriter.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QPointer>
#include <QVariant>

#include "device/abstractdevice.h"
#include "device/devicedataschema.h"
#include "device/mappinghelper.h"

namespace {
// Each underscore starts a level, so this key becomes
// deviceData/children/dashboard/children/connector/children/isConnected in valueTree.
const QString isConnectedKey = QStringLiteral("dashboard_connector_isConnected");
const QString connectedAtKey = QStringLiteral("dashboard_connector_connectedAt");
const QString lastValueKey = QStringLiteral("dashboard_connector_lastValueReceivedAt");
const QString deviceStateKey = QStringLiteral("info_deviceState");

// Schema classes by level name: the shared inner levels of the keys are groups, and the last parts
// are value nodes.
QVariantMap nodeClasses()
{
    const QStringList group{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};
    const QStringList value{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")};
    return {
        {QStringLiteral("dashboard"), group},   {QStringLiteral("connector"), group},
        {QStringLiteral("info"), group},        {QStringLiteral("isConnected"), value},
        {QStringLiteral("connectedAt"), value}, {QStringLiteral("lastValueReceivedAt"), value},
        {QStringLiteral("deviceState"), value},
    };
}

// Builds the sparse tree that sets one key's value; e.g. info_deviceState gives the path
// deviceData, children, info, children, deviceState. The cache is thread_local, so each thread has
// its own and no lock is needed.
QVariantMap valueTree(const QString& key, const QString& leaf, const QVariant& value)
{
    // The tree without the value is the same each time: made once, the value set into its leaf.
    thread_local QHash<QString, QVariantMap> emptyTrees;
    auto empty = emptyTrees.constFind(key);
    if (empty == emptyTrees.cend())
        empty = emptyTrees.insert(
            key, DeviceDataSchema::createDeviceDataTree(QStringLiteral("value"), {key}, nodeClasses(), {}));
    QStringList path{QStringLiteral("deviceData")};
    for (const QString& level : key.split(QLatin1Char('_')))
        path << QStringLiteral("children") << level;
    // leaf serves only this check, which release builds drop.
    Q_ASSERT(path.last() == leaf);
    QVariantMap node = MappingHelper::getMap(empty.value(), path);
    // Only a value the node's schema has is filled in.
    if (!node.contains(QStringLiteral("value")))
        return empty.value();
    node.insert(QStringLiteral("value"), value);
    return MappingHelper::setMap(empty.value(), path, node);
}
} // namespace

class ConnectorParameterWriterPrivate : public QObject
{
public:
    void writeConnectionState(bool isConnected);
    void write(const QVariantMap& tree);

    QPointer<AbstractDevice> device;
    // The value last asked for; invalid until the tree's value is known.
    QVariant lastConnected;
    // Set when the constructor's read of isConnected answers; until then setConnectionState only
    // stores wanted.
    bool treeRead = false;
    // False unless a request came before the read answered, so that answer then writes false.
    bool wanted = false;
};

void ConnectorParameterWriterPrivate::write(const QVariantMap& tree)
{
    // Nothing waits for the write: no answer is asked for.
    if (device)
        device->writeValues(tree, this, {});
}

void ConnectorParameterWriterPrivate::writeConnectionState(bool isConnected)
{
    // An invalid lastConnected (the tree held no bool and nothing was written yet) always writes;
    // e.g. a stored true and a request for true write nothing.
    if (lastConnected.isValid() && lastConnected.toBool() == isConnected)
        return;
    lastConnected = isConnected;
    // connectedAt is written only on a connect, so it keeps the latest connect time while
    // disconnected; the two trees go out as one write.
    QVariantMap tree = valueTree(isConnectedKey, QStringLiteral("isConnected"), isConnected);
    if (isConnected)
        tree = MappingHelper::mergeMaps(
            tree, valueTree(connectedAtKey, QStringLiteral("connectedAt"), QDateTime::currentDateTimeUtc()));
    write(tree);
}

ConnectorParameterWriter::ConnectorParameterWriter(AbstractDevice* device, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<ConnectorParameterWriterPrivate>())
{
    d->device = device;
    if (!device)
        return;
    const QStringList keys{isConnectedKey, connectedAtKey, lastValueKey, deviceStateKey};
    device->writeMeta(DeviceDataSchema::createDeviceDataTree(QStringLiteral("meta"), keys, nodeClasses(), {}),
                      d.get(), [] {});
    // The tree is read once; later requests compare with what was asked for last, as reads
    // would answer behind writes still queued.
    device->readValue(QStringLiteral("dashboard.connector.isConnected"), d.get(),
                      [this](const QVariant& value) {
                          // Runs once; e.g. with a stored true and no request made,
                          // writeConnectionState(false) writes false.
                          d->treeRead = true;
                          if (value.isValid() && value.canConvert<bool>())
                              d->lastConnected = value.toBool();
                          d->writeConnectionState(d->wanted);
                      });
}

ConnectorParameterWriter::~ConnectorParameterWriter() = default;

void ConnectorParameterWriter::updateLastValueReceivedTimestamp()
{
    // Milliseconds since the epoch in UTC, while connectedAt is written as a date-time.
    d->write(valueTree(lastValueKey, QStringLiteral("lastValueReceivedAt"),
                       QDateTime::currentDateTimeUtc().toMSecsSinceEpoch()));
}

void ConnectorParameterWriter::setConnectionState(bool isConnected)
{
    d->wanted = isConnected;
    if (d->treeRead)
        d->writeConnectionState(isConnected);
}

void ConnectorParameterWriter::setDeviceState(const QString& state)
{
    d->write(valueTree(deviceStateKey, QStringLiteral("deviceState"), state));
}
