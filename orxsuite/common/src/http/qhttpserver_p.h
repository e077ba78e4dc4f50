/*
 * Holds the server's state behind QHttpServer: the QTcpServer made by the first listen(), the
 * handler copied into each new connection, the last listen error and the flag that limits
 * accept-failure warnings.
 */
#pragma once

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include "http/qhttpserver.h"

class QTcpServer;

Q_DECLARE_LOGGING_CATEGORY(lcQHttpServer)

class QHttpServerPrivate
{
public:
    explicit QHttpServerPrivate(QHttpServer* q);

    void onNewConnection();
    void onAcceptError(QAbstractSocket::SocketError error);

    QHttpServer* const q;
    QTcpServer* tcpServer = nullptr;
    QHttpServer::Handler handler;
    QString errorString;
    QAbstractSocket::SocketError socketError = QAbstractSocket::UnknownSocketError;
    int idleTimeoutMs = QHttpServer::idleTimeoutMs;
    bool acceptRetrying = false;

    static constexpr int acceptRetryMs = 1000;
};
