#pragma once

#include <functional>
#include <memory>

#include <QVariantList>
#include <QVariantMap>

#include "cloud/websocketapibase.h"

class ASWebSocketApiPrivate;

// The realtime GraphQL websocket ("graphql-ws"): authorises the handshake with a header in the URL,
// initialises the connection, supervises it with the announced keep-alive interval, and keeps a
// list of subscriptions that it starts after every acknowledged connection and stops before it
// closes. The handshake time-out runs until "connection_ack".
class ASWebSocketApi : public WebSocketApiBase
{
    Q_OBJECT
public:
    enum ConnectionState
    {
        NotConnected = 0,
        Closing = 1,
        Initializing = 2,
        Acknowledged = 3
    };
    Q_ENUM(ConnectionState)

    using Callback = std::function<void(const QVariantMap&)>;

    // url: the GraphQL HTTP endpoint (its host goes into the authorization); realtimeUrl: a
    // template with "%1" for the header and "%2" for the payload.
    ASWebSocketApi(const QString& url, const QString& realtimeUrl, AbstractAuthentication* authentication,
                   QObject* parent = nullptr);
    ~ASWebSocketApi() override;

    void open();
    ConnectionState connectionState() const;
    // operation: {"query": text, "variables": map}. An equal operation reuses its subscription.
    // One that the service ends ("complete") or refuses ("error") is started again after a delay.
    void subscribe(const QVariantMap& operation, Callback callback);
    void unsubscribe(const QString& id);
    // Stops the subscription of an equal operation and forgets it: it is not started again.
    void removeSubscription(const QVariantMap& operation);
    // The delays before a subscription is started again: first, doubling up to max.
    void setRetryDelays(int firstMs, int maxMs);

    void handleIncomingMessage(const QString& message) override;

    // The base64 header and payload of the handshake URL, as pure functions.
    static QString encodeHeader(const QString& accessToken, const QString& host);
    static QString encodePayload();
    // The keep-alive interval of a "connection_ack" payload in ms; -1 (not supervised) when
    // "connectionTimeoutMs" is absent, not a number or not above 0.
    static int keepAliveTimeout(const QVariantMap& payload);

public slots:
    void close() override;

signals:
    void subscribed(QString id);
    void unsubscribed(QString id);
    void error(QVariantList errors);

private:
    std::unique_ptr<ASWebSocketApiPrivate> const d;
    friend class ASWebSocketApiPrivate;
};
