/*
 * Paces the collection of device data and syncs devices with their cloud things over queries and
 * subscriptions. A repeating timer and a debounced forced timer both end in the public collect()
 * signal. writeThings flattens each read's tree, segment by segment, into dotted value names and
 * writes each segment with its own query; the replies become written() signals. Transaction
 * reports and metas take numbers from one shared sequence counter, and newestUpdates/newestMetas
 * record the newest number per key, so only the newest failed send is queued again. The queues are
 * flushed by sendPending on connection or by the retry timer, and the deletion of a thing or a
 * change of organisation drops that state. Each reply callback holds a QPointer and does nothing
 * once its object is gone.
 */
#include "legacycloudmanager.h"

#include <algorithm>
#include <utility>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>

#include "cloud/cloudconfig.h"
#include "cloud/graphqlapi.h"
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
    // Built once, on the first call. QMap iterates by key, so writeThings writes the segments in
    // alphabetical key order, whatever order they are listed in here.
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

// The reply passes through LogRedaction before it is logged; context names the operation, as in
// "thing.write".
void warnInvalid(const QString& context, int status, const QVariantMap& reply)
{
    qCWarning(lcLegacyCloudManager).noquote().nospace()
        << context << " response is invalid status code: " << status
        << " data: " << LogRedaction::jsonMap(reply);
}

// Milliseconds since the epoch as decimal text. It is taken when a transaction report is made, so
// a report that is kept and sent later still carries the time of that call.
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
    // The timer repeats and is not started here: connected() starts it, and disconnected() stops
    // it.
    collectTimer.setInterval(collectInterval);
    connect(&collectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::collect);
    forcedCollectTimer.setSingleShot(true);
    // Single shot, so the first forceCollect() opens a 2000 ms window and later calls inside that
    // window are absorbed into the same collect.
    forcedCollectTimer.setInterval(2000);
    connect(&forcedCollectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::forcedCollect);
    retryTimer.setSingleShot(true);
    // A retry that fires while disconnected sends nothing; the kept items wait for connected(),
    // which calls sendPending() itself.
    connect(&retryTimer, &QTimer::timeout, this, [this]() {
        if (isConnected)
            sendPending();
    });
}

// Restarting the periodic timer keeps a regular collect from following close behind a forced one.
// With a 60000 ms interval and a forced collect 59 s into the period, the next regular collect
// comes 60 s later instead of 1 s later.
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

// Runs when the base emits initialized. The subscription is filtered by the organisation that is
// connected at that moment.
void LegacyCloudManagerPrivate::subscribeDeleteThing()
{
    QPointer<LegacyCloudManagerPrivate> self(this);
    subscribe(
        {QString::fromLatin1(SyncOperationText::DeleteThing), {{QStringLiteral("xlcorg"), connectedOrg}}},
        [self](const QVariantMap& message) {
            if (!self)
                return;
            // An answer with no thing id is logged and dropped, so nothing is forgotten and no
            // deleteDevice is emitted.
            const QString id = SyncReplyParser::deletedThing(message);
            if (id.isEmpty()) {
                qCWarning(lcLegacyCloudManager).noquote()
                    << "onDeleteThing invalid data: " << LogRedaction::jsonMap(message);
                return;
            }
            // The per-thing state is dropped before listeners hear of the deletion, so a reply
            // that arrives later for this thing is not queued again.
            self->forgetThing(id);
            emit self->q_func()->deleteDevice(id);
        });
}

// Flattens one segment subtree into leaf items keyed by dotted paths. With name "settings", a node
// whose only key is the Children key, holding a leaf "a" (value 5, tsmod "17") and a branch "b"
// with leaf "c" (value ["x"]), gives "settings.a" → {value "5", tsmodvalue "17"} and
// "settings.b.c" → {value ["x"], …}.
QMap<QString, QVariantMap> LegacyCloudManagerPrivate::collectValueItems(const QString& name,
                                                                        const QVariantMap& node)
{
    QMap<QString, QVariantMap> items;
    if (node.isEmpty())
        return items;
    // A node counts as a branch only when the Children key is its single key. A node with children
    // and any other key is read as a leaf.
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
    // A leaf without a modification time is skipped alone; its siblings are still returned.
    if (tsModValue.isEmpty()) {
        qCWarning(lcLegacyCloudManager).noquote()
            << name + QStringLiteral(" has empty ts mod value, will be skipped and not sent to cloud");
        return items;
    }
    const QVariant raw = node.value(TreeKeyText::Value);
    // Both list types are kept as a QVariantList. Every other type goes through toString(), so
    // numbers are sent as text.
    const bool isList = raw.userType() == QMetaType::QVariantList || raw.userType() == QMetaType::QStringList;
    const QVariant value = isList ? QVariant(raw.toList()) : QVariant(raw.toString());
    items.insert(name, {{QStringLiteral("value"), value}, {QStringLiteral("tsmodvalue"), tsModValue}});
    return items;
}

