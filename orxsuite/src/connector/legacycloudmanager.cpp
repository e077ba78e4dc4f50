#include "legacycloudmanager.h"

#include <algorithm>
#include <utility>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>

#include "device/devicekeys.h"
#include "helpers/logredaction.h"
#include "legacycloudmanager_p.h"
#include "syncoperationtext.h"
#include "syncreplyparser.h"

Q_LOGGING_CATEGORY(lcLegacyCloudManager, "orx.LegacyCloudManager")

namespace {

// Segment key -> mutation of the value segments, in the order they are written.
const QMap<QString, QString>& valueSegments()
{
    static const QMap<QString, QString> segments{
        {QStringLiteral("dashboard"), QStringLiteral("addDashboard")},
        {QStringLiteral("info"), QStringLiteral("addInfo")},
        {QStringLiteral("maintenance"), QStringLiteral("addMaintenance")},
        {QStringLiteral("parameters"), QStringLiteral("addParameters")},
        {QStringLiteral("properties"), QStringLiteral("addProperties")},
        {QStringLiteral("settings"), QStringLiteral("addSettings")},
    };
    return segments;
}

void warnInvalid(const QString& context, int status, const QVariantMap& reply)
{
    qCWarning(lcLegacyCloudManager).noquote().nospace()
        << context << " response is invalid status code: " << status
        << " data: " << LogRedaction::jsonMap(reply);
}

QString nowText()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

LegacyCloudManagerPrivate::LegacyCloudManagerPrivate(StorageProvider* storage, const QString& clientId,
                                                     int collectInterval)
    : CloudManagerPrivate(storage, clientId, nullptr, nullptr)
    , collectInterval(collectInterval)
    , collectTimer(this)
{
    collectTimer.setInterval(collectInterval);
    connect(&collectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::collect);
    forcedCollectTimer.setSingleShot(true);
    forcedCollectTimer.setInterval(2000);
    connect(&forcedCollectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::forcedCollect);
}

void LegacyCloudManagerPrivate::forcedCollect()
{
    Q_Q(LegacyCloudManager);
    collectTimer.stop();
    emit q->collect();
    collectTimer.start();
}

void LegacyCloudManagerPrivate::collect()
{
    Q_Q(LegacyCloudManager);
    emit q->collect();
}

void LegacyCloudManagerPrivate::subscribeDeleteThing()
{
    QPointer<LegacyCloudManagerPrivate> self(this);
    subscribe(
        {QString::fromLatin1(SyncOperationText::DeleteThing), {{QStringLiteral("xlcorg"), connectedOrg}}},
        [self](const QVariantMap& message) {
            if (!self)
                return;
            const QString id = SyncReplyParser::deletedThing(message);
            if (id.isEmpty()) {
                qCWarning(lcLegacyCloudManager).noquote()
                    << "onDeleteThing invalid data: " << LogRedaction::jsonMap(message);
                return;
            }
            emit self->q_func()->deleteDevice(id);
        });
}

QMap<QString, QVariantMap> LegacyCloudManagerPrivate::collectValueItems(const QString& name,
                                                                        const QVariantMap& node)
{
    QMap<QString, QVariantMap> items;
    if (node.isEmpty())
        return items;
    if (node.size() == 1 && node.contains(TreeKeyText::Children)) {
        const QVariantMap children = node.value(TreeKeyText::Children).toMap();
        for (auto child = children.cbegin(); child != children.cend(); ++child) {
            const auto childItems = collectValueItems(child.key(), child.value().toMap());
            for (auto item = childItems.cbegin(); item != childItems.cend(); ++item)
                items.insert(QStringLiteral("%1.%2").arg(name, item.key()), item.value());
        }
        return items;
    }
    const QString tsModValue = node.value(TreeKeyText::TsModValue).toString();
    if (tsModValue.isEmpty()) {
        qCWarning(lcLegacyCloudManager).noquote()
            << name + QStringLiteral(" has empty ts mod value, will be skipped and not sent to cloud");
        return items;
    }
    const QVariant raw = node.value(TreeKeyText::Value);
    const bool isList = raw.userType() == QMetaType::QVariantList || raw.userType() == QMetaType::QStringList;
    const QVariant value = isList ? QVariant(raw.toList()) : QVariant(raw.toString());
    items.insert(name, {{QStringLiteral("value"), value}, {QStringLiteral("tsmodvalue"), tsModValue}});
    return items;
}

void LegacyCloudManagerPrivate::writeValueSegment(const DeviceRead& read, const QString& mutation,
                                                  const QString& segment,
                                                  const QMap<QString, QVariantMap>& items)
{
    QVariantList list;
    for (auto item = items.cbegin(); item != items.cend(); ++item) {
        QVariantMap input = item.value();
        input.insert(QStringLiteral("name"), item.key());
        list.append(input);
    }
    writeSegment(read, mutation, segment, QStringLiteral("ValueInput"), QStringLiteral("parameters"), list);
}

void LegacyCloudManagerPrivate::writeMessages(const DeviceRead& read, const QVariantMap& node)
{
    if (node.isEmpty())
        return;
    static const QList<QPair<QString, QString>> textFields{
        {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("level"), QStringLiteral("level")},
        {QStringLiteral("msg"), QStringLiteral("msg")},
        {QStringLiteral("code"), QStringLiteral("code")},
        {QStringLiteral("ts_add"), QStringLiteral("tAdd")},
        {QStringLiteral("ts_conf"), QStringLiteral("tConf")},
        {QStringLiteral("ts_rem"), QStringLiteral("tRem")},
        {QStringLiteral("ts_mod"), QStringLiteral("modifierTimestamp")},
        {QStringLiteral("ts_created"), QStringLiteral("insertTimestamp")},
    };
    QVariantList list;
    const QVariantList rows = node.value(TreeKeyText::Value).toList();
    for (const QVariant& row : rows) {
        const QVariantMap message = row.toMap().value(QStringLiteral("message")).toMap();
        QVariantMap input;
        for (const auto& field : textFields)
            input.insert(field.first, message.value(field.second).toString());
        input.insert(QStringLiteral("confirmable"), message.value(QStringLiteral("confirmable")).toBool());
        list.append(input);
    }
    writeSegment(read, QStringLiteral("addMessages"), TreeKeyText::Messages,
                 QStringLiteral("ThingMessageInput"), QStringLiteral("messages"), list);
}

void LegacyCloudManagerPrivate::writeSegment(const DeviceRead& read, const QString& mutation,
                                             const QString& segment, const QString& type,
                                             const QString& variable, const QVariantList& list)
{
    const QString text = QString::fromLatin1(SyncOperationText::Segment).arg(mutation, type, variable);
    const QVariantMap variables{
        {QStringLiteral("thingid"), read.deviceId()},
        {variable, list},
        {QStringLiteral("ts_mod_latest"), QString::number(read.time().toMSecsSinceEpoch())},
    };
    QPointer<LegacyCloudManagerPrivate> self(this);
    const QString deviceId = read.deviceId();
    query({text, variables}, [self, deviceId, segment, mutation](int status, const QVariantMap& reply) {
        if (self)
            self->onWriteResponse(status, reply, deviceId, segment, mutation);
    });
}

void LegacyCloudManagerPrivate::onWriteResponse(int status, const QVariantMap& reply, const QString& deviceId,
                                                const QString& segment, const QString& mutation)
{
    Q_Q(LegacyCloudManager);
    const auto result = SyncReplyParser::writeResult(status, reply, mutation);
    switch (result.outcome) {
    case SyncReplyParser::WriteOutcome::Written:
        emit q->written(deviceId, segment, result.time);
        break;
    case SyncReplyParser::WriteOutcome::TooLarge:
        qCWarning(lcLegacyCloudManager).noquote().nospace()
            << "thing.write response is status code: " << status
            << " data payload is to long greater than 10 mb, update time will be set to the current time";
        emit q->written(deviceId, segment, QDateTime::currentMSecsSinceEpoch());
        break;
    case SyncReplyParser::WriteOutcome::NoTime:
        break;
    case SyncReplyParser::WriteOutcome::Invalid:
        warnInvalid(QStringLiteral("thing.write"), status, reply);
        break;
    }
}

void LegacyCloudManagerPrivate::onConfigReply(int status, const QVariantMap& reply, const QString& cloudid,
                                              const QString& field, const QString& context)
{
    Q_Q(LegacyCloudManager);
    if (status != 200) {
        warnInvalid(context, status, reply);
        return;
    }
    const QVariantMap config = SyncReplyParser::configuration(reply, field);
    checkIntervals(cloudid, config);
    emit q->configChanged(cloudid, config);
}

void LegacyCloudManagerPrivate::checkIntervals(const QString& cloudid, const QVariantMap& config)
{
    const QVariant pcb = SyncReplyParser::interval(config, QStringLiteral("PCB_SN"));
    const QVariant dev = SyncReplyParser::interval(config, QStringLiteral("DEV_SN"));
    if (pcb != dev) {
        qCWarning(lcLegacyCloudManager).noquote()
            << QStringLiteral(
                   "failed sanity check for %1:  PCB_SN and DEV_SN have different interval values!")
                   .arg(cloudid)
            << pcb << dev;
    }
}

void LegacyCloudManagerPrivate::onConfigurationChange(const QString& cloudid, const QVariantMap& message)
{
    Q_Q(LegacyCloudManager);
    const auto change = SyncReplyParser::configurationChange(message, QDateTime::currentMSecsSinceEpoch());
    for (const QString& name : change.badNames)
        qCWarning(lcLegacyCloudManager).noquote()
            << "skipped a value with an empty path segment in its name:" << name;
    switch (change.outcome) {
    case SyncReplyParser::ChangeOutcome::Ignored:
        break;
    case SyncReplyParser::ChangeOutcome::NoValues:
        qCWarning(lcLegacyCloudManager) << "no values for writing";
        break;
    case SyncReplyParser::ChangeOutcome::NoTransaction:
        qCWarning(lcLegacyCloudManager) << "transaction id is empty";
        break;
    case SyncReplyParser::ChangeOutcome::NoValidValues:
        qCWarning(lcLegacyCloudManager).noquote()
            << "no correct values for writing " << LogRedaction::jsonMap(message);
        break;
    case SyncReplyParser::ChangeOutcome::Transaction:
        emit q->newTransaction(cloudid, change.tree);
        break;
    }
}

void LegacyCloudManagerPrivate::sendTransactionUpdate(const PendingUpdate& update)
{
    const QVariantMap variables{
        {QStringLiteral("tsmod"), update.tsmod},
        {QStringLiteral("cloudid"), update.cloudid},
        {QStringLiteral("transactionid"), update.transactionId},
        {QStringLiteral("state"), update.state},
        {QStringLiteral("request_values"),
         QVariantList{QVariantMap{{QStringLiteral("name"), QString()},
                                  {QStringLiteral("value"), QString()},
                                  {QStringLiteral("tsmodvalue"), QString()}}}},
    };
    query({QString::fromLatin1(SyncOperationText::TransactionUpdate), variables},
          [](int status, const QVariantMap& reply) {
              if (status != 200) {
                  warnInvalid(QStringLiteral("transaction update"), status, reply);
                  return;
              }
              qCInfo(lcLegacyCloudManager) << "transaction updated id: "
                                           << reply.value(QStringLiteral("data"))
                                                  .toMap()
                                                  .value(QStringLiteral("configurationChange"))
                                                  .toMap()
                                                  .value(QStringLiteral("transaction_id"));
          });
}

void LegacyCloudManagerPrivate::sendPendingUpdates()
{
    const QList<PendingUpdate> updates = std::exchange(pendingUpdates, {});
    for (const PendingUpdate& update : updates)
        sendTransactionUpdate(update);
}

LegacyCloudManager::LegacyCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage,
                                       int collectIntervalMs)
    : CloudManager(*new LegacyCloudManagerPrivate(storage, clientId, collectIntervalMs), parent)
{
    Q_D(LegacyCloudManager);
    connect(d, &CloudManagerPrivate::initialized, d, &LegacyCloudManagerPrivate::subscribeDeleteThing,
            Qt::DirectConnection);
}

