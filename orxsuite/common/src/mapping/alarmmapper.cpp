/*
 * Maps a device's four alarm properties to a messages node. The meta step adds the node's header
 * list, and the value step builds one message record from the current property values. A
 * transaction on the node is forwarded as a write of 0 to the action property, whose resulting
 * state is copied back. Each step returns the tree unchanged when what it looks for is missing or,
 * for a transaction, not pending. The mapper keeps the last record it built between value updates.
 */
#include "mapping/alarmmapper.h"

#include "device/devicekeys.h"
#include "device/mappinghelper.h"
#include "mapping/mappingpaths.h"

namespace {

// Function-local statics build each key string once, on first use.
const QString& alarmText()
{
    static const QString text = QStringLiteral("Alarm");
    return text;
}

const QString& signatureText()
{
    static const QString text = QStringLiteral("Alarm_Signature");
    return text;
}

const QString& actionText()
{
    static const QString text = QStringLiteral("Alarm_Action");
    return text;
}

const QString& messageText()
{
    static const QString text = QStringLiteral("Alarm_Msg");
    return text;
}

QStringList messagesNode()
{
    return {TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Messages};
}

QStringList messagesTransaction()
{
    return messagesNode() << TreeKeyText::Transaction;
}

// The "value" of a property node of a value tree; invalid when absent.
QVariant alarmValue(const QVariantMap& properties, const QString& name)
{
    return properties.value(name).toMap().value(TreeKeyText::Value);
}

} // namespace

class AlarmMapperPrivate
{
public:
    static bool hasAlarmProperties(const QVariantMap& data)
    {
        const QVariantMap properties = MappingHelper::getMap(data, MappingPaths::propertyList());
        // All four must be present; a device with only some of them passes through unmapped.
        return properties.contains(alarmText()) && properties.contains(signatureText()) &&
               properties.contains(actionText()) && properties.contains(messageText());
    }

    static const QVariantMap& messagesMeta()
    {
        static const QVariantMap meta{
            {TreeKeyText::Properties,
             QVariantMap{
                 {QStringLiteral("headers"),
                  QVariantList{QStringLiteral("code"), QStringLiteral("level"), QStringLiteral("msg"),
                               QStringLiteral("confirmable"), QStringLiteral("id"), QStringLiteral("tAdd"),
                               QStringLiteral("tConf"), QStringLiteral("tRem")}}}},
            {TreeKeyText::Type, QStringLiteral("MessageDeviceData")}};
        return meta;
    }

    QVariantMap lastMessagesValue;
};

AlarmMapper::AlarmMapper(QObject* parent)
    : AbstractMapper(parent)
    , d(std::make_unique<AlarmMapperPrivate>())
{}

AlarmMapper::~AlarmMapper() = default;

// Codes 1 and 2, and any other unlisted value, including the -1 used for a missing alarm, map to
// UnknownImportance.
QString AlarmMapper::importanceName(int importance)
{
    switch (importance) {
    case 0:
        return QStringLiteral("NoAlarm");
    case 3:
        return QStringLiteral("Error");
    case 4:
        return QStringLiteral("Warning");
    case 5:
        return QStringLiteral("Notice");
    case 6:
        return QStringLiteral("Info");
    default:
        return QStringLiteral("UnknownImportance");
    }
}

QVariantMap AlarmMapper::messageRecord(const QVariantMap& data)
{
    const QVariantMap properties = MappingHelper::getMap(data, MappingPaths::propertyList());

    // A missing signature reads as 0 and becomes code 0x0.
    const qlonglong signature = alarmValue(properties, signatureText()).toLongLong();
    const QVariant importance = alarmValue(properties, alarmText());
    const QVariant message = alarmValue(properties, messageText());
    // A negative code keeps its sign after "0x" (Qt writes other bases as unsigned).
    const QString code =
        (signature < 0 ? QStringLiteral("-") : QString()) +
        QString::number(
            signature < 0 ? 0 - static_cast<qulonglong>(signature) : static_cast<qulonglong>(signature), 16);
    // Signature -255 gives "0x-ff" and 255 gives "0xff"; negating through qulonglong also yields
    // the magnitude of the lowest qlonglong, 8000000000000000. confirmable is the text "true" only
    // when the action value is exactly 1.
    return {{QStringLiteral("code"), QStringLiteral("0x") + code},
            {QStringLiteral("level"), importanceName(importance.isValid() ? importance.toInt() : -1)},
            {QStringLiteral("confirmable"), alarmValue(properties, actionText()).toInt() == 1
                                                ? QStringLiteral("true")
                                                : QStringLiteral("false")},
            {QStringLiteral("msg"),
             message.isValid() ? message.toString()
                               : QStringLiteral("Internal Mapping Error - unable to read message!")}};
}

QVariantMap AlarmMapper::mapMeta(const QVariantMap& data)
{
    if (!AlarmMapperPrivate::hasAlarmProperties(data))
        return data;
    return MappingHelper::setMap(data, messagesNode(), AlarmMapperPrivate::messagesMeta(),
                                 QStringLiteral("GroupDeviceData"));
}

QVariantMap AlarmMapper::mapValue(const QVariantMap& data)
{
    if (!AlarmMapperPrivate::hasAlarmProperties(data))
        return data;
    const QVariantMap value{{TreeKeyText::Value, messageRecord(data)}};
    // Example: updates yielding A, A, B, B write nothing, then A, then nothing, then B. Once
    // remembered, A is written on every later equal update.
    if (value == d->lastMessagesValue)
        return MappingHelper::setMap(data, messagesNode(), value);
    // A new record is only remembered: it is written once the next update confirms it.
    d->lastMessagesValue = value;
    return data;
}

QVariantMap AlarmMapper::mapTransaction(const QVariantMap& data)
{
    const QVariantMap transaction = MappingHelper::getMap(data, messagesTransaction());
    // Only a pending transaction is forwarded; any other state, or no transaction at all, leaves
    // the tree as it was.
    if (transaction.value(TreeKeyText::State).toString() != TransactionStateText::Pending)
        return data;
    // The id (or null when it is missing) and the Pending state are copied; the value written to
    // the action property is always 0.
    const QVariantMap action{
        {TreeKeyText::Id, transaction.value(TreeKeyText::Id, QVariant::fromValue(nullptr))},
        {TreeKeyText::State, transaction.value(TreeKeyText::State)},
        {TreeKeyText::Value, 0}};
    return MappingHelper::setMap(data, MappingPaths::propertyTransaction(actionText()), action);
}

QVariantMap AlarmMapper::mapTransactionState(const QVariantMap& data)
{
    const QVariantMap action = MappingHelper::getMap(data, MappingPaths::propertyTransaction(actionText()));
    // No action transaction means there is no state change to report.
    if (action.isEmpty())
        return data;
    QVariantMap transaction = MappingHelper::getMap(data, messagesTransaction());
    // Only the state is copied, and the transaction's other fields stay as they were; a missing
    // state becomes an empty string.
    transaction.insert(TreeKeyText::State, action.value(TreeKeyText::State).toString());
    return MappingHelper::setMap(data, messagesTransaction(), transaction);
}
