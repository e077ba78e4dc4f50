#pragma once

#include "device/devicedata_p.h"
#include "device/tabledevicedata.h"

class TableDeviceDataPrivate : public DeviceDataPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(TableDeviceData)
public:
    TableDeviceDataPrivate() = default;

    StorageProvider* sqlStore() const;
    // Creates the table from the construction meta {node name: {"properties": {"headers": [...]}}}.
    void createTable(const QVariantMap& meta);
    // Now, or one millisecond after the last stamp when that is not earlier: the stamp is the key.
    qint64 nextInsertStamp();
    void insert(QVariantMap row);

    QString table; // empty while the node has no table
    qint64 lastInsertStamp = 0;
};
