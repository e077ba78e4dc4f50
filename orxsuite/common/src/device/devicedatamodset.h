#pragma once

#include <QMetaType>
#include <QVariantMap>
#include <QtGlobal>

// The modification times of a device's copy in the cloud, one per segment of the tree, in
// milliseconds since the epoch (UTC). A time with all bits set is not known.
class DeviceDataModSet
{
public:
    static constexpr quint64 NoTime = ~quint64(0);

    // From a cloud reply: "ts_settings_mod", "ts_messages_mod", ...; a missing key gives NoTime.
    explicit DeviceDataModSet(const QVariantMap& reply = QVariantMap());
    static DeviceDataModSet fromVariantMap(const QVariantMap& reply);

    quint64 settings() const { return m_settings; }
    quint64 messages() const { return m_messages; }
    quint64 info() const { return m_info; }
    quint64 properties() const { return m_properties; }
    quint64 maintenance() const { return m_maintenance; }
    quint64 dashboard() const { return m_dashboard; }

    // A config tree of the root that sets the "updateTime" of every segment with a known time.
    QVariantMap toMap() const;

private:
    quint64 m_settings = NoTime;
    quint64 m_messages = NoTime;
    quint64 m_info = NoTime;
    quint64 m_properties = NoTime;
    quint64 m_maintenance = NoTime;
    quint64 m_dashboard = NoTime;
};

Q_DECLARE_METATYPE(DeviceDataModSet)