LegacyCloudManager::~LegacyCloudManager() = default;

void LegacyCloudManager::connected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Connected from cloud.";
    emit collect();
    if (!d->collectTimer.isActive())
        d->collectTimer.start();
    d->sendPendingUpdates();
}

void LegacyCloudManager::disconnected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Disconnected from cloud.";
    d->collectTimer.stop();
    // The next connection collects anyway.
    d->forcedCollectTimer.stop();
}

void LegacyCloudManager::forceCollect()
{
    Q_D(LegacyCloudManager);
    // Every device's first read and flush asks for one: a start with many devices, or a device
    // that reconnects often, makes one collect per window.
    if (!d->forcedCollectTimer.isActive())
        d->forcedCollectTimer.start();
}

void LegacyCloudManager::registerThing(const QString& uuid, const QString& serialnum, const QString& ref,
                                       const QString& refName, std::function<void()> completion)
{
    Q_D(LegacyCloudManager);
    const QVariantMap variables{
        {QStringLiteral("serialnum"), serialnum},
        {QStringLiteral("ref"), ref},
        {QStringLiteral("ref_name"), refName},
    };
    QPointer<LegacyCloudManager> self(this);
    d->query({QString::fromLatin1(SyncOperationText::Register), variables},
             [self, uuid, completion](int status, const QVariantMap& reply) {
                 if (!self)
                     return;
                 const auto registration = SyncReplyParser::registration(status, reply);
                 if (registration.id.isEmpty()) {
                     warnInvalid(QStringLiteral("thing.register"), status, reply);
                     return;
                 }
                 emit self->registered(uuid, registration.id, registration.times);
                 if (completion)
                     completion();
             });
}

