/*
 * Layers a request/answer protocol and action subscriptions over one WebSocketApiBase socket.
 * sendRequest() gives each request a random id that is not already pending, stores its callback
 * under that id and sends a compact JSON object. handleIncomingMessage() matches an answer
 * carrying id, data and status_code to its stored callback and removes it, or routes a message
 * with a subscribed action and data to that action's handler. connect() puts the current access
 * token into the URL template before opening the socket.
 */
#include "cloud/websocketapi.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrl>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudlogging.h"
#include "cloud/websocketapibase.h"
#include "helpers/jsontext.h"

class WebSocketApiPrivate : public WebSocketApiBase
{
public:
    WebSocketApiPrivate(const QString& url, AbstractAuthentication* authentication, WebSocketApi* q)
        : WebSocketApiBase(url, authentication)
        , q(q)
    {}

    void handleIncomingMessage(const QString& message) override;

    QHash<quint32, WebSocketApi::Callback> pending;
    QMap<QString, WebSocketApi::Handler> handlers;
    WebSocketApi* const q;
};

void WebSocketApiPrivate::handleIncomingMessage(const QString& message)
{
    // A message that is not a JSON object yields an empty map and falls through to the log line at
    // the end.
    const QVariantMap map = JsonText::parse(message.toUtf8()).object().toVariantMap();
    if (map.contains("id") && map.contains("data") && map.contains("status_code")) {
        bool ok = false;
        // An id that does not convert to an unsigned number is treated like an id that is no
        // longer pending: the answer is dropped without a log line.
        const quint32 id = map.value("id").toUInt(&ok);
        const int status = map.value("status_code").toInt();
        const auto it = ok ? pending.find(id) : pending.end();
        if (it == pending.end())
            return;
        // Taken out of the table before the call, so a callback that sends again cannot be matched
        // twice, and the freed id can be drawn again at once.
        const WebSocketApi::Callback callback = it.value();
        pending.erase(it);
        if (callback)
            callback(status, map.value("data").toMap());
        qCDebug(lcWebSockets) << "Called response for" << id << status;
        return;
    }
    const QString action = map.value("action").toString();
    // A push needs an action, data and a subscribed handler for that action. Anything else is
    // logged by size only, never by content.
    if (map.contains("action") && handlers.contains(action) && map.contains("data")) {
        const WebSocketApi::Handler handler = handlers.value(action);
        handler(map.value("data").toMap());
        return;
    }
    qCDebug(lcWebSockets) << "Unknown message type received (id, data or status_code missing):"
                          << message.size() << "bytes";
}

WebSocketApi::WebSocketApi(const QString& url, AbstractAuthentication* authentication, QObject* parent)
    : AbstractWebSocketApi(parent)
    , d(std::make_unique<WebSocketApiPrivate>(url, authentication, this))
{
    QObject::connect(d.get(), &WebSocketApiBase::connected, this, &WebSocketApi::connected);
    QObject::connect(d.get(), &WebSocketApiBase::disconnected, this, &WebSocketApi::disconnected);
}

WebSocketApi::~WebSocketApi() = default;

void WebSocketApi::sendRequest(const QString& action, const QVariantMap& data, const QVariantMap& params,
                               Callback callback)
{
    // Redrawn until no pending request holds the id, so two outstanding requests never share one.
    quint32 id = QRandomGenerator::system()->generate();
    while (d->pending.contains(id))
        id = QRandomGenerator::system()->generate();
    d->pending.insert(id, std::move(callback));
    const QJsonObject message{{"action", action},
                              {"data", QJsonObject::fromVariantMap(data)},
                              {"id", qint64(id)},
                              {"params", QJsonObject::fromVariantMap(params)}};
    // On a refused send, the entry is removed so pendingCount() does not count a request that can
    // never be answered.
    if (!d->sendMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))))
        d->pending.remove(id);
}

void WebSocketApi::subscribe(const QString& action, Handler handler)
{
    if (!d->handlers.contains(action))
        d->handlers.insert(action, std::move(handler));
}

int WebSocketApi::pendingCount() const
{
    return d->pending.size();
}

void WebSocketApi::setHandshakeTimeout(int milliseconds)
{
    d->setHandshakeTimeout(milliseconds);
}

void WebSocketApi::connect()
{
    const auto* authentication = d->authentication();
    QString text = d->url();
    // Every "%1" becomes the token text, or nothing without an authentication. A template ending
    // in "token=%1" with token text "abc" opens a URL ending in "token=abc".
    text.replace(QLatin1String("%1"), authentication ? authentication->accessToken().text() : QString());
    QNetworkRequest request(QUrl(text, QUrl::TolerantMode));
    // The API key travels as a header of the handshake request.
    request.setRawHeader("x-api-key", CloudConfig::apiKey().toUtf8());
    d->open(request);
}

void WebSocketApi::disconnect()
{
    d->close();
}

void WebSocketApi::ping()
{
    d->ping();
}
