#pragma once

#include <functional>

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QVector>

#include "cloud/cloudconfig.h"
#include "cloud/jsonwebtoken.h"

class QNetworkAccessManager;
class QNetworkReply;
class OAuth2Authentication;

class OAuth2AuthenticationPrivate : public QObject
{
public:
    using Form = QList<QPair<QString, QString>>;

    OAuth2AuthenticationPrivate(OAuth2Authentication* q, const QString& tokenUrl, const QString& clientId,
                                QNetworkAccessManager* manager);

    // Abandons a token request under way and a pending retry; the access token's timer stops.
    void startGrant();
    void abandonRequest();
    void sendGrant(const Form& form, bool refresh);
    void requestToken(const QNetworkRequest& request, const Form& form, bool refresh = false);
    void replyFinished(QNetworkReply* reply);
    // A grant that left no access token: report it and retry while a refresh token is held.
    void grantFailed();
    void accessTokenTimeout();
    // Reports the outcome of the code exchange under way, if any (queued).
    void finishExchange(bool signedIn);

    static QByteArray encodeForm(const Form& form);
    // The tokens of a reply's JSON object, in the map form that setTokens() takes.
    static QVariantMap tokensOfReply(const QByteArray& body);
    // "expires_in" as seconds clamped to what a timer takes, 0 when it is not a number.
    static qint64 expiresInSeconds(const QVariant& value);

    int retryCount = 0;
    int expiresIn = 0;
    JsonWebToken refreshToken;
    JsonWebToken accessToken;
    QString tokenUrl;
    QString clientId;
    QNetworkAccessManager* manager = nullptr;
    OAuth2Authentication* const q;

    QTimer expiryTimer;
    QTimer retryTimer;
    quint64 grant = 0; // the newest grant; replies of earlier ones are ignored
    bool requestPending = false;
    std::function<void(bool)> exchangeDone; // of the code exchange under way
    int transferTimeout = CloudConfig::transferTimeoutMs;
    QVector<int> backoff = CloudConfig::backoffTable();
};
