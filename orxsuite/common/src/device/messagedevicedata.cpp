/*
 * Keeps the device's messages as rows of the node's SQL table. writeStorage stamps each new
 * message with tAdd and a random id and inserts it through TableDeviceData. A message with code
 * "0x0" goes to allClear instead: allClear sets tRem on every open row, and after the store
 * answers, checkAllClear counts what is still open. confirm checks a confirmation, sets tConf on
 * the row with that id and posts the outcome to the caller's context. Both updates also move
 * modifierTimestamp, so readStorage since an earlier time returns the changed rows.
 */
#include "device/messagedevicedata.h"

#include <QUuid>

#include "device/messagedevicedata_p.h"
#include "helpers/contextcallback.h"
#include "device/mappinghelper.h"

namespace {

const int messageTypeId = qRegisterMetaType<MessageDeviceData*>("MessageDeviceData*");

const QString codeKey = QStringLiteral("code");
const QString allClearCode = QStringLiteral("0x0");

// A WHERE condition; a bound value never becomes SQL text. connect joins it to the next column's.
QVariantMap condition(const QString& op, const QVariant& value, bool bind, const QString& connect = QString())
{
    // Example: condition("<=", 1000, true, "AND") gives {"operator": "<=", "value": 1000, "bind":
    // true, "connect": "AND"}; with bind false and no connect, only operator and value are set, as
    // in the "IS NULL" tests.
    QVariantMap result{{QStringLiteral("operator"), op}, {QStringLiteral("value"), value}};
    if (bind)
        result.insert(QStringLiteral("bind"), true);
    if (!connect.isEmpty())
        result.insert(QStringLiteral("connect"), connect);
    return result;
}

} // namespace

void MessageDeviceDataPrivate::allClear()
{
    StorageProvider* store = sqlStore();
    // Without a table or an SQL store the all-clear is dropped without a log.
    if (table.isEmpty() || !store)
        return;
    // One time serves both columns: tRem as text like tAdd, and modifierTimestamp as a number so
    // that the closed rows reach later readStorage calls.
    const qint64 time = now();
    // Taken before the write, so the check ignores messages inserted after this all-clear, which
    // carry later stamps.
    const qint64 lastStamp = lastInsertStamp;
    const QVariantMap update{
        {QStringLiteral("statement"), QStringLiteral("update")},
        {QStringLiteral("table"), table},
        {QStringLiteral("set"), QVariantMap{{QStringLiteral("tRem"), QString::number(time)},
                                            {QStringLiteral("modifierTimestamp"), time}}},
        {QStringLiteral("where"),
         QVariantMap{
             {QStringLiteral("tRem"), condition(QStringLiteral("IS"), QStringLiteral("NULL"), false)}}}};
    // -1 also means that no message was open; the check tells that apart from a failure.
    store->write(QString(), update, this, [this, lastStamp](const int& code) {
        // Only code -2 skips the count; every other result is checked against the table.
        if (code != -2)
            checkAllClear(lastStamp);
    });
}

void MessageDeviceDataPrivate::checkAllClear(qint64 lastStamp)
{
    StorageProvider* store = sqlStore();
    if (!store)
        return;
    const QString name = table;
    // Example: with lastStamp 1000, an open row with insertTimestamp 1000 counts; one inserted at
    // 1001 after the all-clear does not.
    const QVariantMap where{
        {QStringLiteral("insertTimestamp"),
         condition(QStringLiteral("<="), lastStamp, true, QStringLiteral("AND"))},
        {QStringLiteral("tRem"), condition(QStringLiteral("IS"), QStringLiteral("NULL"), false)}};
    const QVariantMap select{{QStringLiteral("statement"), QStringLiteral("select")},
                             {QStringLiteral("table"), table},
                             {table, QVariantList{QStringLiteral("COUNT(*) AS open")}},
                             {QStringLiteral("where"), where}};
    store->read(
        QString(), this,
        [name](const QVariant& rows) {
            const QVariantList list = rows.toList();
            // COUNT answers one row whenever the select ran.
            const qint64 open =
                list.isEmpty()
                    ? -1
                    : list.first().toMap().value(name).toMap().value(QStringLiteral("open")).toLongLong();
            // open is -1 when no row came back and above 0 when rows stayed open; both warn.
            if (open != 0)
                qCWarning(lcDeviceData) << "The all-clear update of" << name << "failed";
        },
        {}, select);
}

