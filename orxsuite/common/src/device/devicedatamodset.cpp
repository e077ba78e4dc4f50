/*
 * Reads the modification times of a device's cloud copy out of a reply map and turns the known
 * ones into a config tree of the root. The constructor fills each segment through timeOf, where a
 * missing key gives NoTime. toMap then skips those segments and writes each remaining time into
 * its segment's child.
 */
#include "device/devicedatamodset.h"

#include <QString>

#include "device/mappinghelper.h"

namespace {

const int modSetTypeId = qRegisterMetaType<DeviceDataModSet>("DeviceDataModSet");

quint64 timeOf(const QVariantMap& reply, const char* key)
{
    const auto it = reply.constFind(QLatin1String(key));
    // A key that is present but does not convert to a number gives 0 through toULongLong, not
    // NoTime.
    return it == reply.cend() ? DeviceDataModSet::NoTime : it.value().toULongLong();
}

} // namespace

DeviceDataModSet::DeviceDataModSet(const QVariantMap& reply)
    : m_settings(timeOf(reply, "ts_settings_mod"))
    , m_messages(timeOf(reply, "ts_messages_mod"))
    , m_info(timeOf(reply, "ts_info_mod"))
    , m_properties(timeOf(reply, "ts_properties_mod"))
    , m_maintenance(timeOf(reply, "ts_maintenance_mod"))
    , m_dashboard(timeOf(reply, "ts_dashboard_mod"))
{}

DeviceDataModSet DeviceDataModSet::fromVariantMap(const QVariantMap& reply)
{
    return DeviceDataModSet(reply);
}

QVariantMap DeviceDataModSet::toMap() const
{
    const QList<QPair<const char*, quint64>> segments{
        {"settings", m_settings},       {"info", m_info},
        {"messages", m_messages},       {"properties", m_properties},
        {"maintenance", m_maintenance}, {"dashboard", m_dashboard}};
    QVariantMap result;
    for (const auto& segment : segments) {
        if (segment.second == NoTime)
            continue;
        const QString path =
            QStringLiteral("deviceData.children.%1.config.updateTime").arg(QLatin1String(segment.first));
        // For example, settings at 5000 sets deviceData.children.settings.config.updateTime to
        // 5000. A segment left at NoTime writes nothing.
        result = MappingHelper::setValue(result, path, qint64(segment.second));
    }
    return result;
}
