/*
 * Runs the listening side. run() creates the QLocalServer inside the thread, takes the name under
 * a lock file, and publishes the outcome to isHeldElsewhere() through a mutex and a condition
 * variable; then it runs the event loop. Each accepted connection gets a LocalMessageReader fed by
 * readyRead, by disconnected and by a window timer. Whichever of them first brings the reader to a
 * final state calls finish, which emits the message, drops the socket and frees its connection
 * slot. Connections above maxConnections are aborted at once.
 */
#include "localsocket/localserverthread.h"

#include <memory>

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QTimer>

#include "helpers/logredaction.h"
#include "localsocket/localmessagereader.h"
#include "localsocket/localsocketpaths.h"
#include "platform/platform.h"

Q_LOGGING_CATEGORY(lcLocalSocket, "orxsuite.localSocket")

LocalServerThread::LocalServerThread(const QString& name, QObject* parent)
    : QThread(parent)
    , m_name(name)
{}

LocalServerThread::~LocalServerThread()
{
    // Stopping here keeps the thread from running past the destruction of its members.
    stop();
}

void LocalServerThread::stop()
{
    quit();
    wait();
}

bool LocalServerThread::isListening() const
{
    return m_listening;
}

void LocalServerThread::expectStart()
{
    std::lock_guard<std::mutex> locker(m_startLock);
    m_starting = true;
    m_heldElsewhere = false;
}

bool LocalServerThread::isHeldElsewhere(int timeoutMs)
{
    std::unique_lock<std::mutex> locker(m_startLock);
    // The predicate guards against spurious wake-ups; on time-out the flag is returned as it
    // stands, false unless a run has set it.
    m_startDecided.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return !m_starting; });
    return m_heldElsewhere;
}

// A socket file is removed only when a connect to it is refused: a live server keeps its name.
bool LocalServerThread::claimName(bool* served)
{
    const QString path = LocalSocketPaths::serverPath(m_name);
    if (!QFileInfo::exists(path))
        return true;
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadOnly);
    // A connection that succeeds within a second means a live server answers, so the file is left
    // in place.
    if (probe.waitForConnected(1000)) {
        probe.abort();
        *served = true;
        qCWarning(lcLocalSocket) << "Local server" << m_name << "is already served by another process";
        return false;
    }
    // Any other error leaves it unknown whether a server is behind the file, so the name is not
    // taken.
    if (probe.error() != QLocalSocket::ConnectionRefusedError &&
        probe.error() != QLocalSocket::ServerNotFoundError) {
        qCWarning(lcLocalSocket) << "Local server" << m_name << "cannot be checked:" << probe.errorString();
        return false;
    }
    QLocalServer::removeServer(path);
    return true;
}

void LocalServerThread::run()
{
    // Created inside run() so that the server and its connections belong to this thread and their
    // events run in its loop.
    m_server = new QLocalServer;
    m_connections = 0;
    m_refusing = false;
    m_server->setSocketOptions(QLocalServer::WorldAccessOption);
    connect(m_server, &QLocalServer::newConnection, m_server, [this] { newConnection(); });

    // The lock beside the socket makes the check-and-listen atomic between processes.
    const QString path = LocalSocketPaths::serverPath(m_name);
    QLockFile lock(path + QStringLiteral(".lock"));
    // A zero time-out tries the lock once without waiting. Only LockFailedError counts as another
    // process holding it; other lock errors fail without that flag.
    const bool locked = lock.tryLock(0);
    bool heldElsewhere = false;
    if (!locked) {
        heldElsewhere = lock.error() == QLockFile::LockFailedError;
        qCWarning(lcLocalSocket) << "Local server" << m_name << "is held by another process";
    } else if (claimName(&heldElsewhere) && !m_server->listen(path)) {
        qCWarning(lcLocalSocket) << m_server->errorString() << "ErrorCode:" << int(m_server->serverError());
    }
    m_listening = m_server->isListening();
    {
        std::lock_guard<std::mutex> locker(m_startLock);
        m_starting = false;
        m_heldElsewhere = heldElsewhere;
    }
    m_startDecided.notify_all();
    emit startListening();

    exec();

    // Reached once quit() ends the loop; closing and deleting the server here keeps it in this
    // thread.
    m_listening = false;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}

