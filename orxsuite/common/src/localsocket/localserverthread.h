#pragma once

#include <atomic>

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

    // How long a connection may take to deliver its message, and the largest message taken.
    static constexpr int messageWindowMs = 500;
    static constexpr int maxMessageSize = 1024 * 1024;

signals:
    void startListening();
    void received(QByteArray data);

protected:
    void run() override;

private:
    void newConnection();
    void readData(const QByteArray& data);
    bool claimName();

    QString m_name;
    QLocalServer* m_server = nullptr;
    std::atomic<bool> m_listening{false};
};
