#pragma once

#include <atomic>
#include <functional>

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
    int port() const { return m_port; }

public slots:
    void start();
    void stop();

signals:
    void started(int port);

private:
    QHttpServer* m_server;
    std::atomic<int> m_port;
    int m_configuredPort;
    std::function<void(QHttpRequest*, QHttpResponse*)> m_handler;
};
