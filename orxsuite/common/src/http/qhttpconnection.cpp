/*
 * Serves one accepted TCP connection. Bytes read from the socket are framed by HttpRequestParser,
 * and each complete request goes to the server's handler as a QHttpRequest/QHttpResponse pair.
 * QHttpResponse::end() comes back through sendResponse(), which writes the reply. Only one request
 * is in progress at a time: processInput() returns while m_request is set, and sendResponse()
 * queues the next processInput() once the pair is released. Input also waits while more than 64
 * KiB of reply bytes are unsent, and bytesWritten resumes it. The idle timer runs only while no
 * handler is busy, and once closing has begun its next time-out aborts the socket.
 */
#include "http/qhttpconnection.h"

#include <cstring>

#include <http_parser.h>

#include <QLoggingCategory>
#include <QTcpSocket>

#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "http/qhttpserver_p.h"

namespace {
// Unread bytes held by the socket while a request is being answered.
constexpr qint64 socketReadBufferBytes = 64 * 1024;
// Unsent reply bytes above which no further request is taken: a peer that sends requests and
// reads nothing would otherwise make the replies pile up without bound.
constexpr qint64 maxUnsentReplyBytes = 64 * 1024;

// Looks the phrase up in http_parser's status table; a code the table does not name comes back as
// "<unknown>" and is written as "Unknown".
QByteArray reasonPhrase(int status)
{
    const char* text = http_status_str(http_status(status));
    return std::strcmp(text, "<unknown>") == 0 ? QByteArray("Unknown") : QByteArray(text);
}

// IPv4 peers of a dual-stack server show as plain IPv4 addresses.
QHostAddress remoteAddress(const QHostAddress& peer)
{
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : peer;
}

// 1xx, 204 and 304 replies carry neither a body nor a content-length, even when the handler wrote
// one.
bool hasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}
} // namespace

QHttpConnection::QHttpConnection(QTcpSocket* socket, const QHttpServer::Handler& handler, int idleTimeoutMs,
                                 QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(handler)
    , m_parser(QHttpServer::maxHeaderBytes, QHttpServer::maxBodyBytes)
{
    // Reparenting makes the connection own the socket, so the socket is deleted with it. The read
    // buffer limit leaves further bytes in the kernel, which holds a fast sender back.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(socketReadBufferBytes);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(idleTimeoutMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &QHttpConnection::onIdleTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &QHttpConnection::processInput);
    // Resumes input that processInput() held back, once the unsent reply bytes have drained to the
    // limit or below.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_heldBack && m_socket->bytesToWrite() <= maxUnsentReplyBytes) {
            m_heldBack = false;
            processInput();
        }
    });
    // m_closing makes a later end() from a slow handler a no-op; deleteLater is used because this
    // runs inside a signal of the child socket.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_closing = true;
        m_idleTimer.stop();
        deleteLater();
    });
    // Started at once, so a peer that never completes a request is closed after the time-out.
    m_idleTimer.start();
    // Bytes that arrived before readyRead was connected raise no new signal; the queued call reads
    // them after construction.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &QHttpConnection::processInput, Qt::QueuedConnection);
}

QHttpConnection::~QHttpConnection()
{
    // Cuts the socket's signals first, so none reaches this object while its children are
    // destroyed.
    m_socket->disconnect(this);
}

void QHttpConnection::processInput()
{
    // While a handler holds a request, nothing more is framed; this keeps replies in request
    // order, and sendResponse() calls again.
    if (m_closing || m_request)
        return;
    if (m_socket->bytesToWrite() > maxUnsentReplyBytes) {
        m_heldBack = true;
        return;
    }
    for (;;) {
        // Bytes left in the socket hold a pipelining peer back; taken in, they would pile up here.
        if (m_buffer.size() < socketReadBufferBytes)
            m_buffer += m_socket->read(socketReadBufferBytes - m_buffer.size());
        switch (m_parser.feed(m_buffer)) {
        case HttpRequestParser::Result::NeedMore:
            // The parser reports each accepted 100-continue once, so the interim reply is written
            // once per request.
            if (m_parser.takeContinueRequest())
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            // NeedMore means the buffer was consumed; loop only while the socket still holds
            // bytes, otherwise readyRead brings the rest.
            if (m_socket->bytesAvailable() > 0)
                continue;
            return;
        case HttpRequestParser::Result::Error:
            // Error is final: the stream cannot be realigned to a request boundary, so the
            // connection is answered and closed.
            reject(m_parser.errorStatus(), m_parser.errorReason());
            return;
        case HttpRequestParser::Result::Request:
            // Pipelined bytes stay in m_buffer and the socket until sendResponse() queues
            // processInput() again.
            dispatch(m_parser.takeRequest());
            return;
        }
    }
}

