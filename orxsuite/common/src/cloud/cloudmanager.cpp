/*
 * Drives the cloud connection: it probes the token URL, builds the authentication, the REST API
 * and the websocket manager, asks the REST service for the GraphQL URLs, and connects the
 * websocket once tokens exist. CloudManager forwards to CloudManagerPrivate, which holds the
 * timers and state. start() must run first, and before init a token request waits as a pending
 * login while queries, subscriptions and REST requests are dropped. Disconnections schedule
 * reconnections from the backoff table, and a connection that outlasts the reset interval resets
 * that count.
 */
#include "cloud/cloudmanager.h"

#include <utility>

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "cloud/aswebsocketapi.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudlogging.h"
#include "cloud/cloudmanager_p.h"
#include "cloud/graphqlapi.h"
#include "cloud/oauth2authentication.h"
#include "cloud/restapi.h"
#include "cloud/websocketapi.h"
#include "cloud/websocketmanager.h"
#include "helpers/contextcallback.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"
#include "storage/storageprovider.h"

namespace {
// A sign-out writes empty bytes under this key, and init reads those bytes as no token.
const QString refreshTokenKey = QStringLiteral("refresh_token");
const QString connectedOrgKey = QStringLiteral("connected_org");

// A variable that is set but empty yields empty text, not the fallback.
QString environment(const char* name, const QString& fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}
} // namespace

// Each URL and the reset interval can be replaced through the environment. Each single-shot timer
// is started again only from the path that handles its failure or connection.
CloudManagerPrivate::CloudManagerPrivate(StorageProvider* storage, const QString& clientId, CloudManager* q,
                                         QObject* parent)
    : QObject(parent)
    , storage(storage)
    , restUrl(environment("ORXREST", CloudConfig::defaultRestUrl()))
    , webSocketUrl(environment("ORXWEBSOCKET", QStringLiteral("This is deprecated and will be removed soon")))
    , authUrl(environment("ORXAUTH", CloudConfig::defaultAuthUrl()))
    , graphqlUrl(environment("ORXGRAPHQL", CloudConfig::defaultGraphqlUrl()))
    , clientId(clientId)
    , q_ptr(q)
    , backoff(CloudConfig::backoffTable())
    , clock([]() { return QDateTime::currentMSecsSinceEpoch(); })
{
    resetTimer.setSingleShot(true);
    // Text that cannot be parsed becomes 0, so the count reset fires on the next event-loop pass
    // after a connection.
    resetTimer.setInterval(
        parseInterval(environment("ORXRECONNECTIONINTERVALRESETTIMER", QStringLiteral("30000"))));
    // If a connection is still up when this fires, reconnection backoff starts again from the
    // first entry.
    connect(&resetTimer, &QTimer::timeout, this, &CloudManagerPrivate::resetReconnectTimeout);
    probeTimer.setSingleShot(true);
    // A failed probe repeats the whole network setup after probeDelay.
    connect(&probeTimer, &QTimer::timeout, this, &CloudManagerPrivate::initNetworkAccess);
    reconnectTimer.setSingleShot(true);
    connect(&reconnectTimer, &QTimer::timeout, this, &CloudManagerPrivate::reconnect);
    lookupTimer.setSingleShot(true);
    // A failed GraphQL URL lookup is asked again when this fires.
    connect(&lookupTimer, &QTimer::timeout, this, &CloudManagerPrivate::lookup);
    qCDebug(lcCloudManager) << " auth url " << authUrl;
    qCDebug(lcCloudManager) << " rest api url" << restUrl;
    qCDebug(lcCloudManager) << " graphql url" << graphqlUrl;
}

CloudManagerPrivate::~CloudManagerPrivate() = default;

// Accepts unsigned decimal text only, and a leading '+' is refused explicitly because toUInt would
// accept it. For example, "30000" gives 30000, "4294967295" is clamped to INT_MAX, and "abc" gives
// 0.
int CloudManagerPrivate::parseInterval(const QString& text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || text.startsWith(QLatin1Char('+')))
        return 0;
    return int(qMin<uint>(value, INT_MAX));
}

