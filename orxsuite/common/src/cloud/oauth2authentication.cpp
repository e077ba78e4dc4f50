/*
 * Runs the OAuth 2 token exchanges against one token endpoint. Each grant sends a form-encoded
 * POST and tags the reply with the private grant counter; on success it hands the parsed tokens to
 * setTokens. That counter is a shared generation number: starting a grant, abandoning a request
 * and signing out raise it. Every step that emits a signal checks it again afterwards, because
 * slots may start a newer grant re-entrantly. A pending code-exchange callback waits in
 * exchangeDone and finishExchange completes it once. Failed grants are retried on a single-shot
 * timer while a refresh token is held, and an expiry timer drops the access token when expires_in
 * runs out.
 */
#include "cloud/oauth2authentication.h"

#include <climits>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "cloud/cloudlogging.h"
#include "cloud/oauth2authentication_p.h"
#include "helpers/jsontext.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"

namespace {
const QString accessTokenKey = QStringLiteral("access_token");
const QString refreshTokenKey = QStringLiteral("refresh_token");
const QString expiresInKey = QStringLiteral("expires_in");
const char* const grantProperty = "orxTokenGrant";
const char* const refreshProperty = "orxRefreshGrant";
} // namespace

OAuth2AuthenticationPrivate::OAuth2AuthenticationPrivate(OAuth2Authentication* q, const QString& tokenUrl,
                                                         const QString& clientId,
                                                         QNetworkAccessManager* manager)
    : tokenUrl(tokenUrl)
    , clientId(clientId)
    , manager(manager)
    , q(q)
{
    // Both timers are single-shot: setTokens arms the expiry timer again and grantFailed arms the
    // retry timer again.
    expiryTimer.setSingleShot(true);
    retryTimer.setSingleShot(true);
    connect(&expiryTimer, &QTimer::timeout, this, [this]() { accessTokenTimeout(); });
    // A retry goes through the public requestToken with the held refresh token, so it starts a
    // fresh grant. An empty held token makes that call return without sending.
    connect(&retryTimer, &QTimer::timeout, this, [this]() { this->q->requestToken(refreshToken.text()); });
}

// The pending exchange is failed before abandonRequest runs, so that exchange is completed only
// once. When a request was pending, grant rises by two; replies are only compared for inequality,
// so the size of the step does not matter.
void OAuth2AuthenticationPrivate::startGrant()
{
    finishExchange(false);
    abandonRequest();
    retryTimer.stop();
    expiryTimer.stop();
    ++grant;
}

// Raising grant makes replyFinished drop the old reply when it finally arrives.
void OAuth2AuthenticationPrivate::abandonRequest()
{
    if (!requestPending)
        return;
    qCDebug(lcOAuth) << "abandoning the token request under way";
    requestPending = false;
    ++grant;
    finishExchange(false);
}

// The callback is moved into a queued call, so it runs later in this object's thread and never on
// the caller's stack. Qt drops that call if this object is deleted first. Clearing exchangeDone
// completes each exchange at most once.
void OAuth2AuthenticationPrivate::finishExchange(bool signedIn)
{
    if (!exchangeDone)
        return;
    QMetaObject::invokeMethod(
        this, [done = std::move(exchangeDone), signedIn]() { done(signedIn); }, Qt::QueuedConnection);
    exchangeDone = nullptr;
}

// Keys and values are percent-encoded and joined in the form's order. For example, (grant_type,
// refresh_token) and (client_id, a b) give grant_type=refresh_token&client_id=a%20b.
QByteArray OAuth2AuthenticationPrivate::encodeForm(const Form& form)
{
    QByteArray body;
    for (const auto& field : form) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    }
    return body;
}