void QHttpConnection::dispatch(HttpParsedRequest&& parsed)
{
    // Stopped so a slow handler is not cut off as idle.
    m_idleTimer.stop();
    // These facts are copied before parsed is moved into QHttpRequest; sendResponse() shapes the
    // reply with them.
    m_keepAlive = parsed.keepAlive;
    m_headRequest = parsed.method == "HEAD";
    m_http10 = parsed.httpMinor == 0;

    m_request = new QHttpRequest(std::move(parsed), remoteAddress(m_socket->peerAddress()), this);
    m_response = new QHttpResponse(this);

    // Without a handler every request gets 404 at once; end() calls sendResponse() before this
    // returns.
    if (m_handler) {
        m_handler(m_request, m_response);
    } else {
        m_response->setStatusCode(404);
        m_response->end();
    }
}

void QHttpConnection::sendResponse(QHttpResponse* response)
{
    // Ignores any response other than the current one, and any end() after closing began.
    if (m_closing || response != m_response)
        return;

    const int status = response->statusCode();
    // The status line always says HTTP/1.1; a 1.0 peer needs keep-alive stated explicitly, a 1.1
    // peer only needs close stated.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& header : response->headers())
        out += header.first + ": " + header.second + "\r\n";
    if (!m_keepAlive)
        out += "connection: close\r\n";
    else if (m_http10)
        out += "connection: keep-alive\r\n";
    // For HEAD the content-length of the full body is still sent, but the body itself is left out.
    if (!hasNoBody(status))
        out += "content-length: " + QByteArray::number(response->body().size()) + "\r\n";
    out += "\r\n";
    if (!m_headRequest && !hasNoBody(status))
        out += response->body();
    m_socket->write(out);

    // The pointers are cleared before done() is emitted, so slots see no request in progress.
    // Deletion is deferred because end()'s caller is still running inside the response.
    QHttpRequest* request = m_request;
    m_request = nullptr;
    m_response = nullptr;
    emit response->done();
    request->deleteLater();
    response->deleteLater();

    if (!m_keepAlive) {
        closeConnection();
        return;
    }
    // Between requests the timer measures how long the peer takes to send the next one.
    m_idleTimer.start();
    // The next request, if already received, is answered from the event loop.
    QMetaObject::invokeMethod(this, &QHttpConnection::processInput, Qt::QueuedConnection);
}

void QHttpConnection::reject(int status, const QByteArray& reason)
{
    // Any peer can send malformed requests without limit: not worth a warning.
    qCDebug(lcQHttpServer).noquote() << "rejecting request from"
                                     << remoteAddress(m_socket->peerAddress()).toString() << "with" << status
                                     << "(" + QString::fromLatin1(reason) + ")";
    // Reject replies have no body and always close; the reason goes only to the debug log.
    m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                    "\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
    closeConnection();
}

void QHttpConnection::closeConnection()
{
    // Set before disconnecting so a sendResponse() reached meanwhile writes nothing.
    m_closing = true;
    // Bounds the time a peer that reads nothing may hold the connection.
    m_idleTimer.start();
    // disconnectFromHost waits for pending writes; if they outlast the time-out, onIdleTimeout
    // aborts.
    m_socket->disconnectFromHost();
}

void QHttpConnection::onIdleTimeout()
{
    // Second time-out after closing began: abort drops the socket with any unsent data.
    if (m_closing) {
        m_socket->abort();
        return;
    }
    qCDebug(lcQHttpServer).noquote() << "closing idle connection from"
                                     << remoteAddress(m_socket->peerAddress()).toString();
    closeConnection();
}
