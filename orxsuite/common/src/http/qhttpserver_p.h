#pragma once

#include <QAbstractSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include "http/qhttpserver.h"

class QTcpServer;

Q_DECLARE_LOGGING_CATEGORY(lcQHttpServer)

class QHttpServerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit QHttpServerPrivate(QHttpServer* q);

    void onNewConnection();
    void onAcceptError(QAbstractSocket::SocketError error);

    QHttpServer* q;
    QTcpServer* tcpServer = nullptr;
    QHttpServer::Handler handler;
    QString errorString;
    int idleTimeoutMs = QHttpServer::idleTimeoutMs; // tests shorten it
    bool acceptRetrying = false;

    static constexpr int acceptRetryMs = 1000;
};
