/*
 * Speaks GraphQL over a websocket to the real-time endpoint. open() fills the URL with a base64
 * header and payload. The connected signal moves the state to Initializing, which sends
 * connection_init, and connection_ack sets the keep-alive timeout and moves to Acknowledged, which
 * starts every stored subscription. Subscriptions stay in a list across connections; each keeps
 * its key across restarts and gets a fresh id per start. A service end or refusal restarts one
 * after a growing delay, and close() stops acknowledged subscriptions and closes the socket
 * through the Closing state.
 */
#include "cloud/aswebsocketapi.h"

#include <climits>

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudlogging.h"
#include "helpers/jsontext.h"

namespace {
// Serialises a map as compact JSON text, the form of every message sent here.
QString compact(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}
} // namespace

class ASWebSocketApiPrivate : public QObject
{
public:
    // One wanted subscription: id is empty while no start is out, acknowledged follows start_ack,
    // and stopped marks a stop sent by this side.
    struct Subscription
    {
        QString id;
        ASWebSocketApi::Callback callback;
        QVariantMap operation;
        bool acknowledged = false;
        bool stopped = false;
        quint64 key = 0;  // stays the same across starts
        int failures = 0; // ends and refusals since the last data
    };

    ASWebSocketApiPrivate(ASWebSocketApi* q, const QString& graphqlUrl);

    void setConnectionState(ASWebSocketApi::ConnectionState state);
    void connectionStateChanged();
    void handleIncomingMessage(const QString& message);
    void registerSubscription(Subscription* subscription);
    void unregisterSubscription(Subscription* subscription);
    void updateOrganisation(Subscription* subscription);
    Subscription* findSubscription(const QVariantMap& operation);
    Subscription* subscriptionById(const QString& id);
    // The service ended or refused the subscription: started again after a delay.
    void restartLater(Subscription* subscription);
    QVariantMap authorization() const;
    QString host() const;
    void startConnectionTimer();
    void stopConnectionTimer();

    ASWebSocketApi::ConnectionState state = ASWebSocketApi::NotConnected;
    QString graphqlUrl;
    // Milliseconds from connection_ack; -1 leaves the keep-alive timer off.
    int keepAliveTimeout = -1;
    QTimer keepAliveTimer;
    // Set once the first timeout has granted its extra half interval.
    bool keepAliveGrace = false;
    QList<Subscription> subscriptions;
    // Source of subscription keys; it starts at 1, so no stored subscription has key 0.
    quint64 nextKey = 1;
    int retryFirstMs = CloudConfig::retryFirstMs;
    int retryMaxMs = CloudConfig::retryMaxMs;
    ASWebSocketApi* const q;
};

ASWebSocketApiPrivate::ASWebSocketApiPrivate(ASWebSocketApi* q, const QString& graphqlUrl)
    : graphqlUrl(graphqlUrl)
    , q(q)
{
    keepAliveTimer.setSingleShot(true);
    connect(&keepAliveTimer, &QTimer::timeout, this, [this]() {
        // A "ka" that came while this thread was held up may still wait unread in the socket: it
        // gets half an interval more before the silence counts.
        if (!keepAliveGrace) {
            keepAliveGrace = true;
            // qMax keeps the grace at 1 ms or more; for example, a 1 ms timeout would otherwise
            // halve to 0.
            keepAliveTimer.start(qMax(1, keepAliveTimeout / 2));
            return;
        }
        qCDebug(lcAppSync)
            << "connection timer timeout, close current conneciton and trigger a new connection";
        // Closing through q runs the Closing path, which stops subscriptions before the socket
        // closes.
        this->q->close();
    });
}

QString ASWebSocketApiPrivate::host() const
{
    return QUrl(graphqlUrl, QUrl::TolerantMode).host();
}

QVariantMap ASWebSocketApiPrivate::authorization() const
{
    const auto* authentication = q->authentication();
    return {{"Authorization", authentication ? authentication->accessToken().text() : QString()},
            {"host", host()}};
}

void ASWebSocketApiPrivate::setConnectionState(ASWebSocketApi::ConnectionState newState)
{
    // An unchanged state is ignored, so each state's actions run once per change.
    if (newState == state)
        return;
    qCDebug(lcAppSync) << "connectionState changed from " << state << " to: " << newState;
    state = newState;
    connectionStateChanged();
}