void CloudManagerPrivate::start()
{
    initNetworkAccess();
}

// Each call replaces the network manager and probes authUrl with a GET. Any reply body counts as
// reachable and runs init, while a URL refused by the policy or an empty reply schedules another
// probe and emits an authorization error.
void CloudManagerPrivate::initNetworkAccess()
{
    // deleteLater keeps the earlier manager alive until the callbacks already queued have
    // returned.
    if (networkAccessManager)
        networkAccessManager->deleteLater();
    networkAccessManager = new QNetworkAccessManager(this);
    networkAccessManager->setAutoDeleteReplies(true);
    const QUrl url(authUrl);
    QNetworkAccessManager* manager = networkAccessManager;
    auto failed = [this, manager]() {
        // The check keeps a stale probe from dropping a newer manager that a later call has
        // created, but the retry and the error still happen.
        if (networkAccessManager == manager) {
            networkAccessManager = nullptr;
            manager->deleteLater();
        }
        probeTimer.start(probeDelay);
        Q_Q(CloudManager);
        emit q->authorizationError();
    };
    if (!UrlPolicy::isAllowed(url)) {
        qCWarning(lcCloudManager) << "refused token url"
                                  << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
        // Deferred, so the error is emitted from the event loop and not inside start().
        QTimer::singleShot(0, this, failed);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(CloudConfig::transferTimeoutMs);
    QNetworkReply* reply = networkAccessManager->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, failed]() {
        // A reply counts as reached by its body alone, so an error status that has a body still
        // runs init.
        if (reply->bytesAvailable() > 0)
            init();
        else
            failed();
    });
}

// Creates the APIs on the probed manager and wires them up. Direct connections run in connect
// order, so onAuthenticationState records the expiry and connects the websocket before the public
// authenticationStateChanged is emitted.
void CloudManagerPrivate::init()
{
    Q_Q(CloudManager);
    authentication = new OAuth2Authentication(authUrl, clientId, networkAccessManager, this);
    // The table as it is now; a later setBackoffTable passes its table on directly.
    authentication->setBackoffTable(backoff);
    restApi = new RestApi(restUrl, networkAccessManager, authentication, this);
    webSocketManager = new WebSocketManager(this);

    connect(authentication, &OAuth2Authentication::authenticationStateChanged, this,
            &CloudManagerPrivate::onAuthenticationState);
    connect(authentication, &OAuth2Authentication::authenticationStateChanged, q,
            &CloudManager::authenticationStateChanged);
    connect(webSocketManager, &WebSocketManager::connected, this, &CloudManagerPrivate::connected);
    connect(webSocketManager, &WebSocketManager::disconnected, this, &CloudManagerPrivate::disconnected);
    connect(this, &CloudManagerPrivate::requestToken, authentication,
            qOverload<const QString&>(&OAuth2Authentication::requestToken));
    connect(authentication, &OAuth2Authentication::requestTokenError, q, &CloudManager::authorizationError);
    connect(authentication, qOverload<>(&OAuth2Authentication::requestToken), q, &CloudManager::authorizing);
    // Every authenticated state stores the current refresh token, so a refreshed token replaces
    // the stored one.
    connect(authentication, &OAuth2Authentication::authenticationStateChanged, this, [this](bool state) {
        if (state && storage)
            storage->write(refreshTokenKey, authentication->refreshToken().text().toUtf8());
    });
    connect(this, &CloudManagerPrivate::connectedOrgChanged, this, [this](const QString& org) {
        if (storage)
            storage->write(connectedOrgKey, org);
    });
    // Goes through the public requestToken, so a non-empty refresh token also clears signedOut.
    connect(authentication, &OAuth2Authentication::accessTokenExpired, this,
            [this]() { q_func()->requestToken(authentication->refreshToken().text()); });
    connect(authentication, &OAuth2Authentication::refreshRefused, q, &CloudManager::refreshRefused);

    // A login asked for before init wins over the stored token, and a sign-out before init stops
    // the stored token from being read.
    if (!pendingLogin.isEmpty()) {
        emit requestToken(std::exchange(pendingLogin, QString()));
    } else if (storage && !signedOut) {
        storage->read(refreshTokenKey, this, [this](const QVariant& value) {
            // Empty bytes are what a sign-out leaves: no token. A sign-out or login since the
            // read was asked for wins over the stored token.
            const QString token = QString::fromUtf8(value.toByteArray());
            if (!token.isEmpty() && !signedOut && !authentication->isAuthenticated() &&
                authentication->refreshToken().isEmpty())
                emit requestToken(token);
        });
    }
    if (storage) {
        storage->read(connectedOrgKey, this,
                      [this](const QVariant& value) { connectedOrg = value.toString(); });
    }

    graphqlUrl.remove(restUrl, Qt::CaseSensitive);
    lookup();
}

