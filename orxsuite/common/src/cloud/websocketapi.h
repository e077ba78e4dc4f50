#pragma once

#include <functional>
#include <memory>

#include <QVariantMap>

#include "cloud/abstractwebsocketapi.h"

class AbstractAuthentication;
class WebSocketApiPrivate;

// Requests and pushes over one websocket: every request names an action and carries a random id,
// the answer comes back with that id and a status; the cloud may push messages for an action.
class WebSocketApi : public AbstractWebSocketApi
{
    Q_OBJECT
public:
    using Callback = std::function<void(int, const QVariantMap&)>;
    using Handler = std::function<void(const QVariantMap&)>;

    // url: "%1" stands for the access token.
    WebSocketApi(const QString& url, AbstractAuthentication* authentication, QObject* parent = nullptr);
    ~WebSocketApi() override;

    // The callback runs once with the answer's status and data; a request that cannot be sent
    // drops its callback.
    void sendRequest(const QString& action, const QVariantMap& data, const QVariantMap& params,
                     Callback callback);
    // The first handler installed for an action stays.
    void subscribe(const QString& action, Handler handler);
    int pendingCount() const;
    void setHandshakeTimeout(int milliseconds);

public slots:
    void connect() override;
    void disconnect() override;
    void ping() override;

private:
    std::unique_ptr<WebSocketApiPrivate> const d;
};
