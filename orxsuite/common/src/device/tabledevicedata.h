#pragma once

#include "device/devicedata.h"

class TableDeviceDataPrivate;

// A node whose values are rows of a table in the device's SQLite store: one column per entry of
// its meta "properties" → "headers", plus "insertTimestamp" (the key) and "modifierTimestamp".
// The table is named after the node and created at construction.
class TableDeviceData : public DeviceData
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit TableDeviceData(const QVariantMap& meta = QVariantMap(),
                                         DeviceData* parent = nullptr, StoragesList storages = StoragesList(),
                                         const QString& contentType = QStringLiteral("TableDeviceData"));
    ~TableDeviceData() override;

    // The rows changed at or after since, each as {tableName(): row}; invalid without a table.
    QVariant readStorage(const QDateTime& since) override;
    // Inserts the map as a row, stamped with strictly increasing insert times.
    void writeStorage(const QVariant& value) override;
    // The key under which rows are read; the table's name here.
    virtual QString tableName() const;

protected:
    TableDeviceData(TableDeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                    const StoragesList& storages, const QString& contentType);

private:
    Q_DECLARE_PRIVATE(TableDeviceData)
};