void CloudManagerPrivate::lookup()
{
    // The answer, success or failure, always goes on to onLookup.
    restApi->sendRequest(RestRequest(RestRequestMethod::Get, graphqlUrl, {}, {}, false),
                         [this](int status, const QVariantMap& map) { onLookup(status, map); });
}

// Takes only a 200 answer that has both "url" and "realtime", and only when both URLs pass the URL
// policy; any other answer is retried after a backoff delay.
void CloudManagerPrivate::onLookup(int status, const QVariantMap& map)
{
    Q_Q(CloudManager);
    const QString url = map.value(QStringLiteral("url")).toString();
    const QString realtime = map.value(QStringLiteral("realtime")).toString();
    const bool answered =
        status == 200 && map.contains(QStringLiteral("url")) && map.contains(QStringLiteral("realtime"));
    if (answered && UrlPolicy::isAllowed(QUrl(url)) && UrlPolicy::isAllowed(QUrl(realtime))) {
        qCDebug(lcCloudManager) << " graphql url rest" << url;
        qCDebug(lcCloudManager) << " graphql url websockt" << realtime;
        if (graphqlApi)
            graphqlApi->deleteLater();
        // A previous GraphQL API is replaced. "%1" and "%2" are left in the realtime URL for the
        // handshake header and payload.
        graphqlApi = new GraphQLApi(url, realtime + QStringLiteral("/?header=%1&payload=%2"),
                                    networkAccessManager, authentication, this);
        // Retry delays set before the lookup finished are applied here.
        graphqlApi->webSocket()->setRetryDelays(retryFirstMs, retryMaxMs);
        webSocketManager->addApi(graphqlUrl, graphqlApi);
        lookupDone = true;
        // The next failed lookup starts again from the first backoff entry.
        lookupCount = 0;
        // Tokens that arrived before the API connect now.
        if (authentication->isAuthenticated())
            webSocketManager->connect();
        emit initialized();
        return;
    }
    if (answered)
        qCWarning(lcCloudManager) << "refused graphql urls" << LogRedaction::jsonMap(map);
    else
        qCWarning(lcCloudManager).noquote()
            << "can not fetch graphql urls state " << status << LogRedaction::jsonMap(map);
    // With the default table the first lookup retry waits 5000 ms and the fourth waits 30000 ms;
    // the count grows without limit, but backoffDelay clamps it to the last entry.
    const int delay = CloudConfig::backoffDelay(backoff, lookupCount++);
    lookupTimer.start(delay);
    emit q->authorizationError();
    // A failure emits initialized only when no lookup has finished before, while a success emits
    // it every time, so callers stop waiting after the first answer.
    if (!lookupDone) {
        lookupDone = true;
        emit initialized();
    }
}

// Records when the access token expires so that reconnect and query can refresh it first. For
// example, expiresIn 3600 at clock 1000 gives a deadline of 3601000, and 0 or less leaves no
// deadline.
void CloudManagerPrivate::onAuthenticationState(bool state)
{
    if (state) {
        const int seconds = authentication->expiresIn();
        expiryDeadline = seconds > 0 ? clock() + qint64(seconds) * 1000 : 0;
    }
    // Before a lookup succeeds there is no API to connect; onLookup connects later if tokens exist
    // by then.
    if (!graphqlApi) {
        qCDebug(lcCloudManager) << "websocket api not initalized";
        return;
    }
    if (state)
        webSocketManager->connect();
    else
        webSocketManager->disconnect();
}