// Each connection delivers one message: everything it sends until it closes, within the window.
void LocalServerThread::newConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (m_connections >= maxConnections) {
            if (!m_refusing)
                qCWarning(lcLocalSocket) << "Local server" << m_name << "refuses connections above"
                                         << maxConnections << "open ones";
            m_refusing = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        // Taken at once: the writer may be gone by the time its message is complete.
        const uint senderUid = Platform::peerUserId(socket->socketDescriptor());
        // Shared by the three handlers and by finish, so it lives as long as any of them can still
        // run.
        auto reader = std::make_shared<LocalMessageReader>(maxMessageSize);
        // Runs once, when the reader has come to a final state.
        auto finish = [this, socket, reader, senderUid] {
            switch (reader->state()) {
            case LocalMessageReader::State::Reading:
                return;
            case LocalMessageReader::State::Complete:
                readData(reader->message(), senderUid);
                break;
            case LocalMessageReader::State::TooLarge:
                qCWarning(lcLocalSocket) << "message larger than" << maxMessageSize << "bytes dropped";
                break;
            case LocalMessageReader::State::Unfinished:
                if (reader->size() > 0)
                    qCWarning(lcLocalSocket) << "message of" << reader->size() << "bytes dropped: its writer"
                                             << "did not close within" << messageWindowMs << "ms";
                else
                    qCDebug(lcLocalSocket) << "idle connection dropped";
                break;
            }
            // Disconnecting first keeps the disconnected signal that abort() may emit from
            // reaching the handler again; the timer is dropped together with its socket.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
            connectionClosed();
        };
        connect(socket, &QLocalSocket::readyRead, socket, [socket, reader, finish] {
            if (reader->state() != LocalMessageReader::State::Reading)
                return;
            // The read that crosses the limit ends the message at once as TooLarge, without
            // waiting for the writer to close.
            if (reader->append(socket->readAll()) != LocalMessageReader::State::Reading)
                finish();
        });
        connect(socket, &QLocalSocket::disconnected, socket, [socket, reader, finish] {
            if (reader->state() != LocalMessageReader::State::Reading)
                return;
            // Bytes may still be buffered when the disconnect arrives, so they are read before the
            // writer counts as closed.
            reader->append(socket->readAll());
            reader->writerClosed();
            finish();
        });
        QTimer::singleShot(messageWindowMs, socket, [reader, finish] {
            if (reader->state() != LocalMessageReader::State::Reading)
                return;
            reader->windowEnded();
            finish();
        });
        // Data, and even the close, may have come before the handlers were connected. This
        // catch-up covers both cases, and finish does nothing while the reader is still Reading.
        reader->append(socket->readAll());
        if (reader->state() == LocalMessageReader::State::Reading &&
            socket->state() != QLocalSocket::ConnectedState)
            reader->writerClosed();
        finish();
    }
}

void LocalServerThread::connectionClosed()
{
    --m_connections;
    // Acceptance depends only on the count; the flag merely limits the warning to once per
    // refusing spell.
    if (m_refusing && m_connections < maxConnections) {
        m_refusing = false;
        qCDebug(lcLocalSocket) << "Local server" << m_name << "takes connections again";
    }
}

void LocalServerThread::readData(const QByteArray& data, uint senderUid)
{
    // Empty messages, such as the probes from isStarted or claimName, are not emitted.
    if (data.isEmpty())
        return;
    emit received(data, senderUid);
    qCDebug(lcLocalSocket) << "received data: " << LogRedaction::describe(data);
}