void ASWebSocketApiPrivate::connectionStateChanged()
{
    qCDebug(lcAppSync) << " connection state changed";
    switch (state) {
    case ASWebSocketApi::Initializing:
        q->sendMessage(compact({{"type", "connection_init"}}));
        break;
    case ASWebSocketApi::Acknowledged:
        // registerSubscription itself skips entries that are already acknowledged.
        for (int i = 0; i < subscriptions.size(); ++i)
            registerSubscription(&subscriptions[i]);
        break;
    case ASWebSocketApi::Closing:
        // Only subscriptions the service acknowledged get a stop message.
        for (int i = 0; i < subscriptions.size(); ++i) {
            if (subscriptions[i].acknowledged)
                unregisterSubscription(&subscriptions[i]);
        }
        qCDebug(lcAppSync) << "closing websocket";
        // The base close is called directly, because ASWebSocketApi::close would find Closing and
        // only call it again.
        q->WebSocketApiBase::close();
        break;
    case ASWebSocketApi::NotConnected:
        // With ids and flags cleared, the next Acknowledged state starts each subscription afresh
        // with a new id; key and failures are kept.
        for (auto& subscription : subscriptions) {
            subscription.id.clear();
            subscription.acknowledged = false;
            subscription.stopped = false;
        }
        break;
    }
}

void ASWebSocketApiPrivate::startConnectionTimer()
{
    // When the service announced no timeout, the connection is not watched.
    if (keepAliveTimeout < 0)
        return;
    qCDebug(lcAppSync) << "start connection timer";
    keepAliveGrace = false;
    keepAliveTimer.start(keepAliveTimeout);
}

void ASWebSocketApiPrivate::stopConnectionTimer()
{
    qCDebug(lcAppSync) << "stop connection timer";
    keepAliveGrace = false;
    keepAliveTimer.stop();
}

ASWebSocketApiPrivate::Subscription* ASWebSocketApiPrivate::findSubscription(const QVariantMap& operation)
{
    for (auto& subscription : subscriptions) {
        // Subscriptions are matched by query and variables only, so subscribing twice to one
        // operation keeps the first callback.
        if (subscription.operation.value("query") == operation.value("query") &&
            subscription.operation.value("variables") == operation.value("variables"))
            return &subscription;
    }
    return nullptr;
}

ASWebSocketApiPrivate::Subscription* ASWebSocketApiPrivate::subscriptionById(const QString& id)
{
    // An empty id never matches, since all idle subscriptions have empty ids.
    if (id.isEmpty())
        return nullptr;
    for (auto& subscription : subscriptions) {
        if (subscription.id == id)
            return &subscription;
    }
    return nullptr;
}

void ASWebSocketApiPrivate::restartLater(Subscription* subscription)
{
    subscription->id.clear();
    subscription->acknowledged = false;
    subscription->stopped = false;
    // failures grows with each restart and is reset by the next data message; for example, the
    // third restart in a row passes 2 to retryDelay.
    const int delay = CloudConfig::retryDelay(subscription->failures++, retryFirstMs, retryMaxMs);
    qCDebug(lcAppSync) << "subscription started again in" << delay << "ms";
    // The key is captured, not the pointer, because the list may change or the entry be removed
    // before the timer fires.
    const quint64 key = subscription->key;
    QTimer::singleShot(delay, this, [this, key]() {
        // A new connection may have started it meanwhile.
        if (state != ASWebSocketApi::Acknowledged)
            return;
        for (auto& subscription : subscriptions) {
            if (subscription.key == key && subscription.id.isEmpty())
                registerSubscription(&subscription);
        }
    });
}

void ASWebSocketApiPrivate::updateOrganisation(Subscription* subscription)
{
    QVariantMap variables = subscription->operation.value("variables").toMap();
    // Only operations that carry an xlcorg variable get it refreshed before each start, from the
    // rorg claim of the current access token.
    if (!variables.contains("xlcorg"))
        return;
    const auto* authentication = q->authentication();
    variables.insert("xlcorg",
                     authentication ? authentication->accessToken().claim("rorg").toString() : QString());
    subscription->operation.insert("variables", variables);
}