// Takes the organisation from the access token's "rorg" claim. establishedConnection is true only
// when a known earlier org differs: a stored "a" followed by a token with "b" gives true, and an
// empty earlier org gives false.
void CloudManagerPrivate::connected()
{
    Q_Q(CloudManager);
    const QString oldOrg = connectedOrg;
    if (authentication) {
        const QString org = authentication->accessToken().claim(QStringLiteral("rorg")).toString();
        if (org != connectedOrg) {
            connectedOrg = org;
            emit connectedOrgChanged(org);
        }
    }
    // Stops any reconnection that is still scheduled, so it does not reconnect an open socket.
    reconnectTimer.stop();
    if (!isConnected) {
        isConnected = true;
        emit q->connectionChanged(true);
    }
    emit q->establishedConnection(!oldOrg.isEmpty() && oldOrg != connectedOrg);
    // Starts the window after which a connection that is still up clears the reconnect count.
    resetTimer.start();
    // The public hook, which here only logs.
    q->connected();
}

void CloudManagerPrivate::resetReconnectTimeout()
{
    if (isConnected)
        reconnectCount = 0;
}

// While a reconnection is already scheduled, a further drop neither restarts the timer nor raises
// the count, so repeated drops back off once per attempt.
void CloudManagerPrivate::disconnected()
{
    Q_Q(CloudManager);
    if (isConnected) {
        isConnected = false;
        emit q->connectionChanged(false);
    }
    resetTimer.stop();
    if (!reconnectTimer.isActive()) {
        // With the default table the first three reconnections wait 5000 ms each and the next
        // three 30000 ms.
        reconnectTimer.start(reconnectInterval());
        ++reconnectCount;
    }
    q->disconnected();
}

void CloudManagerPrivate::reconnect()
{
    // Nothing is rescheduled; the next authenticated state connects through onAuthenticationState.
    if (!authentication || !webSocketManager || !authentication->isAuthenticated()) {
        qCDebug(lcCloudManager) << "no tokens, reconnection skipped";
        return;
    }
    // The new tokens of a refresh connect.
    if (refreshIfExpired())
        return;
    webSocketManager->connect();
}

// Returns true only when a deadline is set and the clock has reached it. The deadline is cleared,
// so one expiry asks for one refresh with the current refresh token.
bool CloudManagerPrivate::refreshIfExpired()
{
    if (!authentication || expiryDeadline <= 0 || clock() < expiryDeadline)
        return false;
    qCDebug(lcCloudManager) << "access token expired, refreshing";
    expiryDeadline = 0;
    authentication->requestToken(authentication->refreshToken().text());
    return true;
}

int CloudManagerPrivate::reconnectInterval() const
{
    // The count is capped at 9, the last index of the default table; a shorter table is clamped
    // again by backoffDelay.
    return CloudConfig::backoffDelay(backoff, qMin(reconnectCount, 9));
}

// Returns without calling back when there is no connection or no GraphQL API, so the caller gets
// no answer in those cases.
void CloudManagerPrivate::query(const GraphQLQuery& query,
                                std::function<void(int, const QVariantMap&)> callback)
{
    Q_Q(CloudManager);
    if (!q->isConnected()) {
        qCDebug(lcCloudManager) << "websocket not connected";
        return;
    }
    auto* api = webSocketManager ? qobject_cast<GraphQLApi*>(webSocketManager->api(graphqlUrl)) : nullptr;
    if (!api) {
        qCDebug(lcCloudManager) << "graphql api is not initialized";
        return;
    }
    // Not with a token the cloud refuses: the query is answered 401 while the refresh runs.
    refreshIfExpired();
    api->query(query, std::move(callback));
}

