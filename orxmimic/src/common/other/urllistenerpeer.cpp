/*
 * Lets one process own a named local socket and receive URLs from processes that start after it,
 * with each URL sent as one QDataStream message per connection. A peer registers itself under its
 * name in a process-wide registry and is unregistered when its private part is destroyed. To start
 * serving, it first takes a lock file beside the socket path, then checks whether a socket file
 * left by a dead process can be removed, and then listens. Sending connects as a client, writes
 * one message and disconnects. serveOrHandOver alternates between sending and serving, and backs
 * off while another process holds the lock but is not yet listening.
 */
#include "other/urllistenerpeer.h"
#include "other/urllistenerpeer_p.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QLocalSocket>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtEndian>

#include "helpers/mimiclogging.h"

namespace {
// Maps server names to live peers for instance(); the mutex lets lookups and registrations happen
// from any thread.
struct Registry
{
    QMutex mutex;
    QMap<QString, UrlListenerPeer*> peers;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// The length QDataStream writes for a null byte array, which is how an empty URL is encoded.
constexpr quint32 emptyLength = 0xFFFFFFFF;
constexpr int lengthSize = 4;
constexpr int probeTimeoutMs = 1000;

QString socketPath(const QString& name)
{
    // A name without a slash is placed in the temporary directory, the same place QLocalServer
    // uses for a plain name on Unix; for example, "Orxmimic" maps to the temporary directory plus
    // "/Orxmimic".
    return name.contains(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}
} // namespace

UrlListenerPeerPrivate::UrlListenerPeerPrivate(UrlListenerPeer* q, const QString& serverName)
    : QObject(q)
    , serverName(serverName)
    , q(q)
{}

UrlListenerPeerPrivate::~UrlListenerPeerPrivate()
{
    {
        QMutexLocker locker(&registry().mutex);
        registry().peers.remove(serverName);
    }
    server.close();
}

UrlListenerPeerPrivate::Message UrlListenerPeerPrivate::readMessage(QIODevice* device, QUrl* url)
{
    // The length is peeked without being consumed, so an oversized message is refused before
    // anything is read; for example, a length of 65533 exceeds 65536 - 4 = 65532 and gives
    // TooLarge.
    const QByteArray head = device->peek(lengthSize);
    if (head.size() == lengthSize) {
        const quint32 length = qFromBigEndian<quint32>(head.constData());
        if (length != emptyLength && length > quint32(UrlListenerPeer::maxMessageSize - lengthSize))
            return Message::TooLarge;
    }
    QDataStream stream(device);
    stream.setVersion(streamVersion);
    stream.startTransaction();
    QUrl read;
    stream >> read;
    // On a short read, the transaction rolls back and the bytes stay buffered for the next
    // readyRead.
    if (!stream.commitTransaction())
        return Message::Incomplete;
    *url = read;
    return Message::Complete;
}

QByteArray UrlListenerPeerPrivate::encodeMessage(const QUrl& url)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(streamVersion);
    stream << url;
    return bytes;
}

// A socket file is removed only when a connect to it is refused: a live server keeps its name.
bool UrlListenerPeerPrivate::claimName()
{
    if (!QFileInfo::exists(socketPath(serverName)))
        return true;
    QLocalSocket probe;
    probe.connectToServer(serverName, QIODevice::ReadOnly);
    // A successful connect means a live server answers; the probe is aborted at once without
    // sending anything.
    if (probe.waitForConnected(probeTimeoutMs)) {
        probe.abort();
        qCWarning(lcCore).noquote() << "Server name" << serverName << "is served by another process";
        heldElsewhere = true;
        return false;
    }
    // Only a refused connection or a missing server shows the file is stale; any other error
    // leaves the file in place.
    if (probe.error() != QLocalSocket::ConnectionRefusedError &&
        probe.error() != QLocalSocket::ServerNotFoundError) {
        qCWarning(lcCore).noquote() << "Server name" << serverName
                                    << "cannot be checked:" << probe.errorString();
        return false;
    }
    QLocalServer::removeServer(serverName);
    return true;
}

bool UrlListenerPeerPrivate::startServer()
{
    qCDebug(lcCore).noquote() << "Listening for: " << serverName;
    heldElsewhere = false;
    if (server.isListening())
        return true;
    // The lock is taken before the name is checked, so two starting processes cannot both find the
    // file stale and remove each other's socket.
    auto held = std::make_unique<QLockFile>(socketPath(serverName) + QStringLiteral(".lock"));
    if (!held->tryLock(0)) {
        qCWarning(lcCore).noquote() << "Server name" << serverName << "is held by another process";
        // Only a lock held by another process counts as held elsewhere; other lock errors make
        // serveOrHandOver give up instead of retrying.
        heldElsewhere = held->error() == QLockFile::LockFailedError;
        return false;
    }
    if (!claimName())
        return false;
    // Owner-only: another local user must not send commands.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(serverName)) {
        qCWarning(lcCore).noquote() << server.errorString() << "ErrorCode:" << int(server.serverError());
        return false;
    }
    // On success the lock is kept for as long as the peer serves; on any earlier return, held goes
    // out of scope and releases it.
    lock = std::move(held);
    return true;
}