MessageDeviceData::MessageDeviceData(const QVariantMap& meta, DeviceData* parent, StoragesList storages)
    : MessageDeviceData(*new MessageDeviceDataPrivate, meta, parent, storages)
{}

MessageDeviceData::MessageDeviceData(MessageDeviceDataPrivate& dd, const QVariantMap& meta,
                                     DeviceData* parent, const StoragesList& storages)
    : TableDeviceData(dd, meta, parent, storages, QStringLiteral("MessageDeviceData"))
{}

MessageDeviceData::~MessageDeviceData() = default;

void MessageDeviceData::writeStorage(const QVariant& value)
{
    if (!MappingHelper::isMapLike(value))
        return;
    QVariantMap message = value.toMap();
    const auto code = message.constFind(codeKey);
    // A map without "code" is neither stored nor treated as an all-clear.
    if (code == message.cend())
        return;
    // Compared as text: "0x0" triggers the all-clear, while a numeric 0 (text "0") or "0x00" is
    // stored as an ordinary message.
    if (code.value().toString() == allClearCode) {
        Q_D(MessageDeviceData);
        d->allClear();
        return;
    }
    message.insert(QStringLiteral("tAdd"), QString::number(DeviceDataPrivate::now()));
    // This id is the key that confirm matches on.
    message.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    TableDeviceData::writeStorage(message);
}

QString MessageDeviceData::tableName() const
{
    return QStringLiteral("message");
}

void MessageDeviceData::confirm(const ContextCallback& target, std::function<void(QVariant&)> callback,
                                const QVariantMap& message)
{
    // Without a callback nothing is posted, not even false.
    if (!callback)
        return;
    // Captures by reference, so it is used only before confirm returns; each posted task holds its
    // own copy of callback and the result.
    const auto answer = [&target, &callback](bool confirmed) {
        target.post([callback, confirmed]() {
            QVariant result(confirmed);
            callback(result);
        });
    };

    const auto id = message.constFind(QStringLiteral("id"));
    const auto time = message.constFind(QStringLiteral("tConf"));
    if (id == message.cend() || time == message.cend() || !id.value().canConvert<QString>() ||
        !time.value().canConvert<QString>())
        return answer(false);

    // Both come from the cloud: only a message id and a time in milliseconds are taken, and bound.
    const QString idText = id.value().toString();
    bool timeOk = false;
    const qint64 confirmedAt = time.value().toString().toLongLong(&timeOk);
    // tConf must be whole-number text above zero: "1500" passes, while "15.5", "abc", "0" and "-3"
    // answer false; an id that QUuid cannot parse also answers false.
    if (QUuid(idText).isNull() || !timeOk || confirmedAt <= 0)
        return answer(false);

    Q_D(MessageDeviceData);
    StorageProvider* store = d->sqlStore();
    if (d->table.isEmpty() || !store)
        return answer(false);
    // tConf is stored as text, and modifierTimestamp moves so that the confirmed row shows in
    // later reads; the id goes in bound.
    const QVariantMap update{
        {QStringLiteral("statement"), QStringLiteral("update")},
        {QStringLiteral("table"), d->table},
        {QStringLiteral("set"), QVariantMap{{QStringLiteral("tConf"), QString::number(confirmedAt)},
                                            {QStringLiteral("modifierTimestamp"), DeviceDataPrivate::now()}}},
        {QStringLiteral("where"),
         QVariantMap{{QStringLiteral("id"), condition(QStringLiteral("="), idText, true)}}}};
    // Relayed through the store, which outlives the tree: the answer needs nothing of this node.
    store->write(QString(), update, store, [target, callback](const int& code) {
        // Any code other than -2 posts false.
        target.post([callback, confirmed = code == -2]() {
            QVariant result(confirmed);
            callback(result);
        });
    });
}