// Needs the GraphQL API but not a live connection, unlike query.
void CloudManagerPrivate::subscribe(const GraphQLQuery& query,
                                    std::function<void(const QVariantMap&)> callback)
{
    if (!webSocketManager) {
        qCDebug(lcCloudManager) << "websocketmanager not initialized";
        return;
    }
    auto* api = qobject_cast<GraphQLApi*>(webSocketManager->api(graphqlUrl));
    if (!api) {
        qCDebug(lcCloudManager) << "graphql api is not initialized";
        return;
    }
    api->subscribe(query, std::move(callback));
}

// Calls removeSubscription rather than unsubscribe, so the operation is forgotten; without an API
// this does nothing.
void CloudManagerPrivate::unsubscribe(const GraphQLQuery& query)
{
    auto* api = webSocketManager ? qobject_cast<GraphQLApi*>(webSocketManager->api(graphqlUrl)) : nullptr;
    if (api)
        api->removeSubscription(query);
}

void CloudManagerPrivate::sendRestRequest(const QString& path, const RestRequestMethod& method,
                                          const QVariantMap& body,
                                          std::function<void(int, const QVariantMap&)> callback)
{
    if (!restApi) {
        qCDebug(lcCloudManager) << "rest is not initialize";
        return;
    }
    // The body is sent as compact JSON, and an empty map gives "{}". Before init there is no
    // RestApi and the request is dropped without a callback.
    const QByteArray json = QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact);
    restApi->sendRequest(RestRequest(method, path, json,
                                     {{QStringLiteral("content-type"), QStringLiteral("application/json")}}),
                         std::move(callback));
}

// The same request with POST as its method.
void CloudManagerPrivate::sendRestRequest(const QString& path, const QVariantMap& body,
                                          std::function<void(int, const QVariantMap&)> callback)
{
    sendRestRequest(path, RestRequestMethod::Post, body, std::move(callback));
}

// Looks up a WebSocketApi under webSocketUrl, and like query drops the request without a callback
// when there is no connection or no such API.
void CloudManagerPrivate::sendWebSocketRequest(const QString& path, const QVariantMap& data,
                                               const QVariantMap& params,
                                               std::function<void(int, const QVariantMap&)> callback)
{
    Q_Q(CloudManager);
    if (!q->isConnected()) {
        qCDebug(lcCloudManager) << "websocket not connected";
        return;
    }
    auto* api = webSocketManager ? qobject_cast<WebSocketApi*>(webSocketManager->api(webSocketUrl)) : nullptr;
    if (!api) {
        qCDebug(lcCloudManager) << "websocket api not initalized";
        return;
    }
    api->sendRequest(path, data, params, std::move(callback));
}

// Blocks the stored token from being used by a later init in this run and drops any pending login.
// With authentication it also empties both tokens in memory and the expiry deadline, and in every
// case it overwrites the stored token with empty bytes.
void CloudManagerPrivate::signOut()
{
    signedOut = true;
    pendingLogin.clear();
    if (!authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        qCInfo(lcCloudManager) << "signed out before the cloud was reached: the stored token is cleared";
        if (storage)
            storage->write(refreshTokenKey, QByteArray(""));
        return;
    }
    authentication->setTokens(
        {{QStringLiteral("access_token"), QString()}, {QStringLiteral("refresh_token"), QString()}});
    expiryDeadline = 0;
    // A signed-out program must not sign in again by itself at its next start.
    if (storage)
        storage->write(refreshTokenKey, QByteArray(""));
}

// The private object is a child of this manager and points back to it; its initialized signal is
// relayed as initalized.
CloudManager::CloudManager(QObject* parent, const QString& clientId, StorageProvider* storage)
    : QObject(parent)
    , d_ptr(new CloudManagerPrivate(storage, clientId, this, this))
{
    connect(d_ptr, &CloudManagerPrivate::initialized, this, &CloudManager::initalized);
}