// The result is capped at INT_MAX / 1000 = 2147483 s so that seconds * 1000 fits QTimer's int.
// NaN, zero, negative values and non-numbers give 0. For example, 3600.7 gives 3600 and 1e12 gives
// 2147483.
qint64 OAuth2AuthenticationPrivate::expiresInSeconds(const QVariant& value)
{
    constexpr qint64 maxSeconds = INT_MAX / 1000;
    // JSON numbers arrive as double; other values, such as the string "3600" or an empty QString,
    // go through toLongLong.
    if (value.type() == QVariant::Double) {
        const double seconds = value.toDouble();
        if (!(seconds > 0))
            return 0;
        return seconds >= double(maxSeconds) ? maxSeconds : qint64(seconds);
    }
    bool ok = false;
    const qint64 seconds = value.toLongLong(&ok);
    if (!ok || seconds <= 0)
        return 0;
    return qMin(seconds, maxSeconds);
}

// Only keys present in the reply are returned, so setTokens leaves the other tokens as they are. A
// body that is not a JSON object gives an empty map, which replyFinished treats as a missing
// access token.
QVariantMap OAuth2AuthenticationPrivate::tokensOfReply(const QByteArray& body)
{
    const QJsonObject object = JsonText::parse(body).object();
    QVariantMap tokens;
    if (object.contains(accessTokenKey))
        tokens.insert(accessTokenKey, object.value(accessTokenKey).toString());
    // An empty refresh token in a reply would end the session: keep the held one.
    const QString refresh = object.value(refreshTokenKey).toString();
    if (!refresh.isEmpty())
        tokens.insert(refreshTokenKey, refresh);
    if (object.contains(expiresInKey))
        tokens.insert(expiresInKey, expiresInSeconds(object.value(expiresInKey).toVariant()));
    return tokens;
}

void OAuth2AuthenticationPrivate::sendGrant(const Form& form, bool refresh)
{
    const QUrl url(tokenUrl, QUrl::TolerantMode);
    // A refused URL fails the exchange and emits requestTokenError without scheduling a retry,
    // because grantFailed is not called. The log drops the query, the user info and the fragment.
    if (!UrlPolicy::isAllowed(url)) {
        qCWarning(lcOAuth) << "refusing to send a token request to"
                           << url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
        finishExchange(false);
        emit q->requestTokenError();
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader(QByteArrayLiteral("x-api-key"), CloudConfig::apiKey().toUtf8());
    request.setTransferTimeout(transferTimeout);
    requestToken(request, form, refresh);
}

void OAuth2AuthenticationPrivate::requestToken(const QNetworkRequest& request, const Form& form, bool refresh)
{
    // Slots of requestToken may start another grant or sign out. The snapshot detects that case
    // and leaves the newer flow alone.
    const quint64 current = grant;
    emit q->requestToken();
    if (current != grant)
        return; // a newer grant or a sign-out started meanwhile
    if (!manager) {
        qCDebug(lcOAuth) << "no network access manager for the token request";
        finishExchange(false);
        return;
    }
    const QByteArray body = encodeForm(form);
    qCDebug(lcOAuth) << "send to cloud" << LogRedaction::formBody(body);
    QNetworkReply* reply = manager->post(request, body);
    // The reply carries its grant number and whether it was a refresh, so replyFinished can drop
    // stale answers and recognise a refused refresh token.
    reply->setProperty(grantProperty, current);
    reply->setProperty(refreshProperty, refresh);
    requestPending = true;
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { replyFinished(reply); });
}

