/*
 * Wraps one QWebSocket for a cloud connection and turns its events into exactly one disconnected()
 * per attempt. open() marks an attempt, checks the URL policy, requires TLS 1.2 or later and
 * starts the handshake timer. The socket's connected signal stops that timer (unless a subclass
 * finishes the handshake itself) and emits connected(). A disconnect, an error before the socket
 * is connected, or a timer expiry all lead to endAttempt(), whose attempt flag makes the report
 * happen once. Incoming text goes to the virtual handleIncomingMessage().
 */
#include "cloud/websocketapibase.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudlogging.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"

class WebSocketApiBasePrivate : public QObject
{
public:
    WebSocketApiBasePrivate(WebSocketApiBase* q, const QString& url, AbstractAuthentication* authentication);

    // Reports the end of the current attempt, once.
    void endAttempt();
    void abortAttempt();

    WebSocketApiBase* const q;
    QString url;
    QWebSocket socket{QString(), QWebSocketProtocol::Version13};
    AbstractAuthentication* authentication;
    QTimer handshakeTimer;
    bool attempt = false; // an attempt is under way or open; it has not reported its end yet
    bool handshakeEndsWhenOpen = true;
};

WebSocketApiBasePrivate::WebSocketApiBasePrivate(WebSocketApiBase* q, const QString& url,
                                                 AbstractAuthentication* authentication)
    : q(q)
    , url(url)
    , authentication(authentication)
{
    socket.setParent(this);
    // Outgoing messages longer than maxFrameSize are split into frames of that size.
    socket.setOutgoingFrameSize(WebSocketApiBase::maxFrameSize);
    handshakeTimer.setSingleShot(true);
    handshakeTimer.setInterval(WebSocketApiBase::defaultHandshakeTimeoutMs);
    connect(&handshakeTimer, &QTimer::timeout, this, [this]() {
        qCWarning(lcWebSockets) << "handshake with" << this->url << "not finished in time";
        // abortAttempt() calls endAttempt() directly, so the end is reported whether or not the
        // aborted socket emits disconnected; the attempt flag keeps it to one report.
        abortAttempt();
    });
    connect(&socket, &QWebSocket::connected, this, [this]() {
        if (handshakeEndsWhenOpen)
            handshakeTimer.stop();
        qCDebug(lcWebSockets) << "Connected to " << this->url;
        emit this->q->connected();
    });
    connect(&socket, &QWebSocket::disconnected, this, [this]() { endAttempt(); });
    connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError error) {
                qCDebug(lcWebSockets) << "websocket error" << error;
                // Errors on an open socket do not end the attempt here; it ends when the socket
                // reports disconnected.
                if (socket.state() != QAbstractSocket::ConnectedState)
                    abortAttempt();
            });
    connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
        qCDebug(lcWebSockets) << "receive from cloud" << LogRedaction::jsonBody(message.toUtf8());
        this->q->handleIncomingMessage(message);
    });
}

void WebSocketApiBasePrivate::endAttempt()
{
    // Stopped unconditionally, so no time-out is left running once the end is reported.
    handshakeTimer.stop();
    // A second report for the same attempt returns here, for example the socket's own disconnected
    // after an abort.
    if (!attempt)
        return;
    attempt = false;
    qCDebug(lcWebSockets) << "Disconnected from " << url;
    emit q->disconnected();
}

void WebSocketApiBasePrivate::abortAttempt()
{
    socket.abort();
    endAttempt();
}

WebSocketApiBase::WebSocketApiBase(const QString& url, AbstractAuthentication* authentication,
                                   QObject* parent)
    : QObject(parent)
    , d(std::make_unique<WebSocketApiBasePrivate>(this, url, authentication))
{}

WebSocketApiBase::~WebSocketApiBase()
{
    // Signals are cut first, so closing or aborting during destruction reaches no handler and
    // emits no disconnected().
    QObject::disconnect(&d->socket, nullptr, d.get(), nullptr);
    d->handshakeTimer.stop();
    if (d->socket.state() == QAbstractSocket::ConnectedState)
        d->socket.close(QWebSocketProtocol::CloseCodeNormal);
    else
        d->socket.abort();
}

void WebSocketApiBase::open(const QNetworkRequest& request)
{
    if (d->attempt) {
        qCDebug(lcWebSockets) << "websocket" << d->url << "is connecting or open already";
        return;
    }
    d->attempt = true;
    if (!UrlPolicy::isAllowed(request.url())) {
        qCWarning(lcWebSockets) << "refusing to open a websocket to" << d->url;
        // Reported from the event loop, as a failed connection would be.
        QTimer::singleShot(0, d.get(), [this]() { d->endAttempt(); });
        return;
    }
    // Each open starts from the default TLS configuration and changes only the minimum protocol.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    d->socket.setSslConfiguration(tls);
    // Started before open(), so the time-out covers the whole handshake.
    d->handshakeTimer.start();
    d->socket.open(request);
}

QString WebSocketApiBase::url() const
{
    return d->url;
}

AbstractAuthentication* WebSocketApiBase::authentication() const
{
    return d->authentication;
}

bool WebSocketApiBase::isOpen() const
{
    return d->socket.state() == QAbstractSocket::ConnectedState;
}

bool WebSocketApiBase::isConnecting() const
{
    // True from open() until the socket connects or the attempt ends.
    return d->attempt && !isOpen();
}

bool WebSocketApiBase::sendMessage(const QString& message)
{
    if (!isOpen()) {
        qCWarning(lcWebSockets) << "websocket is not ready for reading and writing";
        return false;
    }
    if (!d->authentication) {
        qCDebug(lcWebSockets) << "auth not initialized";
        return false;
    }
    if (d->authentication->accessToken().isEmpty()) {
        qCWarning(lcWebSockets) << "Auth token not available.";
        return false;
    }
    qCDebug(lcWebSockets) << "send to cloud" << LogRedaction::jsonBody(message.toUtf8());
    d->socket.sendTextMessage(message);
    return true;
}

int WebSocketApiBase::handshakeTimeout() const
{
    return d->handshakeTimer.interval();
}

void WebSocketApiBase::setHandshakeTimeout(int milliseconds)
{
    d->handshakeTimer.setInterval(milliseconds);
}

void WebSocketApiBase::handleIncomingMessage(const QString& message)
{
    // Does nothing; subclasses override it to read messages.
    Q_UNUSED(message)
}

void WebSocketApiBase::close()
{
    // Closing an open socket leads to its disconnected signal, which reports the end through
    // endAttempt(). An attempt still connecting is aborted and reported at once.
    if (isOpen()) {
        d->handshakeTimer.stop();
        d->socket.close(QWebSocketProtocol::CloseCodeNormal);
    } else if (d->attempt) {
        qCDebug(lcWebSockets) << "aborting the connection attempt to" << d->url;
        d->abortAttempt();
    }
}

void WebSocketApiBase::ping()
{
    if (isOpen())
        d->socket.ping();
}

void WebSocketApiBase::setHandshakeEndsWhenOpen(bool endsWhenOpen)
{
    d->handshakeEndsWhenOpen = endsWhenOpen;
}

void WebSocketApiBase::finishHandshake()
{
    d->handshakeTimer.stop();
}
