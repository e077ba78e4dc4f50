#pragma once

#include <memory>

#include <QObject>
#include <QString>

class AbstractAuthentication;
class QNetworkRequest;
class WebSocketApiBasePrivate;

// One websocket of the cloud connection. Every attempt to open it ends in exactly one
// disconnected(): a refused URL, a refused or failed handshake, a handshake not finished within
// the time-out, a close or a loss. One attempt at a time: open() while connecting or open does
// nothing. Log lines carry the URL as given (a template), never the URL that was opened.
class WebSocketApiBase : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultHandshakeTimeoutMs = 30000;
    static constexpr int maxFrameSize = 32768;

    WebSocketApiBase(const QString& url, AbstractAuthentication* authentication, QObject* parent = nullptr);
    ~WebSocketApiBase() override;

    void open(const QNetworkRequest& request);
    QString url() const;
    AbstractAuthentication* authentication() const;
    bool isOpen() const;
    bool isConnecting() const;

    // Sends one text message when the socket is open and an access token is held; false when
    // the message was refused (and dropped).
    bool sendMessage(const QString& message);

    int handshakeTimeout() const;
    void setHandshakeTimeout(int milliseconds);

    virtual void handleIncomingMessage(const QString& message);

public slots:
    // Closes an open socket with 1000; ends an attempt still connecting at once.
    virtual void close();
    void ping();

signals:
    void connected();
    void disconnected();

protected:
    // The handshake time-out keeps running after the socket opened, until finishHandshake():
    // for protocols whose own acknowledgement completes the connection.
    void setHandshakeEndsWhenOpen(bool endsWhenOpen);
    void finishHandshake();

private:
    std::unique_ptr<WebSocketApiBasePrivate> const d;
    friend class WebSocketApiBasePrivate;
};