bool UrlListenerPeerPrivate::sendToServer(const QUrl& url)
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::ReadWrite);
    qCInfo(lcCore).noquote() << "Sending url" << url.toDisplayString() << "to" << serverName;
    if (!socket.waitForConnected(UrlListenerPeer::connectTimeoutMs)) {
        // Nobody serving the name is how every first instance starts.
        if (socket.error() == QLocalSocket::ServerNotFoundError ||
            socket.error() == QLocalSocket::ConnectionRefusedError)
            qCDebug(lcCore).noquote()
                << "Connection failed:" << socket.errorString() << "(no running instance)";
        else
            qCInfo(lcCore).noquote() << "Connection failed:" << socket.errorString();
        return false;
    }
    qCDebug(lcCore) << "Connection established. Sending data.";
    socket.write(encodeMessage(url));
    // The write is waited for because the socket is destroyed when this method returns.
    socket.waitForBytesWritten(UrlListenerPeer::writeTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

void UrlListenerPeerPrivate::newConnection()
{
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, &UrlListenerPeerPrivate::readUrl);
        // Each socket is deleted once the client disconnects, which readUrl triggers after the
        // first message.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void UrlListenerPeerPrivate::readUrl()
{
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket)
        return;
    QUrl url;
    const Message message = readMessage(socket, &url);
    if (message == Message::Incomplete)
        return;
    if (message == Message::TooLarge) {
        qCWarning(lcCore) << "Message longer than" << UrlListenerPeer::maxMessageSize << "bytes dropped";
    } else if (url.isValid()) {
        qCDebug(lcCore).noquote() << "Valid url received: " << url.toString();
        emit q->urlReceived(url);
    }
    // One message per connection.
    socket->disconnect(this);
    socket->disconnectFromServer();
}

UrlListenerPeer::UrlListenerPeer(QObject* parent, const QString& serverName)
    : QObject(parent)
    , d(new UrlListenerPeerPrivate(this, serverName))
{
    {
        QMutexLocker locker(&registry().mutex);
        registry().peers.insert(serverName, this);
    }
    connect(&d->server, &QLocalServer::newConnection, d.get(), &UrlListenerPeerPrivate::newConnection);
}

UrlListenerPeer::~UrlListenerPeer() = default;

UrlListenerPeer* UrlListenerPeer::instance(const QString& serverName)
{
    QMutexLocker locker(&registry().mutex);
    return registry().peers.value(serverName, nullptr);
}

bool UrlListenerPeer::listen()
{
    return d->startServer();
}

UrlListenerPeer::Start UrlListenerPeer::serveOrHandOver(const QUrl& url, int timeoutMs)
{
    // Pauses grow 10, 20, 40 ms and so on up to a cap of 500 ms, and a pause never exceeds the
    // time left, so with 30000 ms the loop keeps retrying until the deadline has passed.
    const QDeadlineTimer deadline(timeoutMs);
    int pauseMs = 10;
    bool waiting = false;
    for (;;) {
        if (d->sendToServer(url))
            return Start::HandedOver;
        if (d->startServer())
            return Start::Serving;
        // A failure for any reason other than another process holding the name is not retried.
        if (!d->heldElsewhere)
            return Start::Failed;
        if (deadline.hasExpired())
            return Start::HeldElsewhere;
        if (!waiting) {
            waiting = true;
            qCInfo(lcCore).noquote() << "Another instance is starting; waiting for it to take commands";
        }
        QThread::msleep(ulong(qMin<qint64>(pauseMs, deadline.remainingTime())));
        pauseMs = qMin(pauseMs * 2, 500);
    }
}

bool UrlListenerPeer::sendUrl(const QUrl& url)
{
    return d->sendToServer(url);
}
