/*
 * Builds a CollectResult from a map; each read takes the current UTC time separately.
 */
#include "device/collectresult.h"

#include <QDateTime>

CollectResult::CollectResult(const QVariantMap& map)
    : unregistered(map.value(QStringLiteral("unregistered")).toStringList())
{
    const QVariantMap reads = map.value(QStringLiteral("registered")).toMap();
    for (auto it = reads.cbegin(); it != reads.cend(); ++it)
        registered.append(DeviceRead(QDateTime::currentDateTimeUtc(), {{it.key(), it.value().toMap()}}));
}
