/*
 * Turns the organisation's thing states into one status word for the notifier. On connect the
 * thing map is cleared and filled again from the root-org query. After initialization, a
 * subscription keeps each thing's state current. Every change folds the lower-cased states into
 * the most severe word, and statusChanged is emitted only when that word changes. A ping timer
 * runs while connected and stops on disconnect.
 */
#include "notifiercloudmanager.h"
#include "notifiercloudmanager_p.h"

#include <QHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariantList>

#include "cloud/websocketmanager.h"
#include "helpers/logredaction.h"

Q_LOGGING_CATEGORY(lcNotifierCloudManager, "orx.NotifierCloudManager")

namespace {
const QString rootOrgQuery = QStringLiteral("query OrgThingsQuery { getRootOrg { things { id state } } }");
const QString updateThingSubscription =
    QStringLiteral("subscription updateThing($xlcorg: ID!) {  onUpdateThing(rorg: $xlcorg) { id , state } }");
} // namespace

// The ping timer is parented to this object. It pings only while a websocket manager exists.
NotifierCloudManagerPrivate::NotifierCloudManagerPrivate(StorageProvider* storage, const QString& clientId,
                                                         int pingInterval)
    : CloudManagerPrivate(storage, clientId, nullptr, nullptr)
    , pingTimer(this)
{
    pingTimer.setInterval(pingInterval);
    connect(&pingTimer, &QTimer::timeout, this, [this]() {
        if (webSocketManager)
            webSocketManager->ping();
    });
}

int NotifierCloudManagerPrivate::severity(const QString& word)
{
    static const QHash<QString, int> table{
        {QStringLiteral("none"), 1},   {QStringLiteral("gray"), 2}, {QStringLiteral("green"), 3},
        {QStringLiteral("yellow"), 4}, {QStringLiteral("red"), 5},
    };
    // Unknown words rank 0, below "none", so they can never become the status.
    return table.value(word, 0);
}

QString NotifierCloudManagerPrivate::fold(const QVariantMap& things)
{
    QString result = QStringLiteral("none");
    for (auto it = things.cbegin(); it != things.cend(); ++it) {
        const QString word = it.value().toString().toLower();
        // Strictly greater only. Example: {a: "green", b: "red", c: "purple"} goes none (1) →
        // green (3) → red (5); purple (0) leaves red.
        if (severity(result) < severity(word))
            result = word;
    }
    return result;
}

void NotifierCloudManagerPrivate::subscribeThingUpdates()
{
    QPointer<NotifierCloudManagerPrivate> self(this);
    subscribe({updateThingSubscription, {{QStringLiteral("xlcorg"), connectedOrg}}},
              [self](const QVariantMap& payload) {
                  if (self)
                      self->handleThingUpdate(payload);
              });
}

void NotifierCloudManagerPrivate::handleRootOrgReply(int status, const QVariantMap& data)
{
    // A failed reply leaves the map as connected() cleared it, so the status stays "none".
    if (status != 200) {
        qCDebug(lcNotifierCloudManager).noquote().nospace()
            << "response from get root org wrong response state " << status << " data "
            << LogRedaction::jsonMap(data);
        return;
    }
    const QVariantList list = data.value(QStringLiteral("data"))
                                  .toMap()
                                  .value(QStringLiteral("getRootOrg"))
                                  .toMap()
                                  .value(QStringLiteral("things"))
                                  .toList();
    for (const QVariant& element : list) {
        const QVariantMap thing = element.toMap();
        const QString id = thing.value(QStringLiteral("id")).toString();
        const QString state = thing.value(QStringLiteral("state")).toString();
        // Entries with an empty id or state are skipped; the others overwrite the same id.
        if (!id.isEmpty() && !state.isEmpty())
            things.insert(id, state.toLower());
    }
    updateStatus();
}

void NotifierCloudManagerPrivate::handleThingUpdate(const QVariantMap& payload)
{
    const QVariantMap update =
        payload.value(QStringLiteral("data")).toMap().value(QStringLiteral("onUpdateThing")).toMap();
    const QString state = update.value(QStringLiteral("state")).toString().toLower();
    const QString id = update.value(QStringLiteral("id")).toString();
    if (state.isEmpty() || id.isEmpty())
        return;
    // An unchanged state returns early, so repeated updates trigger no fold.
    if (things.contains(id) && things.value(id).toString() == state)
        return;
    things.insert(id, state);
    updateStatus();
}

void NotifierCloudManagerPrivate::clearThings()
{
    things.clear();
    setStatus(QStringLiteral("none"));
}

void NotifierCloudManagerPrivate::updateStatus()
{
    setStatus(fold(things));
}

void NotifierCloudManagerPrivate::setStatus(const QString& newStatus)
{
    // Emits only on a real change; msg is always empty.
    if (newStatus == status)
        return;
    status = newStatus;
    Q_Q(NotifierCloudManager);
    emit q->statusChanged(status, QString());
}

NotifierCloudManager::NotifierCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage,
                                           int pingInterval)
    : CloudManager(*new NotifierCloudManagerPrivate(storage, clientId, pingInterval), parent)
{
    Q_D(NotifierCloudManager);
    // Direct, so the subscription is made in the same call as the initialization.
    connect(d, &CloudManagerPrivate::initialized, d, &NotifierCloudManagerPrivate::subscribeThingUpdates,
            Qt::DirectConnection);
}

NotifierCloudManager::~NotifierCloudManager() = default;

QString NotifierCloudManager::status() const
{
    Q_D(const NotifierCloudManager);
    return d->status;
}

void NotifierCloudManager::connected()
{
    Q_D(NotifierCloudManager);
    qCInfo(lcNotifierCloudManager) << "Connected from cloud.";
    // Cleared before the query, so states from an earlier connection never count; the status drops
    // to "none" until the reply comes.
    d->clearThings();
    QPointer<NotifierCloudManagerPrivate> self(d);
    d->query({rootOrgQuery, {}}, [self](int status, const QVariantMap& data) {
        if (self)
            self->handleRootOrgReply(status, data);
    });
    if (!d->pingTimer.isActive())
        d->pingTimer.start();
}

void NotifierCloudManager::disconnected()
{
    Q_D(NotifierCloudManager);
    qCInfo(lcNotifierCloudManager) << "Disconnected from cloud.";
    // The status falls back to "none" while disconnected.
    d->clearThings();
    if (d->pingTimer.isActive())
        d->pingTimer.stop();
}
