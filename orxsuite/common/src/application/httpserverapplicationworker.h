#pragma once

#include <atomic>
#include <functional>

#include <QHostAddress>
#include <QList>
#include <QObject>

class QHttpRequest;
class QHttpResponse;
class QHttpServer;

// Runs the HTTP server on the application's server thread.
class HttpServerApplicationWorker : public QObject
{
    Q_OBJECT
public:
    explicit HttpServerApplicationWorker(int port, QObject* parent = nullptr);

    void setRequestHandler(std::function<void(QHttpRequest*, QHttpResponse*)> handler);
    // Before start: the addresses to listen on, all at one port (empty: any address).
    void setListenAddresses(const QList<QHostAddress>& addresses);
    int port() const { return m_port; }

    // With port 0 the first address takes a free port and the others must get the same one: a
    // port that one of them finds taken is given up for another, this many times.
    static constexpr int portAttempts = 8;

public slots:
    void start();
    void stop();

signals:
    void started(int port);

private:
    // Listens on every address at port; false (nothing listening) when one is held by another socket.
    bool listenAll(quint16 port, QString* error, bool* retry);
    void closeAll();

    QList<QHttpServer*> m_servers;
    std::atomic<int> m_port;
    int m_configuredPort;
    QList<QHostAddress> m_addresses;
    std::function<void(QHttpRequest*, QHttpResponse*)> m_handler;
};