void ASWebSocketApiPrivate::registerSubscription(Subscription* subscription)
{
    if (subscription->acknowledged) {
        qCDebug(lcAppSync) << "subscription " << subscription->id << " is already acked";
        return;
    }
    // Each start gets a fresh UUID as its id, so messages for an earlier start no longer match.
    subscription->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    updateOrganisation(subscription);
    const QVariantMap payload{{"data", compact(subscription->operation)},
                              {"extensions", QVariantMap{{"authorization", authorization()}}}};
    q->sendMessage(compact({{"id", subscription->id}, {"payload", payload}, {"type", "start"}}));
}

void ASWebSocketApiPrivate::unregisterSubscription(Subscription* subscription)
{
    if (!subscription) {
        qCDebug(lcAppSync) << " unsubscribe failed because sub is nullptr";
        return;
    }
    // stopped is set before the stop is sent, so data arriving meanwhile is dropped and the later
    // complete does not trigger a restart.
    subscription->stopped = true;
    q->sendMessage(compact({{"id", subscription->id}, {"type", "stop"}}));
}

void ASWebSocketApiPrivate::handleIncomingMessage(const QString& message)
{
    const QVariantMap map = JsonText::parse(message.toUtf8()).object().toVariantMap();
    const QString type = map.value("type").toString();
    if (type == "error") {
        const QVariantList errors = map.value("payload").toMap().value("errors").toList();
        qCDebug(lcAppSync) << "error from the service:" << errors.size() << "errors";
        // A refused start names its subscription.
        Subscription* subscription = subscriptionById(map.value("id").toString());
        // Only a live subscription is restarted; an error for one already stopped, or one outside
        // Acknowledged, is just passed on.
        if (subscription && state == ASWebSocketApi::Acknowledged && !subscription->stopped)
            restartLater(subscription);
        emit q->error(errors);
        return;
    }
    // During the handshake every message except connection_ack is ignored.
    if (state == ASWebSocketApi::Initializing) {
        if (type != "connection_ack")
            return;
        // The timeout must be set before startConnectionTimer, which does nothing while it is -1.
        keepAliveTimeout = ASWebSocketApi::keepAliveTimeout(map.value("payload").toMap());
        qCDebug(lcAppSync) << "set connection timeout to" << keepAliveTimeout;
        startConnectionTimer();
        q->finishHandshake();
        setConnectionState(ASWebSocketApi::Acknowledged);
        return;
    }
    if (state != ASWebSocketApi::Acknowledged)
        return;
    const QString id = map.value("id").toString();
    // Each ka restarts the timer and clears the grace, so the connection closes only after a full
    // timeout plus half of one without a ka. For example, 300000 ms closes it after 450000 ms of
    // silence.
    if (type == "ka") {
        startConnectionTimer();
    } else if (type == "start_ack") {
        if (Subscription* subscription = subscriptionById(id)) {
            qCDebug(lcAppSync) << "subscription with id " << id << " ack";
            subscription->acknowledged = true;
            emit q->subscribed(id);
        }
    } else if (type == "data") {
        Subscription* subscription = subscriptionById(id);
        if (!subscription)
            return;
        // Data that comes before start_ack, or after this side's stop, is dropped.
        if (!subscription->acknowledged || subscription->stopped) {
            qCDebug(lcAppSync) << "subscription with id " << id
                               << " failed to call ack: " << subscription->acknowledged
                               << " stop: " << subscription->stopped;
            return;
        }
        // Data shows the subscription works, so the retry delay starts over at its first step.
        subscription->failures = 0;
        // A copy of the callback is called, so the callback may remove its own subscription
        // without destroying the function it runs in.
        const auto callback = subscription->callback;
        if (callback)
            callback(map.value("payload").toMap());
    } else if (type == "complete") {
        if (Subscription* subscription = subscriptionById(id)) {
            qCDebug(lcAppSync) << "subscription with id  " << id << " is unsubscribed";
            // Ended by the service, not by a stop of ours: it is wanted still.
            if (subscription->stopped) {
                subscription->id.clear();
                subscription->acknowledged = false;
                subscription->stopped = false;
            } else {
                restartLater(subscription);
            }
            emit q->unsubscribed(id);
        }
    }
}

ASWebSocketApi::ASWebSocketApi(const QString& url, const QString& realtimeUrl,
                               AbstractAuthentication* authentication, QObject* parent)
    : WebSocketApiBase(realtimeUrl, authentication, parent)
    , d(std::make_unique<ASWebSocketApiPrivate>(this, url))
{
    setHandshakeEndsWhenOpen(false);
    QObject::connect(this, &WebSocketApiBase::connected, d.get(),
                     [this]() { d->setConnectionState(Initializing); });
    // On disconnect the subscriptions go idle and the keep-alive timer stops.
    QObject::connect(this, &WebSocketApiBase::disconnected, d.get(), [this]() {
        d->setConnectionState(NotConnected);
        d->stopConnectionTimer();
    });
}

