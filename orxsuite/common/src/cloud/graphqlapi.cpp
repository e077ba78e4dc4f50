/*
 * Splits GraphQL traffic between two clients owned by a private object. Queries and mutations
 * become JSON POSTs through a RestApi, while subscriptions and the connection lifecycle go through
 * an ASWebSocketApi whose signals are re-emitted as this object's own. Both clients are built once
 * in the constructor with the same URL and authentication, so every public method only delegates.
 */
#include "cloud/graphqlapi.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "cloud/aswebsocketapi.h"
#include "cloud/cloudlogging.h"
#include "cloud/restapi.h"

class GraphQLApiPrivate : public QObject
{
public:
    void sendRequest(const QByteArray& body, std::function<void(int, const QVariantMap&)> callback);

    RestApi* restApi = nullptr;
    ASWebSocketApi* webSocket = nullptr;
    GraphQLApi* q = nullptr;
};

// Posts the body to the base URL (empty path) with JSON content headers. Without a rest client,
// the callback is never called.
void GraphQLApiPrivate::sendRequest(const QByteArray& body,
                                    std::function<void(int, const QVariantMap&)> callback)
{
    if (!restApi) {
        qCDebug(lcGraphQL) << "rest http connection is not initialized";
        return;
    }
    restApi->sendRequest(RestRequest(RestRequestMethod::Post, QString(), body,
                                     {{"content-type", "application/json"}, {"charset", "UTF-8"}}, true),
                         std::move(callback));
}

GraphQLApi::GraphQLApi(const QString& url, const QString& realtimeUrl, QNetworkAccessManager* manager,
                       AbstractAuthentication* authentication, QObject* parent)
    : AbstractWebSocketApi(parent)
    , d(std::make_unique<GraphQLApiPrivate>())
{
    d->q = this;
    // Both clients are parented to the private object, not to this one, so they are deleted when d
    // is destroyed.
    d->restApi = new RestApi(url, manager, authentication, d.get());
    d->webSocket = new ASWebSocketApi(url, realtimeUrl, authentication, d.get());
    // Connecting signal to signal lets users listen to GraphQLApi alone, without reaching into the
    // websocket.
    QObject::connect(d->webSocket, &ASWebSocketApi::connected, this, &GraphQLApi::connected);
    QObject::connect(d->webSocket, &ASWebSocketApi::disconnected, this, &GraphQLApi::disconnected);
    QObject::connect(d->webSocket, &ASWebSocketApi::subscribed, this, &GraphQLApi::subscribed);
    QObject::connect(d->webSocket, &ASWebSocketApi::unsubscribed, this, &GraphQLApi::unsubscribed);
    QObject::connect(d->webSocket, &ASWebSocketApi::error, this, &GraphQLApi::error);
}

GraphQLApi::~GraphQLApi() = default;

// QJsonObject keeps its keys sorted, and "query" sorts before "variables", which gives the
// promised order. For example, the text {me{id}} with no variables gives
// {"query":"{me{id}}","variables":{}}.
QByteArray GraphQLApi::requestBody(const GraphQLQuery& query)
{
    const QJsonObject object{{"query", query.query},
                             {"variables", QJsonObject::fromVariantMap(query.variables)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void GraphQLApi::query(const GraphQLQuery& query, std::function<void(int, const QVariantMap&)> callback)
{
    d->sendRequest(requestBody(query), std::move(callback));
}

void GraphQLApi::subscribe(const GraphQLQuery& query, std::function<void(const QVariantMap&)> callback)
{
    // removeSubscription builds the identical map from a query, so passing it an equal
    // GraphQLQuery names the same subscription to the websocket.
    d->webSocket->subscribe({{"query", query.query}, {"variables", query.variables}}, std::move(callback));
}

void GraphQLApi::unsubscribe(const QString& id)
{
    d->webSocket->unsubscribe(id);
}

void GraphQLApi::removeSubscription(const GraphQLQuery& query)
{
    d->webSocket->removeSubscription({{"query", query.query}, {"variables", query.variables}});
}

ASWebSocketApi* GraphQLApi::webSocket() const
{
    return d->webSocket;
}

RestApi* GraphQLApi::restApi() const
{
    return d->restApi;
}

// These only drive the websocket; queries go over HTTP and do not need an open connection.
void GraphQLApi::connect()
{
    d->webSocket->open();
}

void GraphQLApi::disconnect()
{
    d->webSocket->close();
}

void GraphQLApi::ping()
{
    d->webSocket->ping();
}