// Each item's map gets its dotted path added under "name". Because items is a QMap, the list is
// ordered by that path.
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

// An empty node sends nothing. A node that has a Value key with no rows still sends a write with
// an empty list.
void LegacyCloudManagerPrivate::writeMessages(const DeviceRead& read, const QVariantMap& node)
{
    if (node.isEmpty())
        return;
    // Pairs of (input key sent, key read from the row's "message" map). A key that is missing
    // becomes an empty string, because an invalid QVariant converts to empty text.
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
        // confirmable is the only field sent as a bool; a missing one becomes false.
        input.insert(QStringLiteral("confirmable"), message.value(QStringLiteral("confirmable")).toBool());
        list.append(input);
    }
    writeSegment(read, QStringLiteral("addMessages"), TreeKeyText::Messages,
                 QStringLiteral("ThingMessageInput"), QStringLiteral("messages"), list);
}

// Sends one write for a segment. ts_mod_latest is the read's time in milliseconds since the epoch.
// The reply is routed to onWriteResponse together with the device id and segment that it concerns.
void LegacyCloudManagerPrivate::writeSegment(const DeviceRead& read, const QString& mutation,
                                             const QString& segment, const QString& type,
                                             const QString& variable, const QVariantList& list)
{
    // QString::arg fills the lowest-numbered placeholder first, so mutation, type and variable go
    // into the template's placeholders in order of their numbers.
    const QString text = QString::fromLatin1(SyncOperationText::Segment).arg(mutation, type, variable);
    const QVariantMap variables{
        {QStringLiteral("thingid"), read.deviceId()},
        {variable, list},
        {QStringLiteral("ts_mod_latest"), QString::number(read.time().toMSecsSinceEpoch())},
    };
    QPointer<LegacyCloudManagerPrivate> self(this);
    const QString deviceId = read.deviceId();
    const GraphQLQuery operation{text, variables};
    query(operation, [self, deviceId, segment, mutation, operation](int status, const QVariantMap& reply) {
        if (!self)
            return;
        // Only a 413 needs the size of what was sent.
        const qint64 bodySize = status == 413 ? GraphQLApi::requestBody(operation).size() : 0;
        self->onWriteResponse(status, reply, deviceId, segment, mutation, bodySize);
    });
}

