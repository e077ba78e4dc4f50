#include "localsocket/localserverthread.h"

#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QTimer>

#include "helpers/logredaction.h"

Q_LOGGING_CATEGORY(lcLocalSocket, "orxsuite.localSocket")

namespace {
QString socketPath(const QString& name)
{
    return name.contains(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}
} // namespace

LocalServerThread::LocalServerThread(const QString& name, QObject* parent)
    : QThread(parent)
    , m_name(name)
{
}

LocalServerThread::~LocalServerThread()
{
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
    m_startDecided.wait_for(locker, std::chrono::milliseconds(timeoutMs), [this] { return !m_starting; });
    return m_heldElsewhere;
}

// A socket file is removed only when a connect to it is refused: a live server keeps its name.
bool LocalServerThread::claimName(bool* served)
{
    const QString path = socketPath(m_name);
    if (!QFileInfo::exists(path))
        return true;
    QLocalSocket probe;
    probe.connectToServer(m_name, QIODevice::ReadOnly);
    if (probe.waitForConnected(1000)) {
        probe.abort();
        *served = true;
        qCWarning(lcLocalSocket) << "Local server" << m_name << "is already served by another process";
        return false;
    }
    if (probe.error() != QLocalSocket::ConnectionRefusedError && probe.error() != QLocalSocket::ServerNotFoundError) {
        qCWarning(lcLocalSocket) << "Local server" << m_name << "cannot be checked:" << probe.errorString();
        return false;
    }
    QLocalServer::removeServer(m_name);
    return true;
}

void LocalServerThread::run()
{
    m_server = new QLocalServer;
    m_server->setSocketOptions(QLocalServer::WorldAccessOption);
    connect(m_server, &QLocalServer::newConnection, m_server, [this] { newConnection(); });

    // The lock beside the socket makes the check-and-listen atomic between processes.
    QLockFile lock(socketPath(m_name) + QStringLiteral(".lock"));
    const bool locked = lock.tryLock(0);
    bool heldElsewhere = false;
    if (!locked) {
        heldElsewhere = lock.error() == QLockFile::LockFailedError;
        qCWarning(lcLocalSocket) << "Local server" << m_name << "is held by another process";
    } else if (claimName(&heldElsewhere) && !m_server->listen(m_name)) {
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

    m_listening = false;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}

// Each connection delivers one message: everything it sends until it closes, within the window.
void LocalServerThread::newConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        auto finished = std::make_shared<bool>(false);
        auto take = [socket, buffer] {
            buffer->append(socket->readAll());
            return buffer->size() <= maxMessageSize;
        };
        auto finish = [this, socket, buffer, finished, take] {
            if (*finished)
                return;
            *finished = true;
            if (take())
                readData(*buffer);
            else
                qCWarning(lcLocalSocket) << "message larger than" << maxMessageSize << "bytes dropped";
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        };
        connect(socket, &QLocalSocket::readyRead, socket, [take, finish] {
            if (!take())
                finish();
        });
        connect(socket, &QLocalSocket::disconnected, socket, finish);
        QTimer::singleShot(messageWindowMs, socket, finish);
        take();
        if (socket->state() != QLocalSocket::ConnectedState)
            finish();
    }
}

void LocalServerThread::readData(const QByteArray& data)
{
    if (data.isEmpty())
        return;
    emit received(data);
    qCDebug(lcLocalSocket) << "received data: " << LogRedaction::describe(data);
}
