/*
 * Turns the cloud's GraphQL replies and subscription messages into plain results. Each function
 * reads the reply's "data" object through resultOf, checks status and shape, and falls back to an
 * empty or default result on anything unexpected. Configuration-change messages are filtered name
 * by name and rebuilt into one nested transaction tree.
 */
#include "syncreplyparser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "helpers/jsontext.h"

namespace {

// Gives an invalid QVariant when "data" or the field is missing, since toMap of a non-map is an
// empty map.
QVariant resultOf(const QVariantMap& reply, const QString& field)
{
    return reply.value(QStringLiteral("data")).toMap().value(field);
}

} // namespace

SyncReplyParser::Registration SyncReplyParser::registration(int status, const QVariantMap& reply)
{
    // Any other status leaves the id empty, which marks a failed registration.
    if (status != 200)
        return Registration();
    const QVariantMap result = resultOf(reply, QStringLiteral("registerThing")).toMap();
    Registration registration;
    registration.id = result.value(QStringLiteral("id")).toString();
    // Times are read only when an id came back; otherwise they keep their default.
    if (!registration.id.isEmpty())
        registration.times = DeviceDataModSet::fromVariantMap(result);
    return registration;
}

SyncReplyParser::WriteResult SyncReplyParser::writeResult(int status, const QVariantMap& reply,
                                                          const QString& mutation, qint64 bodySize)
{
    // A 413 is TooLarge only above writeLimitBytes: a 12,000,000-byte body gives TooLarge, a
    // 500-byte body gives Invalid, so the values are sent again.
    if (status == 413)
        return bodySize > writeLimitBytes ? WriteResult{WriteOutcome::TooLarge, 0} : WriteResult{};
    if (status != 200)
        return {};
    const QVariant result = resultOf(reply, mutation);
    // A missing, non-map or empty result yields the default Invalid outcome.
    if (!MappingHelper::isMapLike(result) || result.toMap().isEmpty())
        return {};
    const QVariantMap map = result.toMap();
    const auto time = map.constFind(QStringLiteral("ts_mod_latest"));
    if (time == map.cend())
        return {WriteOutcome::NoTime, 0};
    bool ok = false;
    qint64 value = time.value().toLongLong(&ok);
    // A ts_mod_latest that is not a number still counts as Written, with time 0.
    return {WriteOutcome::Written, ok ? value : 0};
}

QVariantMap SyncReplyParser::configuration(const QVariantMap& reply, const QString& field)
{
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    const auto it = data.constFind(field);
    // A missing field is parsed as "{}", so it gives the same empty map as a text that is not a
    // JSON object.
    return parseConfiguration(it == data.cend() ? QVariant(QStringLiteral("{}")) : it.value());
}

QVariantMap SyncReplyParser::parseConfiguration(const QVariant& text)
{
    const QJsonDocument document = JsonText::parse(text.toString().toUtf8());
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

QVariant SyncReplyParser::interval(const QVariantMap& config, const QString& property)
{
    const QString path = QStringLiteral("deviceData.children.properties.children.%1.config").arg(property);
    const QVariantMap map = MappingHelper::getMap(config, path);
    return map.value(QStringLiteral("interval"));
}

QString SyncReplyParser::deletedThing(const QVariantMap& message)
{
    return resultOf(message, QStringLiteral("onDeleteThing")).toMap().value(QStringLiteral("id")).toString();
}

bool SyncReplyParser::hasEmptySegment(const QString& name)
{
    // Splitting on '.' leaves an empty piece for "a..b", ".a" or "a.".
    return name.split(QLatin1Char('.')).contains(QString());
}

bool SyncReplyParser::isTooDeep(const QString& name)
{
    // Counts dots without splitting: 32 dots means 33 segments, one more than MaxNameSegments
    // allows.
    return name.count(QLatin1Char('.')) >= MaxNameSegments;
}

SyncReplyParser::Change SyncReplyParser::configurationChange(const QVariantMap& message, qint64 nowMs)
{
    const QVariantMap request = resultOf(message, QStringLiteral("onConfigurationChange")).toMap();
    Change change;
    // Any other status, a missing one included, leaves the outcome Ignored with an empty tree.
    if (request.value(QStringLiteral("request_status")).toString() != QLatin1String("NEW_REQUEST"))
        return change;
    const QVariantList values = request.value(QStringLiteral("request_values")).toList();
    if (values.isEmpty()) {
        change.outcome = ChangeOutcome::NoValues;
        return change;
    }
    const QString id = request.value(QStringLiteral("transaction_id")).toString();
    if (id.isEmpty()) {
        change.outcome = ChangeOutcome::NoTransaction;
        return change;
    }

    QVariantMap changes;
    for (const QVariant& element : values) {
        const QVariantMap item = element.toMap();
        QString name = item.value(QStringLiteral("name")).toString();
        QVariant value = item.value(QStringLiteral("value"));
        // A confirmation becomes a one-element list under the messages key, holding the message id
        // and tConf set to nowMs as decimal text.
        if (name == QLatin1String("messages.confirm")) {
            name = TreeKeyText::Messages;
            value = QVariantList{QVariantMap{
                {QStringLiteral("message"), QVariantMap{{TreeKeyText::Id, value.toString()},
                                                        {QStringLiteral("tConf"), QString::number(nowMs)}}}}};
        }
        // A JSON null is no value to write.
        if (!value.isValid() || value.userType() == QMetaType::Nullptr || name.isEmpty())
            continue;
        // Counted before any split: a name from outside may have many thousands of segments.
        if (isTooDeep(name)) {
            change.deepNames.append(name);
            continue;
        }
        if (hasEmptySegment(name)) {
            change.badNames.append(name);
            continue;
        }
        const QVariantMap wrapper{{TreeKeyText::Value, value},
                                  {TreeKeyText::State, TransactionStateText::Pending}};
        QString path = name;
        // For "a.b" the path becomes "a.children.b." followed by the transaction key, so the
        // wrapper lands on the value's transaction node.
        path.replace(QLatin1Char('.'), QStringLiteral(".children."));
        path += QLatin1Char('.') + TreeKeyText::Transaction;
        changes = MappingHelper::mergeMaps(
            changes, MappingHelper::setMap(QVariantMap(), path.split(QLatin1Char('.')), wrapper));
    }
    // When every name was skipped, the outcome is NoValidValues, but badNames and deepNames still
    // list the rejected names.
    if (changes.isEmpty()) {
        change.outcome = ChangeOutcome::NoValidValues;
        return change;
    }
    change.outcome = ChangeOutcome::Transaction;
    // The root transaction carries the cloud's transaction id, also Pending, beside the merged
    // children.
    change.tree = {{TreeKeyText::DeviceData,
                    QVariantMap{{TreeKeyText::Children, changes},
                                {TreeKeyText::Transaction,
                                 QVariantMap{{TreeKeyText::Id, id},
                                             {TreeKeyText::State, TransactionStateText::Pending}}}}}};
    return change;
}
