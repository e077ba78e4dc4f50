#pragma once

#include <QObject>

// An API held by the websocket manager: something that can be connected, disconnected and
// pinged, and that reports when it is connected.
class AbstractWebSocketApi : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void ping() = 0;

signals:
    void connected();
    void disconnected();
};
