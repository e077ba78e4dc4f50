#pragma once

#include <functional>
#include <memory>

#include <QVariantList>
#include <QVariantMap>

#include "cloud/abstractwebsocketapi.h"
#include "cloud/graphqlquery.h"

class AbstractAuthentication;
class ASWebSocketApi;
class RestApi;
class QNetworkAccessManager;
class GraphQLApiPrivate;

// Queries and mutations as HTTP POSTs to the GraphQL endpoint; subscriptions over the realtime
// websocket, kept across reconnections.
class GraphQLApi : public AbstractWebSocketApi
{
    Q_OBJECT
public:
    GraphQLApi(const QString& url, const QString& realtimeUrl, QNetworkAccessManager* manager,
               AbstractAuthentication* authentication, QObject* parent = nullptr);
    ~GraphQLApi() override;

    // (status, reply object); (401, {}) at once while no user is signed in.
    void query(const GraphQLQuery& query, std::function<void(int, const QVariantMap&)> callback);
    // The payload of every data message of the subscription.
    void subscribe(const GraphQLQuery& query, std::function<void(const QVariantMap&)> callback);
    void unsubscribe(const QString& id);
    // Stops the subscription of an equal query and forgets it.
    void removeSubscription(const GraphQLQuery& query);

    ASWebSocketApi* webSocket() const;
    // The client of the queries and mutations.
    RestApi* restApi() const;
    // The body of a query: {"query","variables"} as compact JSON, keys in order.
    static QByteArray requestBody(const GraphQLQuery& query);

public slots:
    void connect() override;
    void disconnect() override;
    void ping() override;

signals:
    void subscribed(QString id);
    void unsubscribed(QString id);
    void error(QVariantList errors);

private:
    std::unique_ptr<GraphQLApiPrivate> const d;
};
