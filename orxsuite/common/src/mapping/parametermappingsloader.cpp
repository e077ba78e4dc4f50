/*
 * Loads the parameter mapping table from a Qt resource once per process and turns it into
 * ParameterMapping entries for one device. The table's top-level keys are regular expressions
 * matched against the device type text, such as "0x0000002a" for a DEV_TYPE of 42. Each matching
 * section contributes all its entries, with cloud paths placed below the device data key. The
 * loader also adds the SerialNumber flag to an entry when one of its present properties ends in
 * "_sn".
 */
#include "mapping/parametermappingsloader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingkeys.h"
#include "mapping/mappingpaths.h"

namespace {

struct TableCache
{
    // The mutex guards the table across threads. The static local itself is initialised
    // thread-safely by C++.
    QMutex mutex;
    QVariantMap table;
};

TableCache& tableCache()
{
    static TableCache cache;
    return cache;
}

} // namespace

ParameterMappingsLoader::ParameterMappingsLoader(QObject* parent)
    : QObject(parent)
{}

ParameterMappingsLoader::~ParameterMappingsLoader() = default;

QString ParameterMappingsLoader::tableFile()
{
    return QStringLiteral("%1/%2.json").arg(QStringLiteral(":/mapping"), QStringLiteral("parameters"));
}

QVariantMap ParameterMappingsLoader::load()
{
    TableCache& cache = tableCache();
    // One lock for the check and the fill: concurrent first callers read the file once.
    QMutexLocker locker(&cache.mutex);
    // An empty table counts as not loaded, so a failed read, or a file holding an empty object, is
    // retried on the next call.
    if (!cache.table.isEmpty())
        return cache.table;

    QFile file(tableFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A parse error yields an empty object, so this call returns empty and the next call reads the
    // file again.
    cache.table = QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
    return cache.table;
}

QString ParameterMappingsLoader::deviceTypeText(const QVariantMap& data)
{
    // The pattern is anchored and case-insensitive, so it matches "dev_type" but not "DEV_TYPE_2".
    // The first such name in propertyNames order is used.
    static const QRegularExpression devType(QRegularExpression::anchoredPattern(QStringLiteral("DEV_TYPE")),
                                            QRegularExpression::CaseInsensitiveOption);
    QString text;
    const QStringList names = MappingPaths::propertyNames(data);
    for (const QString& name : names) {
        if (devType.match(name).hasMatch()) {
            text = MappingPaths::propertiesOf(data, name).value(TreeKeyText::Value).toString();
            break;
        }
    }
    bool ok = false;
    // Only decimal text parses. "42" becomes "0x0000002a", while "0x2A", empty text or a missing
    // property all give "0x00000000".
    uint type = text.toUInt(&ok, 10);
    if (!ok)
        type = 0;
    return QStringLiteral("0x%1").arg(type, 8, 16, QLatin1Char('0'));
}

QVector<ParameterMapping> ParameterMappingsLoader::mappingsFor(const QVariantMap& data)
{
    const QVariantMap table = load();
    const QStringList names = MappingPaths::propertyNames(data);
    const QString typeText = deviceTypeText(data);

    QVector<ParameterMapping> mappings;
    for (auto section = table.cbegin(); section != table.cend(); ++section) {
        // Section keys are unanchored, so "002a" also matches "0x0000002a". Invalid patterns are
        // skipped, and a device may match several sections, each adding its entries.
        const QRegularExpression pattern(section.key());
        if (!pattern.isValid() || !pattern.match(typeText).hasMatch())
            continue;
        const QVariantMap entries = section.value().toMap();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QVariantMap entry = it.value().toMap();
            QStringList behaviors = entry.value(MappingKeyText::Behavior).toStringList();
            const QStringList properties = entry.value(MappingKeyText::Properties).toStringList();
            for (const QString& property : properties) {
                // The name check ignores case and the suffix test lower-cases first, so a present
                // "MOTOR_SN" qualifies.
                if (names.contains(property, Qt::CaseInsensitive) &&
                    property.toLower().endsWith(QLatin1String("_sn")))
                    behaviors.append(MappingBehaviorText::SerialNumber);
            }
            behaviors.removeDuplicates();
            mappings.append(
                ParameterMapping(TreeKeyText::DeviceData + QLatin1Char('.') + it.key(), entry, behaviors));
        }
    }
    return mappings;
}
