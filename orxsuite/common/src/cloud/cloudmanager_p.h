#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <QVector>

#include "cloud/cloudconfig.h"
#include "cloud/graphqlquery.h"
#include "cloud/restrequest.h"

class CloudManager;
class GraphQLApi;
class OAuth2Authentication;
class QNetworkAccessManager;
class RestApi;
class StorageProvider;
class WebSocketManager;

class CloudManagerPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(CloudManager)
public:
    CloudManagerPrivate(StorageProvider* storage, const QString& clientId, CloudManager* q, QObject* parent);
    ~CloudManagerPrivate() override;

    void start();
    void query(const GraphQLQuery& query, std::function<void(int, const QVariantMap&)> callback);
    void subscribe(const GraphQLQuery& query, std::function<void(const QVariantMap&)> callback);
    // Stops a subscription made with an equal query and forgets it.
    void unsubscribe(const GraphQLQuery& query);
    void sendRestRequest(const QString& path, const RestRequestMethod& method, const QVariantMap& body,
                         std::function<void(int, const QVariantMap&)> callback);
    void sendRestRequest(const QString& path, const QVariantMap& body,
                         std::function<void(int, const QVariantMap&)> callback);
    void sendWebSocketRequest(const QString& path, const QVariantMap& data, const QVariantMap& params,
                              std::function<void(int, const QVariantMap&)> callback);
    void signOut();
    int reconnectInterval() const;

    // Reads a reset interval setting: an unsigned decimal number, 0 otherwise.
    static int parseInterval(const QString& text);

    StorageProvider* storage = nullptr;
    QNetworkAccessManager* networkAccessManager = nullptr;
    WebSocketManager* webSocketManager = nullptr;
    OAuth2Authentication* authentication = nullptr;
    RestApi* restApi = nullptr;
    QString restUrl;
    QString webSocketUrl;
    QString authUrl;
    QString graphqlUrl;
    bool isConnected = false;
    QString connectedOrg;
    QString clientId;
    CloudManager* q_ptr = nullptr;
    QTimer resetTimer;
    int reconnectCount = 0;

    QVector<int> backoff;
    int probeDelay = 5000;
    std::function<qint64()> clock;
    QTimer probeTimer;
    QTimer reconnectTimer; // at most one reconnection pending
    QTimer lookupTimer;
    int lookupCount = 0;
    bool lookupDone = false; // the first lookup has ended
    QPointer<GraphQLApi> graphqlApi;
    qint64 expiryDeadline = 0; // wall clock, 0: none
    bool signedOut = false;    // until a login or tokens are given
    QString pendingLogin;      // a refresh token handed over before init
    int retryFirstMs = CloudConfig::retryFirstMs;
    int retryMaxMs = CloudConfig::retryMaxMs;

signals:
    void requestToken(QString token);
    void connectedOrgChanged(QString org);
    void initialized();

public slots:
    void connected();
    void disconnected();

private slots:
    void resetReconnectTimeout();
    void initNetworkAccess();

private:
    void init();
    void lookup();
    void onLookup(int status, const QVariantMap& map);
    void onAuthenticationState(bool state);
    void reconnect();
    // Starts a refresh when the wall clock passed the access token's expiry (the expiry timer
    // stands still while the machine sleeps); true when it did.
    bool refreshIfExpired();
};
