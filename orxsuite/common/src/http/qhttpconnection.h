#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include "http/httprequestparser.h"
#include "http/qhttpserver.h"

class QTcpSocket;
class QHttpRequest;
class QHttpResponse;

// One accepted TCP connection: frames its requests and answers them one after the other. The
// request and response of the request in progress are children of the connection.
class QHttpConnection : public QObject
{
    Q_OBJECT
public:
    QHttpConnection(QTcpSocket* socket, const QHttpServer::Handler& handler, int idleTimeoutMs,
                    QObject* parent);
    ~QHttpConnection() override;

    // Called by QHttpResponse::end().
    void sendResponse(QHttpResponse* response);

private:
    void processInput();
    void dispatch(HttpParsedRequest&& parsed);
    void reject(int status, const QByteArray& reason);
    void closeConnection();
    void onIdleTimeout();

    QTcpSocket* m_socket;
    QHttpServer::Handler m_handler;
    HttpRequestParser m_parser;
    QByteArray m_buffer;
    QTimer m_idleTimer;
    QHttpRequest* m_request = nullptr;
    QHttpResponse* m_response = nullptr;
    bool m_keepAlive = false;
    bool m_headRequest = false;
    bool m_http10 = false;
    bool m_closing = false;
    // Input waits while replies are still unsent; bytesWritten takes it up again.
    bool m_heldBack = false;
};