ASWebSocketApi::~ASWebSocketApi() = default;

QString ASWebSocketApi::encodeHeader(const QString& accessToken, const QString& host)
{
    // Base64 of the compact JSON object with Authorization and host, for the %1 slot of the URL.
    return QString::fromLatin1(compact({{"Authorization", accessToken}, {"host", host}}).toUtf8().toBase64());
}

QString ASWebSocketApi::encodePayload()
{
    // The payload slot carries base64 of an empty JSON object.
    return QString::fromLatin1(QByteArrayLiteral("{}").toBase64());
}

int ASWebSocketApi::keepAliveTimeout(const QVariantMap& payload)
{
    const QVariant value = payload.value(QStringLiteral("connectionTimeoutMs"));
    bool number = false;
    // Only numeric types count; a string such as "300000" gives -1.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        number = true;
        break;
    default:
        break;
    }
    if (!number)
        return -1;
    const double milliseconds = value.toDouble();
    // The negated test also rejects NaN, and values below 1 ms turn the timer off.
    if (!(milliseconds >= 1))
        return -1;
    // Large values are clamped and fractions truncated; for example, 1e12 becomes INT_MAX and 1.9
    // becomes 1.
    return int(qMin<double>(milliseconds, INT_MAX));
}

void ASWebSocketApi::open()
{
    const QString token = authentication() ? authentication()->accessToken().text() : QString();
    QString text = url();
    // The %1 and %2 slots in the configured URL take the encoded header and payload.
    text.replace(QLatin1String("%1"), encodeHeader(token, d->host()));
    text.replace(QLatin1String("%2"), encodePayload());
    QNetworkRequest request(QUrl(text, QUrl::TolerantMode));
    request.setRawHeader("Sec-WebSocket-Protocol", "graphql-ws");
    WebSocketApiBase::open(request);
}

ASWebSocketApi::ConnectionState ASWebSocketApi::connectionState() const
{
    return d->state;
}

void ASWebSocketApi::subscribe(const QVariantMap& operation, Callback callback)
{
    ASWebSocketApiPrivate::Subscription* subscription = d->findSubscription(operation);
    // A new operation is stored even while not connected, and it starts on the next Acknowledged
    // state.
    if (!subscription) {
        d->subscriptions.append({QString(), std::move(callback), operation, false, false, d->nextKey++, 0});
        subscription = &d->subscriptions.last();
    }
    // registerSubscription skips an acknowledged subscription, so subscribing again while it runs
    // sends nothing.
    if (d->state == Acknowledged)
        d->registerSubscription(subscription);
}

void ASWebSocketApi::unsubscribe(const QString& id)
{
    // An unknown id gives null, which unregisterSubscription logs and ignores.
    d->unregisterSubscription(d->subscriptionById(id));
}

void ASWebSocketApi::removeSubscription(const QVariantMap& operation)
{
    ASWebSocketApiPrivate::Subscription* subscription = d->findSubscription(operation);
    if (!subscription)
        return;
    // A stop is sent only for a live start on the current connection.
    if (d->state == Acknowledged && !subscription->id.isEmpty() && !subscription->stopped)
        d->unregisterSubscription(subscription);
    const quint64 key = subscription->key;
    // i-- keeps the index on the element that moved into the removed slot.
    for (int i = 0; i < d->subscriptions.size(); ++i) {
        if (d->subscriptions.at(i).key == key)
            d->subscriptions.removeAt(i--);
    }
}

void ASWebSocketApi::setRetryDelays(int firstMs, int maxMs)
{
    // These delays apply to later restarts only; a pending restart timer keeps its delay.
    d->retryFirstMs = firstMs;
    d->retryMaxMs = maxMs;
}

void ASWebSocketApi::handleIncomingMessage(const QString& message)
{
    d->handleIncomingMessage(message);
}

void ASWebSocketApi::close()
{
    // A second close while already Closing closes the socket directly, since setConnectionState
    // would ignore the unchanged state.
    if (d->state == Closing) {
        WebSocketApiBase::close();
        return;
    }
    d->setConnectionState(Closing);
}