void OAuth2AuthenticationPrivate::replyFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    // A reply tagged with an older grant was abandoned. Its tokens and errors are ignored, and
    // requestPending is left to the newer request.
    if (reply->property(grantProperty).toULongLong() != grant) {
        qCDebug(lcOAuth) << "ignoring the answer of an abandoned token request";
        return;
    }
    requestPending = false;
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcOAuth) << "Auth Error:"
                           << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error());
        if (!body.isEmpty())
            qCDebug(lcOAuth) << "receive from cloud" << LogRedaction::jsonBody(body);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A 4xx status on a refresh grant counts as a refusal of the refresh token. A 5xx status,
        // or a network failure with no status (0), does not.
        const bool refused = reply->property(refreshProperty).toBool() && status >= 400 && status < 500;
        const quint64 current = grant;
        // grantFailed emits requestTokenError, whose slots may start a new grant; refreshRefused
        // is emitted only if none did. The retry stays scheduled either way.
        grantFailed();
        if (refused && current == grant)
            emit q->refreshRefused();
        return;
    }
    if (body.isEmpty()) {
        qCDebug(lcOAuth) << "no bytes received from cloud";
        grantFailed();
        return;
    }
    qCDebug(lcOAuth) << "receive from cloud" << LogRedaction::jsonBody(body);
    const QVariantMap tokens = tokensOfReply(body);
    if (tokens.value(accessTokenKey).toString().isEmpty()) {
        qCWarning(lcOAuth) << "Auth Error:"
                           << "no access token in the answer";
        grantFailed();
        return;
    }
    // retryCount is reset only on success, so the back-off keeps growing across consecutive
    // failures.
    retryCount = 0;
    // The outcome is read after the tokens are taken over; a grant started meanwhile gives it up.
    auto done = std::move(exchangeDone);
    exchangeDone = nullptr;
    const quint64 current = grant;
    // exchangeDone is set aside while setTokens emits authenticationStateChanged. A slot that
    // starts a grant then cannot complete this exchange through startGrant, and the grant check
    // below reports false instead.
    q->setTokens(tokens);
    exchangeDone = std::move(done);
    finishExchange(current == grant && q->isAuthenticated());
}

void OAuth2AuthenticationPrivate::grantFailed()
{
    // Retries reuse the held refresh token. An authorization-code grant cleared that token, so it
    // is failed once and never retried.
    finishExchange(false);
    const quint64 current = grant;
    emit q->requestTokenError();
    if (current != grant || refreshToken.isEmpty())
        return; // a newer grant started, or nothing to retry with (authorization code)
    // retryCount indexes the back-off table and grows by one with each failure.
    const int delay = CloudConfig::backoffDelay(backoff, retryCount);
    qCDebug(lcOAuth) << "retrying the token request in" << delay << "ms";
    retryTimer.start(delay);
    ++retryCount;
}

// accessTokenExpired is emitted first so that a listener can refresh. The access token is dropped
// and the new state announced only if no grant started meanwhile.
void OAuth2AuthenticationPrivate::accessTokenTimeout()
{
    if (requestPending)
        return; // the grant under way brings a new access token
    const quint64 current = grant;
    emit q->accessTokenExpired();
    if (current != grant || accessToken.isEmpty())
        return; // the refresh started by the signal cleared it already
    accessToken = JsonWebToken();
    emit q->authenticationStateChanged(q->isAuthenticated());
}

OAuth2Authentication::OAuth2Authentication(const QString& tokenUrl, const QString& clientId,
                                           QNetworkAccessManager* manager, QObject* parent)
    : AbstractAuthentication(parent)
    , d(std::make_unique<OAuth2AuthenticationPrivate>(this, tokenUrl, clientId, manager))
{}

OAuth2Authentication::~OAuth2Authentication() = default;

JsonWebToken OAuth2Authentication::accessToken() const
{
    return d->accessToken;
}

bool OAuth2Authentication::isAuthenticated() const
{
    // During a refresh the access token is cleared, so this stays false until the new access token
    // arrives.
    return !d->accessToken.isEmpty() && !d->refreshToken.isEmpty();
}

void OAuth2Authentication::accessTokenRefused(const JsonWebToken& token)
{
    if (token.isEmpty() || token != d->accessToken || !isAuthenticated())
        return; // a refresh is under way already, or the user signed out
    qCInfo(lcOAuth) << "the cloud refused the access token, refreshing";
    requestToken(d->refreshToken.text());
}