// Turns the parsed write result into written(). A too-large payload is still reported as written,
// with the current time, while NoTime emits nothing, so no update time is recorded for that
// segment.
void LegacyCloudManagerPrivate::onWriteResponse(int status, const QVariantMap& reply, const QString& deviceId,
                                                const QString& segment, const QString& mutation,
                                                qint64 bodySize)
{
    Q_Q(LegacyCloudManager);
    const auto result = SyncReplyParser::writeResult(status, reply, mutation, bodySize);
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

// Shared by getConfig and meta replies, which differ in the reply field that holds the
// configuration. A non-200 answer is only logged, and no configChanged follows.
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

// The check only logs: the configuration is still emitted when the two intervals differ. Two
// intervals that are both absent compare equal and produce no warning.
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

// The parser gets the current time, and its skipped names are logged whatever the outcome. Only
// the Transaction outcome reaches listeners, as newTransaction with the parsed tree.
void LegacyCloudManagerPrivate::onConfigurationChange(const QString& cloudid, const QVariantMap& message)
{
    Q_Q(LegacyCloudManager);
    const auto change = SyncReplyParser::configurationChange(message, QDateTime::currentMSecsSinceEpoch());
    for (const QString& name : change.badNames)
        qCWarning(lcLegacyCloudManager).noquote()
            << "skipped a value with an empty path segment in its name:" << name;
    // Only the first 64 characters and the length are logged.
    for (const QString& name : change.deepNames) {
        // The name may be long: its start is enough to find it.
        qCWarning(lcLegacyCloudManager).noquote()
            << QStringLiteral(
                   "skipped a value with more than %1 path segments in its name: %2... (%3 characters)")
                   .arg(SyncReplyParser::MaxNameSegments)
                   .arg(name.left(64))
                   .arg(name.size());
    }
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

// Keeps at most one report per (cloudid, transaction id). The old entry is removed before the size
// check, so a replacement never pushes out another transaction. When the queue is full, the oldest
// entry is dropped together with its newest marker, so a late failed reply for it is not queued
// again.
void LegacyCloudManagerPrivate::queueTransactionUpdate(const PendingUpdate& update)
{
    const auto sameTransaction = [&update](const PendingUpdate& kept) {
        return kept.cloudid == update.cloudid && kept.transactionId == update.transactionId;
    };
    pendingUpdates.erase(std::remove_if(pendingUpdates.begin(), pendingUpdates.end(), sameTransaction),
                         pendingUpdates.end());
    if (pendingUpdates.size() >= maxPendingUpdates) {
        const PendingUpdate dropped = pendingUpdates.takeFirst();
        qCWarning(lcLegacyCloudManager)
            << "too many transaction reports kept, given up:" << dropped.transactionId << dropped.state;
        newestUpdates.remove({dropped.cloudid, dropped.transactionId});
    }
    pendingUpdates.append(update);
}

// The whole update is captured by value, so the reply handler compares this send's own sequence
// number with the newest one.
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
    QPointer<LegacyCloudManagerPrivate> self(this);
    query({QString::fromLatin1(SyncOperationText::TransactionUpdate), variables},
          [self, update](int status, const QVariantMap& reply) {
              if (self)
                  self->onTransactionUpdateReply(status, reply, update);
          });
}

// Only the newest state of a transaction may be queued again. If state "a" (seq 5) is followed by
// "b" (seq 6), a failure of "a" is dropped because 6 is newest, while a failure of "b" is queued.
// A 200 removes the marker only when it matches, so a later send keeps its own marker.
void LegacyCloudManagerPrivate::onTransactionUpdateReply(int status, const QVariantMap& reply,
                                                         const PendingUpdate& update)
{
    const TransactionKey key{update.cloudid, update.transactionId};
    const auto newest = newestUpdates.constFind(key);
    const bool isNewest = newest != newestUpdates.cend() && newest.value() == update.sequence;
    if (status == 200) {
        qCInfo(lcLegacyCloudManager) << "transaction updated id: "
                                     << reply.value(QStringLiteral("data"))
                                            .toMap()
                                            .value(QStringLiteral("configurationChange"))
                                            .toMap()
                                            .value(QStringLiteral("transaction_id"));
        if (isNewest)
            newestUpdates.remove(key);
        // Any successful answer resets the backoff, including an answer to a meta.
        retryFailures = 0;
        return;
    }
    warnInvalid(QStringLiteral("transaction update"), status, reply);
    // A newer state of the transaction went out or waits, or the thing is gone.
    if (!isNewest)
        return;
    queueTransactionUpdate(update);
    retryLater();
}

// The meta is sent as compact JSON text, not as a nested object. The sequence number travels with
// the reply for the newest check.
void LegacyCloudManagerPrivate::sendMeta(const QString& cloudid, const QVariantMap& meta, quint64 sequence)
{
    const QString metaText =
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(meta)).toJson(QJsonDocument::Compact));
    QPointer<LegacyCloudManagerPrivate> self(this);
    query({QString::fromLatin1(SyncOperationText::Meta),
           {{QStringLiteral("cloudid"), cloudid}, {QStringLiteral("meta"), metaText}}},
          [self, cloudid, meta, sequence](int status, const QVariantMap& reply) {
              if (self)
                  self->onMetaReply(status, reply, cloudid, meta, sequence);
          });
}