// Accepts a private object made elsewhere, reparents it to this manager and points it back to this
// manager.
CloudManager::CloudManager(CloudManagerPrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    d_ptr->setParent(this);
    d_ptr->q_ptr = this;
    connect(d_ptr, &CloudManagerPrivate::initialized, this, &CloudManager::initalized);
}

CloudManager::~CloudManager() = default;

// False before init has created the authentication.
bool CloudManager::isAuth() const
{
    Q_D(const CloudManager);
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        return false;
    }
    return d->authentication->isAuthenticated();
}

bool CloudManager::isConnected() const
{
    Q_D(const CloudManager);
    return d->isConnected;
}

// An empty token before init.
JsonWebToken CloudManager::accessToken() const
{
    Q_D(const CloudManager);
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        return {};
    }
    return d->authentication->accessToken();
}

JsonWebToken CloudManager::refreshToken() const
{
    Q_D(const CloudManager);
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        return {};
    }
    return d->authentication->refreshToken();
}

// A non-empty token clears signedOut. Before init the token waits in pendingLogin for init to use,
// and an empty one is dropped.
void CloudManager::requestToken(const QString& refreshToken)
{
    Q_D(CloudManager);
    if (!refreshToken.isEmpty())
        d->signedOut = false;
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        // Used once the cloud is reached, in place of the stored token.
        if (!refreshToken.isEmpty())
            d->pendingLogin = refreshToken;
        return;
    }
    d->authentication->requestToken(refreshToken);
}

// The callback is relayed to context, and before init it is answered false at once when a relay
// exists.
void CloudManager::exchangeAuthorizationCode(const QString& code, QObject* context,
                                             std::function<void(bool)> done)
{
    Q_D(CloudManager);
    d->signedOut = false;
    const auto relayed = ContextCallback::relay<bool>(context, std::move(done));
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        if (relayed)
            relayed(false);
        return;
    }
    d->authentication->exchangeAuthorizationCode(code, relayed);
}

// Only a non-empty refresh token clears signedOut; before init the tokens are dropped, not kept.
void CloudManager::setTokens(const QVariantMap& tokens)
{
    Q_D(CloudManager);
    if (!tokens.value(QStringLiteral("refresh_token")).toString().isEmpty())
        d->signedOut = false;
    if (!d->authentication) {
        qCDebug(lcCloudManager) << "auth not initialized";
        return;
    }
    d->authentication->setTokens(tokens);
}

void CloudManager::signOut()
{
    Q_D(CloudManager);
    d->signOut();
}

int CloudManager::reconnectInterval() const
{
    Q_D(const CloudManager);
    return d->reconnectInterval();
}

// Used by later reconnection and lookup delays and passed on to an existing authentication; one
// created later gets it in init.
void CloudManager::setBackoffTable(const QVector<int>& delays)
{
    Q_D(CloudManager);
    d->backoff = delays;
    if (d->authentication)
        d->authentication->setBackoffTable(delays);
}

// Takes effect at the next failed probe.
void CloudManager::setProbeDelay(int milliseconds)
{
    Q_D(CloudManager);
    d->probeDelay = milliseconds;
}

// An empty function is ignored and the current clock is kept.
void CloudManager::setClock(std::function<qint64()> clock)
{
    Q_D(CloudManager);
    if (clock)
        d->clock = std::move(clock);
}

// Kept for a GraphQL API that a later lookup creates, and applied at once to an existing one.
void CloudManager::setRetryDelays(int firstMs, int maxMs)
{
    Q_D(CloudManager);
    d->retryFirstMs = firstMs;
    d->retryMaxMs = maxMs;
    if (d->graphqlApi)
        d->graphqlApi->webSocket()->setRetryDelays(firstMs, maxMs);
}

void CloudManager::start()
{
    Q_D(CloudManager);
    d->start();
}

// Called after every connection, once the private state is updated; here it only logs.
void CloudManager::connected()
{
    qCDebug(lcCloudManager) << "Unimplemented code.";
}

// Called after every disconnection, once the reconnection is scheduled; here it only logs.
void CloudManager::disconnected()
{
    qCDebug(lcCloudManager) << "Unimplemented code.";
}
