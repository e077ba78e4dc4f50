#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class LocalServerPrivate;

// Listens on a named local socket in a thread of its own and reports every message: the bytes
// one client connection delivers, with the sender's user id (Platform::unknownUserId when the
// system does not tell). A message that comes while nothing is connected to received() is kept
// (up to maxKeptMessages) and delivered, in order of arrival, once something is. The static
// functions are the client side.
class LocalServer : public QObject
{
    Q_OBJECT
public:
    explicit LocalServer(const QString& name, QObject* parent = nullptr);
    ~LocalServer() override;

    // Messages kept while no handler is connected; more are dropped with a warning.
    static constexpr int maxKeptMessages = 64;

    void start();
    void stop();
    // Messages waiting for a handler.
    int keptCount() const;
    // Waits up to timeoutMs for a started server to try its name; true when another process
    // holds the name. False for a server that was not started.
    bool isHeldElsewhere(int timeoutMs);

    // Whether a server accepts a connection on the name within the time-out.
    static bool isStarted(const QString& name, const int timeoutMs);
    // Sends one message to the name; true once all bytes were written.
    static bool write(const QString& name, const QByteArray& data, const int timeoutMs);
    // The same for a message only the given users may read: nothing is written, and a warning
    // names the owner, when the server's process runs as another user. peerUid (may be null)
    // gets the server's user id once connected.
    static bool write(const QString& name, const QByteArray& data, const int timeoutMs,
                      const QList<uint>& allowedUids, uint* peerUid = nullptr);

signals:
    void startListening();
    void received(QByteArray data, uint senderUid);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    bool hasHandler() const;
    void take(const QByteArray& data, uint senderUid);
    void deliverKept();

    std::unique_ptr<LocalServerPrivate> const d;
};
