#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

// One device's data read at one moment: built from {device id: data}.
class DeviceRead
{
public:
    DeviceRead() = default;
    DeviceRead(const QDateTime& time, const QVariantMap& data);

    QString deviceId() const { return m_id; }
    // The data without null values, empty maps and empty lists.
    QVariantMap data() const;
    QDateTime time() const { return m_time; }

private:
    QString m_id;
    QVariantMap m_data;
    QDateTime m_time;
};
