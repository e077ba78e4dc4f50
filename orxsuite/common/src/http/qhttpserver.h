#pragma once

#include <functional>
#include <memory>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>

class QHttpRequest;
class QHttpResponse;
class QHttpServerPrivate;

// A small HTTP/1.1 server. Each complete request (headers and body) is handed to the handler
// together with its response object, in the server's thread. Requests are framed strictly:
// malformed input, oversized headers or bodies get 400 (or 413/431) and close that connection only.
// Requests of one connection are answered one after the other (keep-alive, pipelining).
class QHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(QHttpRequest*, QHttpResponse*)>;

    explicit QHttpServer(QObject* parent = nullptr);
    ~QHttpServer() override;

    bool listen(const QHostAddress& address, quint16 port, Handler handler);
    void stopListening();
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;
    // Why the last listen() failed: AddressInUseError when another socket holds the address and
    // port, SocketAddressNotAvailableError when the machine has no such address.
    QAbstractSocket::SocketError socketError() const;

    // Limits of one request; a connection that sends no complete request within the idle
    // time-out is closed.
    static constexpr int maxHeaderBytes = 16 * 1024;
    static constexpr int maxBodyBytes = 1024 * 1024;
    static constexpr int idleTimeoutMs = 30000;
    // For connections accepted from now on; tests shorten it.
    void setIdleTimeout(int ms);

private:
    std::unique_ptr<QHttpServerPrivate> const d;
};
