/*
 * Wraps a LocalServerThread. Its received signal is queued into this object's thread, where take()
 * appends the message to a bounded list and deliverKept() emits it only while received() has a
 * connection. connectNotify() empties that list once a handler connects. The static write and
 * isStarted functions open a short-lived QLocalSocket on the client path and block for up to the
 * given time-out.
 */
#include "localsocket/localserver.h"
#include "localsocket/localserver_p.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMetaMethod>

#include "helpers/logredaction.h"
#include "localsocket/localserverthread.h"
#include "localsocket/localsocketpaths.h"
#include "platform/platform.h"

Q_DECLARE_LOGGING_CATEGORY(lcLocalSocket)

LocalServerPrivate::LocalServerPrivate(const QString& name)
    : thread(new LocalServerThread(name))
{}

// The thread's destructor stops it and waits, so its run ends before the thread object is freed.
LocalServerPrivate::~LocalServerPrivate()
{
    delete thread;
}

LocalServer::LocalServer(const QString& name, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<LocalServerPrivate>(name))
{
    // Both connections are queued because the signals are emitted from the server thread; the
    // slots then run in this object's thread, which owns the kept list.
    connect(d->thread, &LocalServerThread::startListening, this, &LocalServer::startListening,
            Qt::QueuedConnection);
    connect(
        d->thread, &LocalServerThread::received, this,
        [this](const QByteArray& data, uint senderUid) { take(data, senderUid); }, Qt::QueuedConnection);
}

LocalServer::~LocalServer() = default;

void LocalServer::start()
{
    // Reset before the start, so that isHeldElsewhere() waits for this run's decision instead of
    // returning an earlier one.
    d->thread->expectStart();
    d->thread->start(QThread::InheritPriority);
}

int LocalServer::keptCount() const
{
    return d->kept.size();
}

bool LocalServer::hasHandler() const
{
    // A connection to received() counts as a handler; without one, an emitted message would be
    // lost.
    return isSignalConnected(QMetaMethod::fromSignal(&LocalServer::received));
}

void LocalServer::take(const QByteArray& data, uint senderUid)
{
    // Behind any kept ones, so that the order of arrival holds.
    if (d->kept.size() >= maxKeptMessages) {
        qCWarning(lcLocalSocket).noquote()
            << QStringLiteral("message from user %1 dropped, %2 are already waiting for a handler: %3")
                   .arg(senderUid)
                   .arg(d->kept.size())
                   .arg(LogRedaction::describe(data));
        return;
    }
    d->kept.append({data, senderUid});
    // Delivering through deliverKept instead of emitting directly sends any older kept messages
    // first.
    if (hasHandler())
        deliverKept();
    else
        qCDebug(lcLocalSocket).noquote() << "message kept until a handler is connected:"
                                         << LogRedaction::describe(data);
}

// Called in the thread that connects, which may be another: the delivery is queued to ours, and
// runs after the connecting code has returned.
void LocalServer::connectNotify(const QMetaMethod& signal)
{
    if (signal != QMetaMethod::fromSignal(&LocalServer::received))
        return;
    QMetaObject::invokeMethod(this, [this] { deliverKept(); }, Qt::QueuedConnection);
}

void LocalServer::deliverKept()
{
    // A handler may run an event loop, in which more messages come and this runs again: each
    // message leaves the list before it is delivered.
    while (!d->kept.isEmpty() && hasHandler()) {
        const LocalServerPrivate::Message message = d->kept.takeFirst();
        emit received(message.data, message.senderUid);
    }
}

bool LocalServer::isHeldElsewhere(int timeoutMs)
{
    return d->thread->isHeldElsewhere(timeoutMs);
}

void LocalServer::stop()
{
    d->thread->stop();
}

bool LocalServer::isStarted(const QString& name, const int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(LocalSocketPaths::clientPath(name), QIODevice::ReadOnly);
    const bool connected = socket.waitForConnected(timeoutMs);
    if (!connected)
        qCDebug(lcLocalSocket).noquote() << "cannot connect to socket" << name + ":" << socket.errorString();
    // abort() closes at once, so the probe sends nothing and does not linger.
    socket.abort();
    return connected;
}

bool LocalServer::write(const QString& name, const QByteArray& data, const int timeoutMs)
{
    return write(name, data, timeoutMs, {});
}

bool LocalServer::write(const QString& name, const QByteArray& data, const int timeoutMs,
                        const QList<uint>& allowedUids, uint* peerUid)
{
    QLocalSocket socket;
    socket.connectToServer(LocalSocketPaths::clientPath(name), QIODevice::WriteOnly);
    if (!socket.waitForConnected(timeoutMs)) {
        qCDebug(lcLocalSocket).noquote() << "cannot connect to socket" << name + ":" << socket.errorString();
        return false;
    }
    // The peer's user id is looked up only when a caller wants it checked or reported.
    if (!allowedUids.isEmpty() || peerUid) {
        const uint owner = Platform::peerUserId(socket.socketDescriptor());
        if (peerUid)
            *peerUid = owner;
        if (!allowedUids.isEmpty() && !allowedUids.contains(owner)) {
            qCWarning(lcLocalSocket).noquote()
                << QStringLiteral("not written to socket %1: its server runs as user %2")
                       .arg(name, owner == Platform::unknownUserId ? QStringLiteral("(unknown)")
                                                                   : QString::number(owner));
            socket.abort();
            return false;
        }
    }
    qCDebug(lcLocalSocket) << "write data" << LogRedaction::describe(data);
    socket.write(data);
    // The 30-second deadline is shared by all the waits and is separate from timeoutMs, which
    // bounds only the connect.
    const QDeadlineTimer deadline(30000);
    bool written = true;
    while (socket.bytesToWrite() > 0) {
        // A wait may flush only part of the buffer, so the loop repeats until nothing is left or a
        // wait fails.
        if (!socket.waitForBytesWritten(int(deadline.remainingTime()))) {
            written = false;
            break;
        }
    }
    // Closing tells the server's reader that the message is complete; the reader accepts a message
    // only once its writer has closed.
    socket.disconnectFromServer();
    return written;
}
