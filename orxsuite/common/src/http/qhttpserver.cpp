#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "http/qhttpconnection.h"

Q_LOGGING_CATEGORY(lcQHttpServer, "orxsuite.http")

QHttpServerPrivate::QHttpServerPrivate(QHttpServer* q)
    : QObject(q)
    , q(q)
{}

void QHttpServerPrivate::onNewConnection()
{
    acceptRetrying = false;
    while (QTcpSocket* socket = tcpServer->nextPendingConnection())
        new QHttpConnection(socket, handler, idleTimeoutMs, this);
}

void QHttpServerPrivate::onAcceptError(QAbstractSocket::SocketError)
{
    // QTcpServer stops accepting after a failed accept (no descriptor left, for one); it would
    // stay deaf for the rest of the run. Try again a little later.
    if (!acceptRetrying)
        qCWarning(lcQHttpServer).noquote() << "accepting a connection failed:" << tcpServer->errorString();
    acceptRetrying = true;
    QTimer::singleShot(acceptRetryMs, tcpServer, [this] {
        if (tcpServer->isListening())
            tcpServer->resumeAccepting();
    });
}

QHttpServer::QHttpServer(QObject* parent)
    : QObject(parent)
    , d(new QHttpServerPrivate(this))
{}

QHttpServer::~QHttpServer()
{
    delete d;
}

bool QHttpServer::listen(const QHostAddress& address, quint16 port, Handler handler)
{
    if (!d->tcpServer) {
        d->tcpServer = new QTcpServer(d);
        connect(d->tcpServer, &QTcpServer::newConnection, d, &QHttpServerPrivate::onNewConnection);
        connect(d->tcpServer, &QTcpServer::acceptError, d, &QHttpServerPrivate::onAcceptError);
    }
    d->tcpServer->close();
    d->handler = std::move(handler);
    if (!d->tcpServer->listen(address, port)) {
        d->errorString = d->tcpServer->errorString();
        return false;
    }
    d->errorString.clear();
    return true;
}

void QHttpServer::stopListening()
{
    if (d->tcpServer)
        d->tcpServer->close();
}

bool QHttpServer::isListening() const
{
    return d->tcpServer && d->tcpServer->isListening();
}

quint16 QHttpServer::serverPort() const
{
    return d->tcpServer ? d->tcpServer->serverPort() : 0;
}

QString QHttpServer::errorString() const
{
    return d->errorString;
}
