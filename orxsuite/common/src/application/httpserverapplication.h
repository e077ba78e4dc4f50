#pragma once

#include <functional>

#include <QHostAddress>
#include <QList>

#include "application/orxapplication.h"

class HttpServerApplicationPrivate;
class QHttpRequest;
class QHttpResponse;

// An application with a local HTTP server on a thread of its own ("HttpServerApplication").
class HttpServerApplication : public OrxApplication
{
    Q_OBJECT
public:
    using RequestHandler = std::function<void(QHttpRequest*, QHttpResponse*)>;

    HttpServerApplication(QObject* coreApplication, const QString& name, int port, QObject* parent = nullptr);
    ~HttpServerApplication() override;

    void start() override;
    void stop() override;

    // Set before start; every request goes to it on the server thread.
    void setRequestHandler(RequestHandler handler);
    // Set before start: the addresses the server listens on, all at one port (by default any
    // address). An address the machine lacks is left out with a debug line while another one
    // listens; when any of them is held by another socket at the port, the server does not listen.
    void setListenAddresses(const QList<QHostAddress>& addresses);
    // The bound port after a successful listen, the configured one before, 0 after a failed listen.
    int port() const;

signals:
    void started(int port);

protected:
    HttpServerApplication(HttpServerApplicationPrivate& dd, QObject* coreApplication, const QString& name,
                          int port, QObject* parent);

private:
    Q_DECLARE_PRIVATE(HttpServerApplication)
};
