#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QByteArray>
#include <QString>
#include <QThread>

class QLocalServer;
class QLocalSocket;

// The thread of a LocalServer: owns the QLocalServer and every accepted connection.
class LocalServerThread : public QThread
{
    Q_OBJECT
public:
    explicit LocalServerThread(const QString& name, QObject* parent = nullptr);
    ~LocalServerThread() override;

    void stop();
    bool isListening() const;

    // Called before each start: the next run has not yet tried to take the name.
    void expectStart();
    // Waits up to timeoutMs for a started run to try the name; true when another process holds
    // it (its lock or a live server on it).
    bool isHeldElsewhere(int timeoutMs);

    // How long a connection may take to deliver its message, the largest message taken, and the
    // connections held open at once (more are refused at once): so at most 64 MiB are buffered.
    static constexpr int messageWindowMs = 500;
    static constexpr int maxMessageSize = 1024 * 1024;
    static constexpr int maxConnections = 64;

signals:
    void startListening();
    void received(QByteArray data, uint senderUid);

protected:
    void run() override;

private:
    void newConnection();
    void readData(const QByteArray& data, uint senderUid);
    void connectionClosed();
    // False when the name cannot be taken; served tells whether a live server holds it.
    bool claimName(bool* served);

    QString m_name;
    QLocalServer* m_server = nullptr;
    int m_connections = 0;   // server thread only
    bool m_refusing = false; // server thread only
    std::atomic<bool> m_listening{false};
    std::mutex m_startLock;
    std::condition_variable m_startDecided;
    bool m_starting = false;
    bool m_heldElsewhere = false;
};