void LegacyCloudManager::writeThings(const QList<DeviceRead>& reads)
{
    Q_D(LegacyCloudManager);
    const auto& segments = valueSegments();
    for (const DeviceRead& read : reads) {
        qCInfo(lcLegacyCloudManager) << "Device:" << read.deviceId();
        const QVariantMap children =
            read.data().value(TreeKeyText::DeviceData).toMap().value(TreeKeyText::Children).toMap();
        for (auto segment = segments.cbegin(); segment != segments.cend(); ++segment) {
            const auto items = LegacyCloudManagerPrivate::collectValueItems(
                segment.key(), children.value(segment.key()).toMap());
            QString names;
            QDebug(&names) << items.keys();
            qCInfo(lcLegacyCloudManager).noquote()
                << QStringLiteral("    ") + segment.key() + QLatin1Char(':') << names.trimmed();
            if (!items.isEmpty())
                d->writeValueSegment(read, segment.value(), segment.key(), items);
        }
        d->writeMessages(read, children.value(TreeKeyText::Messages).toMap());
    }
}

void LegacyCloudManager::getConfig(const QString& cloudid)
{
    Q_D(LegacyCloudManager);
    QPointer<LegacyCloudManagerPrivate> self(d);
    d->query({QString::fromLatin1(SyncOperationText::GetConfig), {{QStringLiteral("cloudid"), cloudid}}},
             [self, cloudid](int status, const QVariantMap& reply) {
                 if (self)
                     self->onConfigReply(status, reply, cloudid, QStringLiteral("getConfig"),
                                         QStringLiteral("thing.config"));
             });
}

