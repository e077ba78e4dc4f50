/*
 * Builds default content maps for data-tree nodes from JSON schema files in the resource folder,
 * and assembles a whole deviceData tree from keys split at underscores. The class-name overload of
 * loadDeviceDataSchema reads each file once per class and scope into a process-wide cache guarded
 * by a mutex. The list overload merges several classes' defaults and keeps a per-thread copy.
 * createTreeNode lays values over a node's defaults and adds the "Tree" class's defaults holding
 * the children. createDeviceDataTree nests one node per key level and wraps the merged levels in a
 * deviceData root.
 */
#include "device/devicedataschema.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>

#include "device/devicekeys.h"
#include "device/mappinghelper.h"

namespace {

// Shared by every thread; entries is read and written only while mutex is held.
struct SchemaCache
{
    QMutex mutex;
    QMap<QString, QVariantMap> entries;
};

SchemaCache& schemaCache()
{
    static SchemaCache cache;
    return cache;
}

QVariant nullValue()
{
    // JSON null becomes a variant holding a null pointer, unlike the invalid variant returned for
    // an undefined value.
    return QVariant::fromValue(nullptr);
}

// JSON to variants with every number as a double and null as a null pointer.
QVariant fromJson(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        QVariantList list;
        list.reserve(array.size());
        for (const QJsonValue& element : array)
            list.append(fromJson(element));
        return list;
    }
    case QJsonValue::Double:
        // Every JSON number becomes a double, so a schema default of 3 is handed on as 3.0.
        return value.toDouble();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Null:
        return nullValue();
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

bool inScope(const QVariantMap& propertySchema, const QString& scope)
{
    if (scope.isEmpty())
        return true;
    const QVariant scopes = propertySchema.value(TreeKeyText::Scope);
    // A property without a readable list of scopes belongs to every scope.
    if (!scopes.canConvert<QVariantList>())
        return true;
    const QVariantList list = scopes.toList();
    for (const QVariant& entry : list) {
        if (entry.toString() == scope)
            return true;
    }
    return false;
}

bool holdsStringList(const QVariant& value)
{
    return value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList;
}

} // namespace

QString DeviceDataSchema::schemaFolder()
{
    return QStringLiteral(":/DeviceData");
}

QVariantMap DeviceDataSchema::loadDeviceDataSchema(const QString& className, const QString& scope)
{
    SchemaCache& cache = schemaCache();
    QMutexLocker locker(&cache.mutex);

    const QString folder = schemaFolder();
    // For example, class "Tree" with an empty scope is cached under ":/DeviceData-Tree-".
    const QString key = QStringLiteral("%1-%2-%3").arg(folder, className, scope);
    const auto cached = cache.entries.constFind(key);
    if (cached != cache.entries.cend())
        return cached.value();

    QFile file(QStringLiteral("%1/%2.json").arg(folder, className));
    // A file that cannot be opened is not cached, so every later call tries to open it again.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Unparsable JSON gives an empty object, whose empty defaults are cached like any others.
    const QVariantMap defaults = schemaDefaults(fromJson(document.object()), scope);
    cache.entries.insert(key, defaults);
    return defaults;
}

QVariantMap DeviceDataSchema::loadDeviceDataSchema(const QStringList& classNames, const QString& scope)
{
    // Asked for each node whenever a tree is serialised: each thread keeps what it had, without
    // the shared cache's lock.
    thread_local QHash<QStringList, QHash<QString, QVariantMap>> known;
    QHash<QString, QVariantMap>& byScope = known[classNames];
    const auto found = byScope.constFind(scope);
    if (found != byScope.cend())
        return found.value();
    QVariantMap result;
    for (const QString& className : classNames)
        result = MappingHelper::mergeMaps(result, loadDeviceDataSchema(className, scope));
    // An empty result is not kept, so a list of classes without schemas goes back to the shared
    // cache on each call.
    if (!result.isEmpty())
        byScope.insert(scope, result);
    return result;
}

