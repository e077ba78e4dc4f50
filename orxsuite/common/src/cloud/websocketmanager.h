#pragma once

#include <memory>

#include <QObject>
#include <QString>

class AbstractWebSocketApi;
class WebSocketManagerPrivate;

// Keeps the websocket APIs under names, connects, disconnects and pings them together, and reports
// connected() when every API is connected, disconnected() otherwise, on every report of an API.
class WebSocketManager : public QObject
{
    Q_OBJECT
public:
    explicit WebSocketManager(QObject* parent = nullptr);
    ~WebSocketManager() override;

    // Not owned; replaces an API of the same name.
    void addApi(const QString& name, AbstractWebSocketApi* api);
    AbstractWebSocketApi* api(const QString& name) const;

public slots:
    // Each API that is not connected.
    void connect();
    // Each API: a connected one closes, one still connecting gives up its attempt.
    void disconnect();
    // Each connected API.
    void ping();

signals:
    void connected();
    void disconnected();

private:
    std::unique_ptr<WebSocketManagerPrivate> const d;
};
