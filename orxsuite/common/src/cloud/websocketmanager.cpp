/*
 * Tracks several named websockets and reports their combined state. It emits connected() when
 * every registered one is connected, and disconnected() after any change that leaves at least one
 * down. addApi() registers an api and hooks its signals to setState(), which records 1 for
 * connected and 0 for disconnected. connect(), disconnect() and ping() act on each entry through a
 * copy of the table.
 */
#include "cloud/websocketmanager.h"

#include <QMap>
#include <QPointer>

#include "cloud/abstractwebsocketapi.h"

class WebSocketManagerPrivate : public QObject
{
public:
    struct Entry
    {
        QPointer<AbstractWebSocketApi> api;
        // 1 when connected, 0 otherwise; a new entry starts at 0.
        int state = 0;
        QList<QMetaObject::Connection> connections;
    };

    void setState(const QString& name, int state);

    QMap<QString, Entry> entries;
    WebSocketManager* q = nullptr;
};

void WebSocketManagerPrivate::setState(const QString& name, int state)
{
    auto it = entries.find(name);
    if (it != entries.end())
        it->state = state;
    // Every change is reported, even when the combined state stays the same. Two apis connecting
    // one after the other emit disconnected(), then connected().
    for (const Entry& entry : qAsConst(entries)) {
        if (entry.state != 1) {
            emit q->disconnected();
            return;
        }
    }
    emit q->connected();
}

WebSocketManager::WebSocketManager(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<WebSocketManagerPrivate>())
{
    d->q = this;
}

WebSocketManager::~WebSocketManager()
{
    for (const auto& entry : qAsConst(d->entries)) {
        for (const auto& connection : entry.connections)
            QObject::disconnect(connection);
    }
}

void WebSocketManager::addApi(const QString& name, AbstractWebSocketApi* api)
{
    // Re-adding a name cuts the old api's connections, so its signals no longer change the state.
    // The new entry starts at 0.
    auto it = d->entries.find(name);
    if (it != d->entries.end()) {
        for (const auto& connection : qAsConst(it->connections))
            QObject::disconnect(connection);
    }
    WebSocketManagerPrivate::Entry entry;
    entry.api = api;
    if (api) {
        entry.connections.append(QObject::connect(
            api, &AbstractWebSocketApi::connected, d.get(), [this, name]() { d->setState(name, 1); },
            Qt::DirectConnection));
        entry.connections.append(QObject::connect(
            api, &AbstractWebSocketApi::disconnected, d.get(), [this, name]() { d->setState(name, 0); },
            Qt::DirectConnection));
    }
    d->entries.insert(name, entry);
}

AbstractWebSocketApi* WebSocketManager::api(const QString& name) const
{
    const auto it = d->entries.constFind(name);
    return it == d->entries.constEnd() ? nullptr : it->api.data();
}

void WebSocketManager::connect()
{
    // Iterates over a copy, since a signal emitted during an api's connect() may change the table.
    const auto snapshot = d->entries;
    for (const auto& entry : snapshot) {
        // Only entries not marked connected are asked to connect. A QPointer emptied by the api's
        // deletion is skipped.
        if (entry.state == 0 && entry.api)
            entry.api->connect();
    }
}

void WebSocketManager::disconnect()
{
    const auto snapshot = d->entries;
    for (const auto& entry : snapshot) {
        if (entry.api)
            entry.api->disconnect();
    }
}

void WebSocketManager::ping()
{
    const auto snapshot = d->entries;
    for (const auto& entry : snapshot) {
        // Only entries marked connected are pinged.
        if (entry.state == 1 && entry.api)
            entry.api->ping();
    }
}