// The meta reply also carries a configuration, which is handled first. On a non-200 answer that
// step only logs, and then the same newest-only requeue rule as for transactions applies.
void LegacyCloudManagerPrivate::onMetaReply(int status, const QVariantMap& reply, const QString& cloudid,
                                            const QVariantMap& meta, quint64 sequence)
{
    onConfigReply(status, reply, cloudid, QStringLiteral("meta"), QStringLiteral("thing.meta"));
    const auto newest = newestMetas.constFind(cloudid);
    const bool isNewest = newest != newestMetas.cend() && newest.value() == sequence;
    if (status == 200) {
        if (isNewest)
            newestMetas.remove(cloudid);
        retryFailures = 0;
        return;
    }
    if (!isNewest)
        return;
    // Inserting replaces any older kept meta for this thing, so at most one meta per thing is
    // kept.
    pendingMetas.insert(cloudid, {sequence, meta});
    retryLater();
}

// The queues are taken out before sending, so anything a failure puts back lands in a fresh queue
// and not in the list being walked. Transaction reports go first, then metas in cloudid order;
// each meta pair holds the sequence first and the meta second.
void LegacyCloudManagerPrivate::sendPending()
{
    retryTimer.stop();
    const QList<PendingUpdate> updates = std::exchange(pendingUpdates, {});
    for (const PendingUpdate& update : updates)
        sendTransactionUpdate(update);
    const auto metas = std::exchange(pendingMetas, {});
    for (auto it = metas.cbegin(); it != metas.cend(); ++it)
        sendMeta(it.key(), it.value().second, it.value().first);
}

// One timer serves every kept item. While it runs, further failures add no delay of their own. The
// failure count is read and then incremented, and any 200 resets it to zero.
void LegacyCloudManagerPrivate::retryLater()
{
    if (retryTimer.isActive())
        return;
    const int delay = CloudConfig::retryDelay(retryFailures++, retryFirstMs, retryMaxMs);
    qCDebug(lcLegacyCloudManager) << "sent again in" << delay << "ms, or at the next connection";
    retryTimer.start(delay);
}

// Unsubscribes only from a thing that subscribeConfigurationChange recorded. It also drops the
// thing's newest markers, so replies still on their way for it fail the newest check and are not
// queued again.
void LegacyCloudManagerPrivate::forgetThing(const QString& cloudid)
{
    if (watchedThings.remove(cloudid))
        unsubscribe({QString::fromLatin1(SyncOperationText::ConfigurationChange),
                     {{QStringLiteral("cloudid"), cloudid}}});
    pendingUpdates.erase(
        std::remove_if(pendingUpdates.begin(), pendingUpdates.end(),
                       [&cloudid](const PendingUpdate& kept) { return kept.cloudid == cloudid; }),
        pendingUpdates.end());
    for (auto it = newestUpdates.begin(); it != newestUpdates.end();) {
        if (it.key().first == cloudid)
            it = newestUpdates.erase(it);
        else
            ++it;
    }
    pendingMetas.remove(cloudid);
    newestMetas.remove(cloudid);
}

void LegacyCloudManagerPrivate::forgetOrganisation()
{
    // The set is copied because forgetThing removes entries from watchedThings while the loop
    // runs.
    const QSet<QString> things = watchedThings;
    for (const QString& cloudid : things)
        forgetThing(cloudid);
    // Entries for things that were never watched are cleared too.
    pendingUpdates.clear();
    newestUpdates.clear();
    pendingMetas.clear();
    newestMetas.clear();
}

LegacyCloudManager::LegacyCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage,
                                       int collectIntervalMs)
    : CloudManager(*new LegacyCloudManagerPrivate(storage, clientId, collectIntervalMs), parent)
{
    Q_D(LegacyCloudManager);
    // Both connections are direct, so they run at the moment of the emit. Kept items are dropped
    // only when the new connection is for a different organisation.
    connect(d, &CloudManagerPrivate::initialized, d, &LegacyCloudManagerPrivate::subscribeDeleteThing,
            Qt::DirectConnection);
    connect(
        this, &CloudManager::establishedConnection, d,
        [d](bool orgChanged) {
            if (orgChanged)
                d->forgetOrganisation();
        },
        Qt::DirectConnection);
}

LegacyCloudManager::~LegacyCloudManager() = default;

// A connection triggers an immediate collect and a flush of everything kept. The periodic timer
// starts only if it is not running, so its phase is not reset.
void LegacyCloudManager::connected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Connected from cloud.";
    emit collect();
    if (!d->collectTimer.isActive())
        d->collectTimer.start();
    d->sendPending();
}

void LegacyCloudManager::disconnected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Disconnected from cloud.";
    // The retry timer keeps running, but its handler checks isConnected, and connected() stops it
    // through sendPending.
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

