/*
 * Opens the listening socket with native calls and hands its descriptor to a QTcpServer; every
 * accepted socket becomes a QHttpConnection parented to the server. listen() may run again: it
 * closes the previous socket and replaces the handler, which only connections accepted later
 * receive. Failures of socket creation, bind or listen are kept as a message and an error kind for
 * errorString() and socketError(). A failed accept is retried after acceptRetryMs.
 */
#include "http/qhttpserver.h"
#include "http/qhttpserver_p.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "http/qhttpconnection.h"

Q_LOGGING_CATEGORY(lcQHttpServer, "orxsuite.http")

namespace {
// QTcpServer listens with a backlog of 50: a burst of connections overflows it and the kernel
// drops the rest. The socket is made here with the system's largest backlog and handed over.
QAbstractSocket::SocketError socketErrorOf(int error)
{
    // Maps errno from socket(), bind() or listen() to Qt's error kinds; any other value is
    // UnknownSocketError.
    switch (error) {
    case EADDRINUSE:
        return QAbstractSocket::AddressInUseError;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
        return QAbstractSocket::SocketAddressNotAvailableError;
    case EACCES:
        return QAbstractSocket::SocketAccessError;
    default:
        return QAbstractSocket::UnknownSocketError;
    }
}

int listenNatively(const QHostAddress& address, quint16 port, QString* error,
                   QAbstractSocket::SocketError* kind)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6Only = false;
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    const bool anyAddress = address == QHostAddress::Any;
    // Three cases: a specific IPv4 address binds AF_INET; a specific IPv6 address binds IPv6 only;
    // QHostAddress::Any binds the zeroed IPv6 wildcard with IPV6_V6ONLY off, so IPv4 peers arrive
    // as mapped addresses.
    if (isIPv4 && !anyAddress) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(ipv4);
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol || anyAddress) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (!anyAddress) {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
            // The scope id names the interface of a link-local address; if_nametoindex gives 0 for
            // an empty or unknown name.
            in6->sin6_scope_id = if_nametoindex(address.scopeId().toLatin1().constData());
            v6Only = true;
        }
        length = sizeof(sockaddr_in6);
    } else {
        *error = QStringLiteral("Unsupported listening address %1").arg(address.toString());
        *kind = QAbstractSocket::UnsupportedSocketOperationError;
        return -1;
    }

    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && anyAddress) {
        // No IPv6 here: any IPv4 address will do.
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        // Cleared first because storage still holds the IPv6 fields.
        storage = {};
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
        *kind = socketErrorOf(errno);
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restarted server bind the port while old connections sit in TIME_WAIT.
    const int on = 1;
    const int v6OnlyValue = v6Only ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Set explicitly because the system default varies; for Any it must be 0 so one socket takes
    // both families.
    if (storage.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6OnlyValue, sizeof(v6OnlyValue));
    // SOMAXCONN asks for the largest backlog the system allows; on failure the descriptor is
    // closed here as nothing else owns it yet.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        *kind = socketErrorOf(errno);
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

QHttpServerPrivate::QHttpServerPrivate(QHttpServer* q)
    : q(q)
{}

void QHttpServerPrivate::onNewConnection()
{
    // A successful accept ends the retry run, so the next failure is logged again.
    acceptRetrying = false;
    // Drains every pending socket; each connection deletes itself when its socket disconnects.
    while (QTcpSocket* socket = tcpServer->nextPendingConnection())
        new QHttpConnection(socket, handler, idleTimeoutMs, q);
}

void QHttpServerPrivate::onAcceptError(QAbstractSocket::SocketError)
{
    // QTcpServer stops accepting after a failed accept (no descriptor left, for one); it would
    // stay deaf for the rest of the run. Try again a little later.
    if (!acceptRetrying)
        qCWarning(lcQHttpServer).noquote() << "accepting a connection failed:" << tcpServer->errorString();
    acceptRetrying = true;
    // With tcpServer as context the retry is dropped if the QTcpServer is deleted, and it does not
    // reopen one closed meanwhile.
    QTimer::singleShot(acceptRetryMs, tcpServer, [this] {
        if (tcpServer->isListening())
            tcpServer->resumeAccepting();
    });
}

QHttpServer::QHttpServer(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<QHttpServerPrivate>(this))
{}

QHttpServer::~QHttpServer() = default;

void QHttpServer::setIdleTimeout(int ms)
{
    // Only stored: each connection takes the value when accepted, so open connections keep theirs.
    d->idleTimeoutMs = ms;
}

bool QHttpServer::listen(const QHostAddress& address, quint16 port, Handler handler)
{
    // QHttpServerPrivate is not a QObject, so the QTcpServer's signals reach it through lambdas on
    // the public object.
    if (!d->tcpServer) {
        d->tcpServer = new QTcpServer(this);
        connect(d->tcpServer, &QTcpServer::newConnection, this, [this] { d->onNewConnection(); });
        connect(d->tcpServer, &QTcpServer::acceptError, this,
                [this](QAbstractSocket::SocketError error) { d->onAcceptError(error); });
    }
    // Closing first lets listen() on the same port again succeed instead of failing with
    // AddressInUseError.
    d->tcpServer->close();
    d->handler = std::move(handler);
    QString error;
    QAbstractSocket::SocketError kind = QAbstractSocket::UnknownSocketError;
    const int fd = listenNatively(address, port, &error, &kind);
    if (fd < 0) {
        d->errorString = error;
        d->socketError = kind;
        return false;
    }
    // setSocketDescriptor takes the descriptor only on success; on failure it is still ours and is
    // closed.
    if (!d->tcpServer->setSocketDescriptor(fd)) {
        d->errorString = d->tcpServer->errorString();
        d->socketError = d->tcpServer->serverError();
        ::close(fd);
        return false;
    }
    // After a successful listen socketError() reads UnknownSocketError and errorString() is empty.
    d->errorString.clear();
    d->socketError = QAbstractSocket::UnknownSocketError;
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
    // 0 before the first listen().
    return d->tcpServer ? d->tcpServer->serverPort() : 0;
}

QString QHttpServer::errorString() const
{
    return d->errorString;
}

QAbstractSocket::SocketError QHttpServer::socketError() const
{
    return d->socketError;
}
