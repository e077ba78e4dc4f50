#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// The built-in JSON schemas of the data tree node classes (":/DeviceData/<class>.json") and the
// builders of serialised nodes and default trees. Defaults are cached per (class, scope) for the
// life of the process behind one lock, so every function may run on any thread.
class DeviceDataSchema
{
public:
    static QString schemaFolder();

    // Defaults of one class for the scope (the empty scope selects every property); a class
    // without a schema file gives an empty map and is looked up again on the next call.
    static QVariantMap loadDeviceDataSchema(const QString& className, const QString& scope);
    // The defaults of the classes merged in list order, later classes winning.
    static QVariantMap loadDeviceDataSchema(const QStringList& classNames, const QString& scope);
    static QVariantMap schemaDefaults(const QVariant& schema, const QString& scope);

    // {name: node}: the defaults of the classes overlaid with values, next to "children".
    static QVariantMap createTreeNode(const QString& name, const QVariantMap& children,
                                      const QStringList& classNames, const QString& scope,
                                      const QVariantMap& values);
    // {"deviceData": root} with one branch per key, a key naming its levels joined by "_"
    // ("info_sn" is the node sn under info). classes is one class list for every level or a map
    // from level name to class list; values maps a level name to the values of its node. With
    // maxDepth above 0 a key gives at most that many levels, the deepest keeping the rest of the
    // key, underscores included.
    static QVariantMap createDeviceDataTree(const QString& scope, const QStringList& keys,
                                            const QVariant& classes, const QVariantMap& values,
                                            int maxDepth = -1);
};