void LegacyCloudManager::subscribeConfigurationChange(const QString& cloudid)
{
    Q_D(LegacyCloudManager);
    QPointer<LegacyCloudManagerPrivate> self(d);
    d->subscribe(
        {QString::fromLatin1(SyncOperationText::ConfigurationChange), {{QStringLiteral("cloudid"), cloudid}}},
        [self, cloudid](const QVariantMap& message) {
            if (self)
                self->onConfigurationChange(cloudid, message);
        });
}

void LegacyCloudManager::transactionUpdate(const QString& cloudid, const QString& transactionId,
                                           const QString& state)
{
    Q_D(LegacyCloudManager);
    const LegacyCloudManagerPrivate::PendingUpdate update{cloudid, transactionId, state, nowText()};
    if (isConnected()) {
        d->sendTransactionUpdate(update);
        return;
    }
    // Kept for the next connection; a later state of the same transaction replaces it.
    auto& pending = d->pendingUpdates;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&update](const LegacyCloudManagerPrivate::PendingUpdate& kept) {
                                     return kept.cloudid == update.cloudid &&
                                            kept.transactionId == update.transactionId;
                                 }),
                  pending.end());
    pending.append(update);
    qCDebug(lcLegacyCloudManager) << "transaction update kept until the cloud is connected:" << transactionId
                                  << state;
}

void LegacyCloudManager::onMetaChanged(const QString& cloudid, const QVariantMap& meta)
{
    Q_D(LegacyCloudManager);
    const QString metaText =
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(meta)).toJson(QJsonDocument::Compact));
    QPointer<LegacyCloudManagerPrivate> self(d);
    d->query({QString::fromLatin1(SyncOperationText::Meta),
              {{QStringLiteral("cloudid"), cloudid}, {QStringLiteral("meta"), metaText}}},
             [self, cloudid](int status, const QVariantMap& reply) {
                 if (self)
                     self->onConfigReply(status, reply, cloudid, QStringLiteral("meta"),
                                         QStringLiteral("thing.meta"));
             });
}
