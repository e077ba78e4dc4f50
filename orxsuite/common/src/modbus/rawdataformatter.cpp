/*
 * Builds device data trees from flat property records. Both public entry points go through format
 * and differ only in the tree scope, the node scope and how a record becomes a node: wrapped under
 * "properties", or taken as it is. format copies an empty tree for the tree scope, builds one node
 * per valid record on top of the node scope's schema defaults, and places all the nodes under
 * deviceData.children.properties.children in a single step.
 */
#include "modbus/rawdataformatter.h"

#include <QHash>
#include <QLoggingCategory>
#include <QStringList>

#include "device/devicedataschema.h"
#include "device/mappinghelper.h"

Q_LOGGING_CATEGORY(lcRawDataFormatter, "orx.rawDataFormatter")

namespace {
// Serves twice: as the classes of the tree's properties node and as the classes whose schema gives
// each node's defaults.
const QStringList nodeClasses{QStringLiteral("DeviceData"), QStringLiteral("PropertyDeviceData")};
} // namespace

QVariantMap RawDataFormatter::formatMetaValue(const QVariantList& records)
{
    // Each record is wrapped as {"properties": record}, so it fills the "properties" part of the
    // meta-value defaults.
    return format(QStringLiteral("type"), QStringLiteral("meta-value"), records,
                  [](const QVariantMap& record) {
                      return QVariantMap{{QStringLiteral("properties"), record}};
                  });
}

QVariantMap RawDataFormatter::formatValue(const QVariantList& records)
{
    return format(QStringLiteral("unknown"), QStringLiteral("value"), records,
                  [](const QVariantMap& record) { return record; });
}

QVariantMap RawDataFormatter::format(const QString& treeScope, const QString& nodeScope,
                                     const QVariantList& records, const Transformation& transformation)
{
    // The empty tree and the node defaults depend on the scopes only.
    thread_local QHash<QString, QVariantMap> emptyTrees;
    // Each thread builds the tree for a scope once and keeps it, so no lock is needed; every call
    // then copies it at the next step.
    auto tree = emptyTrees.constFind(treeScope);
    if (tree == emptyTrees.cend())
        tree = emptyTrees.insert(
            treeScope, DeviceDataSchema::createDeviceDataTree(treeScope, {QStringLiteral("properties")},
                                                              QVariant(nodeClasses), {}));
    QVariantMap out = tree.value();
    const QVariantMap defaults = DeviceDataSchema::loadDeviceDataSchema(nodeClasses, nodeScope);
    const QStringList childrenPath{QStringLiteral("deviceData"), QStringLiteral("children"),
                                   QStringLiteral("properties"), QStringLiteral("children")};
    // The nodes are gathered first and placed once: placing each one copies the tree.
    QVariantMap children = MappingHelper::getMap(out, childrenPath);
    // Maps a case-folded name to the spelling already used as a key, so that a record lands on an
    // existing node instead of adding a second one.
    QHash<QString, QString> spelling;
    for (auto it = children.cbegin(); it != children.cend(); ++it)
        spelling.insert(it.key().toCaseFolded(), it.key());
    for (const QVariant& record : records) {
        if (!MappingHelper::isMapLike(record)) {
            qCWarning(lcRawDataFormatter)
                << "Property Input contained a property that cannot be converted to map. Check your input!";
            continue;
        }
        const QVariantMap map = record.toMap();
        const QVariant name = map.value(QStringLiteral("name"));
        // Lists, maps and string lists are turned away even where canConvert would allow them, so
        // that only a single value becomes a key.
        if (!name.isValid() || !name.canConvert<QString>() || name.userType() == QMetaType::QVariantList
            || name.userType() == QMetaType::QVariantMap || name.userType() == QMetaType::QStringList) {
            qCWarning(lcRawDataFormatter) << "Trying to reformat property with no valid name. Check your input!";
            continue;
        }
        // Names match without regard to case, as on any path through the tree; a later record
        // replaces an earlier one of the same name.
        const QString key = spelling.value(name.toString().toCaseFolded(), name.toString());
        spelling.insert(key.toCaseFolded(), key);
        // The node starts from the node scope's defaults and is filled from the transformed
        // record.
        children.insert(key, MappingHelper::fillExisting(defaults, transformation(map), true));
    }
    out = MappingHelper::setMap(out, childrenPath, children);
    return out;
}