QVariantMap DeviceDataSchema::schemaDefaults(const QVariant& schema, const QString& scope)
{
    static const QString objectType = QStringLiteral("object");
    if (!MappingHelper::isMapLike(schema))
        return {};
    const QVariantMap schemaMap = schema.toMap();
    // Anything that is not an object schema with properties has no defaults.
    if (schemaMap.value(TreeKeyText::Type).toString() != objectType ||
        !schemaMap.contains(TreeKeyText::Properties))
        return {};

    const QVariantMap properties = schemaMap.value(TreeKeyText::Properties).toMap();
    QVariantMap defaults;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        // A single property whose schema is not a map empties the whole level, not just that
        // property.
        if (!MappingHelper::isMapLike(it.value()))
            return {};
        const QVariantMap propertySchema = it.value().toMap();
        if (!inScope(propertySchema, scope))
            continue;

        const QString type = propertySchema.value(TreeKeyText::Type).toString();
        if (type == QLatin1String("string") || type == QLatin1String("integer") ||
            type == QLatin1String("variantlist") || type == QLatin1String("number") ||
            type == QLatin1String("boolean")) {
            defaults.insert(it.key(), propertySchema.contains(TreeKeyText::Default)
                                          ? propertySchema.value(TreeKeyText::Default)
                                          : nullValue());
        } else if (type == objectType) {
            // A nested object recurses with the same scope. Properties outside the scope are left
            // out entirely, not set to null.
            defaults.insert(it.key(), schemaDefaults(propertySchema, scope));
        } else {
            // Any other type gets null as its default.
            defaults.insert(it.key(), nullValue());
        }
    }
    return defaults;
}

QVariantMap DeviceDataSchema::createTreeNode(const QString& name, const QVariantMap& children,
                                             const QStringList& classNames, const QString& scope,
                                             const QVariantMap& values)
{
    const QVariantMap content =
        MappingHelper::fillExisting(loadDeviceDataSchema(classNames, scope), values, false);
    thread_local const QStringList treeClass{QStringLiteral("Tree")};
    const QVariantMap tree = MappingHelper::fillExisting(loadDeviceDataSchema(treeClass, QString()),
                                                         {{TreeKeyText::Children, children}}, false);
    // The node is returned in the tree's shape, {name: {"children": ..., content keys}}, so that
    // callers can merge nodes side by side.
    return {{name, MappingHelper::mergeMaps(tree, content)}};
}

QVariantMap DeviceDataSchema::createDeviceDataTree(const QString& scope, const QStringList& keys,
                                                   const QVariant& classes, const QVariantMap& values,
                                                   int maxDepth)
{
    const QStringList baseClasses{QStringLiteral("DeviceData")};
    // classes is either one list for every level, a map from level name to list, or anything else,
    // which gives only the base class.
    const bool oneList = holdsStringList(classes);
    const bool perLevel = !oneList && MappingHelper::isMapLike(classes);
    const QVariantMap classMap = perLevel ? classes.toMap() : QVariantMap();

    const auto classesOf = [&](const QString& level) {
        if (oneList)
            return classes.toStringList();
        if (perLevel && classMap.contains(level))
            return classMap.value(level).toStringList();
        return baseClasses;
    };

    QVariantMap accumulated;
    for (const QString& key : keys) {
        // For example, "a_b_c" gives levels a, b and c. Empty parts are kept, so "a__b" has a
        // level with an empty name.
        QStringList levels = key.split(QLatin1Char('_'), Qt::KeepEmptyParts);
        // The levels past maxDepth are joined back into the last one. With maxDepth 2, "a_b_c"
        // gives a and "b_c"; with maxDepth 1 it stays "a_b_c". A maxDepth of 0 or less means no
        // limit.
        if (maxDepth > 0 && levels.size() > maxDepth) {
            const QString rest = levels.mid(maxDepth - 1).join(QLatin1Char('_'));
            levels = levels.mid(0, maxDepth - 1);
            levels.append(rest);
        }

        QVariantMap branch;
        // Built from the innermost level outward so that each node wraps the one below it. Values
        // are looked up by level name alone, so equal names at different depths share them.
        for (int i = levels.size() - 1; i >= 0; --i) {
            const QString& level = levels.at(i);
            branch = createTreeNode(level, branch, classesOf(level), scope, values.value(level).toMap());
        }
        // Keys with a common prefix merge into one subtree.
        accumulated = MappingHelper::mergeMaps(accumulated, branch);
    }

    // The root always uses only the base class, whatever classes says.
    return createTreeNode(TreeKeyText::DeviceData, accumulated, baseClasses, scope,
                          values.value(TreeKeyText::DeviceData).toMap());
}