JsonWebToken OAuth2Authentication::refreshToken() const
{
    return d->refreshToken;
}

QString OAuth2Authentication::clientId() const
{
    return d->clientId;
}

int OAuth2Authentication::expiresIn() const
{
    return d->expiresIn;
}

void OAuth2Authentication::setTransferTimeout(int milliseconds)
{
    d->transferTimeout = milliseconds;
}

void OAuth2Authentication::setBackoffTable(const QVector<int>& delays)
{
    d->backoff = delays;
}

void OAuth2Authentication::exchangeAuthorizationCode(const QString& code, std::function<void(bool)> done)
{
    // Without a client id nothing is sent, and done(false) is queued.
    if (d->clientId.isEmpty()) {
        d->exchangeDone = std::move(done);
        d->finishExchange(false);
        return;
    }
    d->startGrant();
    const quint64 current = d->grant;
    // Clearing both tokens takes the sign-out path, which abandons any request and retry. The
    // QString expires_in parses to 0, so no expiry timer starts. Slots of the resulting
    // authenticationStateChanged may start another grant.
    setTokens({{accessTokenKey, QString()}, {refreshTokenKey, QString()}, {expiresInKey, QString()}});
    if (current != d->grant) {
        d->exchangeDone = std::move(done);
        d->finishExchange(false);
        return;
    }
    // done is stored only now; the startGrant above would otherwise have completed it with false.
    d->exchangeDone = std::move(done);
    d->sendGrant({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                  {QStringLiteral("code"), code},
                  {QStringLiteral("client_id"), d->clientId}},
                 false);
}

void OAuth2Authentication::requestToken(const QString& refreshToken)
{
    // An empty refresh token or client id is a silent no-op that emits no signal.
    if (d->clientId.isEmpty() || refreshToken.isEmpty())
        return;
    d->startGrant();
    const quint64 current = d->grant;
    // The access token is cleared and the given refresh token is held while the grant runs, so
    // grantFailed has a token to retry with.
    setTokens({{accessTokenKey, QString()}, {refreshTokenKey, refreshToken}, {expiresInKey, 0}});
    if (current != d->grant)
        return;
    d->sendGrant({{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                  {QStringLiteral("refresh_token"), refreshToken},
                  {QStringLiteral("client_id"), d->clientId}},
                 true);
}

void OAuth2Authentication::setTokens(const QVariantMap& tokens)
{
    if (tokens.contains(refreshTokenKey) && tokens.value(refreshTokenKey).toString().isEmpty()) {
        // Signing out (or starting over with a code): nothing under way may bring tokens back.
        d->abandonRequest();
        d->retryTimer.stop();
    }
    if (tokens.contains(accessTokenKey)) {
        const QString access = tokens.value(accessTokenKey).toString();
        if (d->accessToken != access)
            d->accessToken = JsonWebToken(access);
        // Clearing the access token stops the expiry timer, so it cannot fire for a token that is
        // no longer held.
        if (access.isEmpty())
            d->expiryTimer.stop();
    }
    if (tokens.contains(refreshTokenKey)) {
        const QString refresh = tokens.value(refreshTokenKey).toString();
        if (d->refreshToken != refresh)
            d->refreshToken = JsonWebToken(refresh);
    }
    if (tokens.contains(expiresInKey)) {
        // For example, expires_in 3600 arms the timer for 3600000 ms. A value of 0 or an invalid
        // value leaves the timer in whatever state it was.
        const qint64 seconds = OAuth2AuthenticationPrivate::expiresInSeconds(tokens.value(expiresInKey));
        d->expiresIn = int(seconds);
        if (seconds > 0)
            d->expiryTimer.start(int(qMin<qint64>(seconds * 1000, INT_MAX)));
    }
    // This is emitted on every call, even when nothing changed. Its slots may re-enter and start a
    // grant, which is why callers check grant again afterwards.
    emit authenticationStateChanged(isAuthenticated());
}
