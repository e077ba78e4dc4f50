/*
 * Backs a node with an SQL table in the third storage of its list. The constructor runs
 * createTable, which builds the table from the meta headers and seeds lastInsertStamp from the
 * rows already stored. writeStorage then inserts each map with a stamp from nextInsertStamp, and
 * readStorage selects the rows whose modifierTimestamp is at or after a given time. table stays
 * empty when no table could be set up, and every method then returns without effect.
 */
#include "device/tabledevicedata.h"

#include <algorithm>

#include "device/tabledevicedata_p.h"
#include "device/mappinghelper.h"

namespace {

const int tableTypeId = qRegisterMetaType<TableDeviceData*>("TableDeviceData*");

const QString insertTimestampColumn = QStringLiteral("insertTimestamp");
const QString modifierTimestampColumn = QStringLiteral("modifierTimestamp");

} // namespace

StorageProvider* TableDeviceDataPrivate::sqlStore() const
{
    // Index 2; a list with fewer than three storages gives nullptr, so no table is created and
    // reads answer an invalid value.
    return storages.value(2, nullptr);
}

void TableDeviceDataPrivate::createTable(const QVariantMap& meta)
{
    StorageProvider* store = sqlStore();
    if (!store || meta.isEmpty())
        return;
    // Only the first entry counts; QVariantMap orders by key, so with {"alarms": ..., "zeta": ...}
    // the table is "alarms".
    const QVariant node = meta.first();
    if (!node.isValid() || node.isNull() || !MappingHelper::isMapLike(node))
        return;
    const QVariant properties = node.toMap().value(QStringLiteral("properties"));
    if (!MappingHelper::isMapLike(properties))
        return;
    const QVariantMap propertyMap = properties.toMap();
    const auto headers = propertyMap.constFind(QStringLiteral("headers"));
    if (headers == propertyMap.cend() || !headers.value().canConvert<QVariantList>())
        return;
    const QVariantList headerList = headers.value().toList();
    if (headerList.isEmpty())
        return;

    QVariantMap columns;
    for (const QVariant& header : headerList) {
        // Headers that are not text are skipped, and duplicates collapse into one column.
        if (header.canConvert<QString>())
            columns.insert(header.toString(), QVariantMap{{QStringLiteral("type"), QStringLiteral("TEXT")}});
    }
    // Inserted after the headers, so a header named "insertTimestamp" or "modifierTimestamp" gets
    // the INTEGER definition.
    columns.insert(insertTimestampColumn, QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")},
                                                      {QStringLiteral("key"), true}});
    columns.insert(modifierTimestampColumn, QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")}});

    // Set before the create is answered, so inserts also go to a table left from an earlier run.
    table = meta.firstKey();
    // Refused when the table exists from an earlier run; its rows stay.
    store->write(QString(), QVariantMap{{QStringLiteral("statement"), QStringLiteral("create")},
                                        {QStringLiteral("table"), table},
                                        {table, columns}});

    // Later inserts continue after the rows of earlier runs, also when the clock went back.
    const QString last = QStringLiteral("lastInsert");
    // Blocks the constructor until the store answers. On an empty table MAX gives NULL, which
    // reads as 0, so stamps start from the clock.
    const QVariant rows = store->readBlocking(
        QString(), {},
        QVariantMap{{QStringLiteral("statement"), QStringLiteral("select")},
                    {QStringLiteral("table"), table},
                    {table, QVariantList{QStringLiteral("MAX(%1) AS %2").arg(insertTimestampColumn, last)}}});
    const QVariantList rowList = rows.toList();
    if (!rowList.isEmpty())
        lastInsertStamp = rowList.first().toMap().value(table).toMap().value(last).toLongLong();
}

qint64 TableDeviceDataPrivate::nextInsertStamp()
{
    // Example: with last 1000, now 1000 gives 1001 and now 2000 gives 2000; if the clock went back
    // to 900, it still gives 1001.
    lastInsertStamp = std::max(now(), lastInsertStamp + 1);
    return lastInsertStamp;
}

void TableDeviceDataPrivate::insert(QVariantMap row)
{
    StorageProvider* store = sqlStore();
    // Rows written without a table or store are dropped without a log.
    if (table.isEmpty() || !store)
        return;
    const qint64 stamp = nextInsertStamp();
    row.insert(insertTimestampColumn, stamp);
    // Both columns get the same stamp, so a new row appears in readStorage from its insert time
    // on.
    row.insert(modifierTimestampColumn, stamp);
    const QString name = table;
    store->write(QString(),
                 QVariantMap{{QStringLiteral("statement"), QStringLiteral("insert")},
                             {QStringLiteral("table"), table},
                             {table, row}},
                 q_ptr, [name](const int& code) {
                     qCWarning(lcDeviceData) << "Inserting a row into" << name << "failed with code" << code;
                 });
}

TableDeviceData::TableDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages,
                                 const QString& contentType)
    : TableDeviceData(*new TableDeviceDataPrivate, meta, parent, storages, contentType)
{}

TableDeviceData::TableDeviceData(TableDeviceDataPrivate& dd, const QVariantMap& meta, DeviceData* parent,
                                 const StoragesList& storages, const QString& contentType)
    : DeviceData(dd, meta, parent, storages, contentType)
{
    // Runs after the DeviceData base is built, with the most derived private that dd refers to, so
    // subclasses get their table here too.
    dd.createTable(meta);
}

TableDeviceData::~TableDeviceData() = default;

QVariant TableDeviceData::readStorage(const QDateTime& since)
{
    Q_D(TableDeviceData);
    StorageProvider* store = d->sqlStore();
    if (d->table.isEmpty() || !store)
        return {};
    // An invalid since gives 0, which selects every row.
    const qint64 from = since.isValid() ? since.toMSecsSinceEpoch() : 0;
    // "object" carries tableName(), so rows come back under that key; MessageDeviceData returns
    // "message" there.
    const QVariantMap select{
        {QStringLiteral("statement"), QStringLiteral("select")},
        {QStringLiteral("table"), d->table},
        {QStringLiteral("object"), tableName()},
        {d->table, QVariantList{QStringLiteral("*")}},
        {QStringLiteral("where"),
         QVariantMap{{modifierTimestampColumn, QVariantMap{{QStringLiteral("operator"), QStringLiteral(">=")},
                                                           {QStringLiteral("value"), from},
                                                           {QStringLiteral("bind"), true}}}}}};
    return store->readBlocking(QString(), {}, select);
}

void TableDeviceData::writeStorage(const QVariant& value)
{
    Q_D(TableDeviceData);
    // Values that are not maps are ignored.
    if (MappingHelper::isMapLike(value))
        d->insert(value.toMap());
}

QString TableDeviceData::tableName() const
{
    Q_D(const TableDeviceData);
    return d->table;
}