// The organisation is captured when the request is made. An answer that arrives after a switch of
// organisation is treated as a failure rather than registering a thing under the wrong
// organisation. An empty id in the answer also counts as a failure.
void LegacyCloudManager::registerThing(const QString& uuid, const QString& serialnum, const QString& ref,
                                       const QString& refName, std::function<void()> completion,
                                       std::function<void()> failure)
{
    Q_D(LegacyCloudManager);
    const QVariantMap variables{
        {QStringLiteral("serialnum"), serialnum},
        {QStringLiteral("ref"), ref},
        {QStringLiteral("ref_name"), refName},
    };
    QPointer<LegacyCloudManager> self(this);
    const QString org = d->connectedOrg;
    d->query({QString::fromLatin1(SyncOperationText::Register), variables},
             [self, uuid, org, completion, failure](int status, const QVariantMap& reply) {
                 if (!self)
                     return;
                 const auto registration = SyncReplyParser::registration(status, reply);
                 if (registration.id.isEmpty()) {
                     warnInvalid(QStringLiteral("thing.register"), status, reply);
                     if (failure)
                         failure();
                     return;
                 }
                 // The thing belongs to the organisation the request was made for.
                 if (self->d_func()->connectedOrg != org) {
                     qCWarning(lcLegacyCloudManager)
                         << "thing.register answered for another organisation, dropped";
                     if (failure)
                         failure();
                     return;
                 }
                 // registered() is emitted before completion runs, so listeners see the cloud id
                 // first.
                 emit self->registered(uuid, registration.id, registration.times);
                 if (completion)
                     completion();
             });
}

// Each read sends one query per non-empty value segment and one for messages. A read with only
// settings values and a messages node therefore sends two queries. Segments that flatten to
// nothing are logged but not written.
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
            // QDebug writes the debug form of the key list into names and leaves a trailing space,
            // which trimmed() removes.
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
    // The guard is on the private object, which the reply handler uses.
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
    // Recorded so that forgetThing can unsubscribe when the thing is deleted or the organisation
    // changes.
    d->watchedThings.insert(cloudid);
    d->subscribe(
        {QString::fromLatin1(SyncOperationText::ConfigurationChange), {{QStringLiteral("cloudid"), cloudid}}},
        [self, cloudid](const QVariantMap& message) {
            if (self)
                self->onConfigurationChange(cloudid, message);
        });
}

// Each call takes a new number from the counter it shares with metas and marks it as the newest
// for this transaction. Any older state still waiting is dropped, whether the call sends now or
// waits for the next connection.
void LegacyCloudManager::transactionUpdate(const QString& cloudid, const QString& transactionId,
                                           const QString& state)
{
    Q_D(LegacyCloudManager);
    const LegacyCloudManagerPrivate::PendingUpdate update{cloudid, transactionId, state, nowText(),
                                                          ++d->sequence};
    // A later state of the same transaction replaces one that waits or fails.
    d->newestUpdates.insert({cloudid, transactionId}, update.sequence);
    if (isConnected()) {
        d->pendingUpdates.erase(
            std::remove_if(d->pendingUpdates.begin(), d->pendingUpdates.end(),
                           [&update](const LegacyCloudManagerPrivate::PendingUpdate& kept) {
                               return kept.cloudid == update.cloudid &&
                                      kept.transactionId == update.transactionId;
                           }),
            d->pendingUpdates.end());
        d->sendTransactionUpdate(update);
        return;
    }
    d->queueTransactionUpdate(update);
    qCDebug(lcLegacyCloudManager) << "transaction update kept until the cloud is connected:" << transactionId
                                  << state;
}

// The sequence comes from the same counter as the transaction reports. When connected, a kept meta
// is discarded because the newer one is sent at once.
void LegacyCloudManager::onMetaChanged(const QString& cloudid, const QVariantMap& meta)
{
    Q_D(LegacyCloudManager);
    const quint64 sequence = ++d->sequence;
    d->newestMetas.insert(cloudid, sequence);
    if (isConnected()) {
        d->pendingMetas.remove(cloudid);
        d->sendMeta(cloudid, meta, sequence);
        return;
    }
    // Sent at the next connection; a newer meta replaces it.
    d->pendingMetas.insert(cloudid, {sequence, meta});
}
